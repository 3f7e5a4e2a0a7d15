#include "client_out.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "agent.h"
#include "agent_log.h"
#include "local_client.h"
#include "loop.h"

namespace {

struct client_queue {
    std::deque<std::string> packets;
    size_t bytes = 0;         // charged bytes of the queued packets
    size_t dropped = 0;       // packets dropped since the last report
    int64_t full_since = -1;  // when a packet was last dropped without the client reading since
    bool dropping = false;    // the "queue full" line was logged; cleared once the queue empties
};

// One hub per process, like its loop: the queues live here, keyed by the client's descriptor.
std::unordered_map<int, client_queue> queues;

// Sends a client's socket refused for good: the first is logged with its reason, the rest of the
// run only counted, and the count is logged when a send goes through again or the client leaves.
struct send_failures {
    int err;
    unsigned more;
};
std::unordered_map<int, send_failures> failures;

void send_failed(const agent_ctx *agent, int fd, int err)
{
    auto it = failures.find(fd);
    if (it != failures.end()) {
        it->second.more++;
        return;
    }
    failures.emplace(fd, send_failures{err, 0});
    char name[CLIENT_NAME_MAX];
    agent_log(LOG_LEVEL_WARNING, "send to client %s: %s\n", local_client_name(agent, fd, name, sizeof name),
              strerror(err));
}

void send_failures_end(const agent_ctx *agent, int fd, const char *when)
{
    auto it = failures.find(fd);
    if (it == failures.end()) return;
    if (it->second.more > 0) {
        char name[CLIENT_NAME_MAX];
        agent_log(LOG_LEVEL_WARNING, "send to client %s: %s, %u more messages not sent %s\n",
                  local_client_name(agent, fd, name, sizeof name), strerror(it->second.err), it->second.more, when);
    }
    failures.erase(it);
}

const uint32_t CLIENT_EVENTS = EPOLLIN | EPOLLET;

void report_dropped(const agent_ctx *agent, int fd, client_queue *q, const char *when)
{
    if (q->dropped == 0) return;
    char name[CLIENT_NAME_MAX];
    local_client_name(agent, fd, name, sizeof name);
    agent_log(LOG_LEVEL_WARNING, "client %s: %zu messages dropped %s\n", name, q->dropped, when);
    q->dropped = 0;
}

// One send of one packet: 1 sent, 0 the socket is full, -1 refused for good.
int send_packet(int fd, const char *text, size_t len)
{
    for (;;) {
        ssize_t n = send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return 1;  // a packet socket takes a packet whole or not at all
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

size_t cost(size_t len) { return len + CLIENT_QUEUE_PACKET_COST; }

}  // namespace

uint32_t client_out_events(int fd)
{
    auto it = queues.find(fd);
    return it != queues.end() && !it->second.packets.empty() ? CLIENT_EVENTS | EPOLLOUT : CLIENT_EVENTS;
}

client_send_result client_out_send(agent_ctx *agent, int fd, const char *text, size_t len)
{
    auto it = queues.find(fd);
    if (it == queues.end() || it->second.packets.empty()) {
        int rc = send_packet(fd, text, len);
        if (rc > 0) {
            if (!failures.empty()) send_failures_end(agent, fd, "before this one went through");
            return CLIENT_SENT;
        }
        if (rc < 0) {
            send_failed(agent, fd, errno);
            return CLIENT_FAILED;
        }
        it = queues.emplace(fd, client_queue()).first;
    }
    client_queue *q = &it->second;
    if (q->bytes + cost(len) > CLIENT_QUEUE_MAX) {
        int64_t now = agent_now();
        char name[CLIENT_NAME_MAX];
        local_client_name(agent, fd, name, sizeof name);
        if (q->full_since < 0) q->full_since = now;
        if (!q->dropping) {
            q->dropping = true;
            agent_log(LOG_LEVEL_WARNING, "client %s: send queue full (%zu bytes), dropping messages\n", name,
                      q->bytes);
        }
        q->dropped++;
        if (now - q->full_since >= CLIENT_STUCK_SECONDS) {
            // Shutting the socket down makes the loop see the client hang up and drop it the usual
            // way, after whatever is being routed now.
            agent_log(LOG_LEVEL_ERROR, "client %s read nothing for %d s with a full queue, disconnecting\n", name,
                      CLIENT_STUCK_SECONDS);
            report_dropped(agent, fd, q, "while its queue was full");
            shutdown(fd, SHUT_RDWR);
        }
        return CLIENT_DROPPED;
    }
    bool was_empty = q->packets.empty();
    q->packets.emplace_back(text, len);
    q->bytes += cost(len);
    if (was_empty && loop_mod_fd(fd, CLIENT_EVENTS | EPOLLOUT) < 0)
        agent_log(LOG_LEVEL_ERROR, "watch fd %d for room to send failed\n", fd);
    return CLIENT_QUEUED;
}

void client_out_flush(agent_ctx *agent, int fd)
{
    auto it = queues.find(fd);
    if (it == queues.end()) {
        loop_mod_fd(fd, CLIENT_EVENTS);
        return;
    }
    client_queue *q = &it->second;
    while (!q->packets.empty()) {
        const std::string &p = q->packets.front();
        int rc = send_packet(fd, p.data(), p.size());
        if (rc == 0) break;
        if (rc < 0) {
            // The client is going away; its hang-up drops it. Nothing queued can reach it now.
            send_failed(agent, fd, errno);
            q->dropped += q->packets.size();
            q->packets.clear();
            q->bytes = 0;
            break;
        }
        q->bytes -= cost(p.size());
        q->packets.pop_front();
        q->full_since = -1;
    }
    if (q->packets.empty()) {
        report_dropped(agent, fd, q, "while its queue was full");
        queues.erase(it);
        loop_mod_fd(fd, CLIENT_EVENTS);
    }
}

void client_out_forget(agent_ctx *agent, int fd)
{
    send_failures_end(agent, fd, "as it left");
    auto it = queues.find(fd);
    if (it == queues.end()) return;
    client_queue *q = &it->second;
    q->dropped += q->packets.size();
    report_dropped(agent, fd, q, "as it left");
    queues.erase(it);
}

size_t client_out_queued(int fd)
{
    auto it = queues.find(fd);
    return it == queues.end() ? 0 : it->second.bytes;
}

size_t client_out_dropped(int fd)
{
    auto it = queues.find(fd);
    return it == queues.end() ? 0 : it->second.dropped;
}

void client_out_clear(void)
{
    queues.clear();
    failures.clear();
}
