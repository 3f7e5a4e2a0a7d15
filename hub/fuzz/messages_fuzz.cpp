// Client packets and cloud bytes through the hub's own socket callbacks, over socket pairs: the
// input is a series of records [who][length][bytes], who picking one of three local programs or
// the cloud client. Everything the hub would route, answer, forward, queue or log runs (the log
// goes to /dev/null at the most verbose level, so every masked line is built). Registrations,
// sessions and queues are cleared after each input.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent.h"
#include "agent_log.h"
#include "client_out.h"
#include "key_map.h"
#include "loop.h"

namespace {

const int CLIENTS = 3;

struct Harness {
    agent_ctx agent = {};
    int hub[CLIENTS];
    int peer[CLIENTS];
    int cloud_peer = -1;

    Harness()
    {
        agent_log_set_output(fopen("/dev/null", "w"), true);
        agent_log_set_level(LOG_LEVEL_VERBOSE);
        if (loop_init() < 0) abort();
        agent.listen_fd = -1;
        for (int &slot : agent.addr_slots) slot = -1;
        agent.key_map.node = nullptr;
        session_map_init(&agent.sessions);
        agent.ot_client.fd = -1;
        agent.ot_client.retry_timer_fd = -1;
        if (cloud_stream_init(&agent.ot_client.in, CLOUD_OBJECT_MAX) < 0) abort();
        send_queue_init(&agent.ot_client.out, SEND_QUEUE_MAX);
        for (int i = 0; i < CLIENTS; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv) < 0) abort();
            hub[i] = sv[0];
            peer[i] = sv[1];
            if (loop_add_fd(hub[i], EPOLLIN | EPOLLET, local_message_consume, &agent, nullptr) < 0) abort();
        }
    }

    // What ot_connect does once its connect succeeded, over a socket pair; again after a lost link.
    void link_cloud()
    {
        if (agent.ot_client.fd >= 0) return;
        if (cloud_peer >= 0) close(cloud_peer);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0) abort();
        agent.ot_client.fd = sv[0];
        cloud_peer = sv[1];
        loop_add_fd(sv[0], EPOLLIN | EPOLLET, ot_message_consume, &agent, nullptr);
        cloud_stream_reset(&agent.ot_client.in);
        send_queue_clear(&agent.ot_client.out);
        agent.ot_client.connected = 1;
    }

    // Reads whatever the hub sent to the programs and the cloud, then lets queued packets out.
    void drain()
    {
        char buf[70000];
        for (int i = 0; i < CLIENTS; i++) {
            while (recv(peer[i], buf, sizeof buf, 0) > 0) {
            }
            local_message_consume(hub[i], EPOLLOUT, &agent);
        }
        if (cloud_peer >= 0)
            while (recv(cloud_peer, buf, sizeof buf, 0) > 0) {
            }
    }

    void reset()
    {
        client_out_clear();
        for (int i = 0; i < CLIENTS; i++) loop_mod_fd(hub[i], EPOLLIN | EPOLLET);
        key_map_clear(&agent.key_map);
        agent.key_map.node = nullptr;
        session_map_clear(&agent.sessions);
        session_map_init(&agent.sessions);
        for (int &slot : agent.addr_slots) slot = -1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *h = new Harness();
    size_t pos = 0;
    while (pos + 2 <= size) {
        int who = data[pos] % (CLIENTS + 1);
        size_t len = data[pos + 1] * 8 + (data[pos] >> 2) % 8;
        pos += 2;
        if (len > size - pos) len = size - pos;
        const char *bytes = reinterpret_cast<const char *>(data + pos);
        pos += len;
        if (who < CLIENTS) {
            if (send(h->peer[who], bytes, len, MSG_DONTWAIT) < 0) continue;
            local_message_consume(h->hub[who], EPOLLIN, &h->agent);
        } else {
            h->link_cloud();
            if (send(h->cloud_peer, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) continue;
            ot_message_consume(h->agent.ot_client.fd, EPOLLIN, &h->agent);
        }
        h->drain();
    }
    h->reset();
    return 0;
}
