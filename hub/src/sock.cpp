#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "agent.h"
#include "agent_log.h"

namespace {
enum { SITE_SEND_CLIENT = 301 };
}

void agent_abort(const char *what)
{
    fprintf(stderr, "hovo_agent: fatal: %s\n", what);
    abort();
}

int64_t agent_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int sock_send_all(int fd, const char *data, size_t len)
{
    if (fd == -1) return 0;
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        sent += static_cast<size_t>(n);
        if (sent < len)
            agent_log(LOG_LEVEL_WARNING, "Partial written, total: size: %d,send: %d\n",
                      static_cast<int>(len - sent), static_cast<int>(n));
    }
    return 0;
}

void send_to_client(int fd, const char *text, size_t len)
{
    // The client is kept and nothing is said to it; only the log tells.
    if (sock_send_all(fd, text, len) < 0) agent_log(LOG_LEVEL_WARNING, "%d send to fd %d: %m\n", SITE_SEND_CLIENT, fd);
}
