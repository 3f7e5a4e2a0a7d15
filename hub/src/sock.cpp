#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "agent.h"
#include "agent_log.h"
#include "client_out.h"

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

int64_t agent_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void send_to_client(agent_ctx *agent, int fd, const char *text, size_t len)
{
    // A refused send is logged by the queue; the client is kept, its hang-up is seen on reading.
    client_out_send(agent, fd, text, len);
}
