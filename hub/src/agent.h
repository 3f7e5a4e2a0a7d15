// The hub's one record and the operations its modules offer each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cloud_stream.h"
#include "rbtree.h"
#include "send_queue.h"
#include "session_map.h"

#define AGENT_SOCKET_PATH "/tmp/hovo_agent.socket"
#define AGENT_LISTEN_BACKLOG 32
#define AGENT_ADDR_SLOTS 32
#define LOCAL_PACKET_MAX 1024
// Packets read from one client before the loop serves the others.
#define LOCAL_PACKETS_PER_TURN 32
#define OT_HOST "127.0.0.1"
#define OT_PORT 54322
#define OT_RETRY_MS 5000
#define OT_READ_CHUNK 4096
#define OT_RCVBUF 4096

struct ot_client_ctx {
    int fd;
    uint8_t connected;
    int retry_timer_fd;
    cloud_stream in;
    send_queue out;
};

struct agent_ctx {
    ot_client_ctx ot_client;
    rb_root key_map;
    session_map sessions;
    int listen_fd;
    int addr_slots[AGENT_ADDR_SLOTS];
};

// Ends the process abnormally after a start-up failure that leaves no way to serve.
[[noreturn]] void agent_abort(const char *what);

// Seconds on a clock that setting the wall clock does not move.
int64_t agent_now(void);

// Sends one packet to a local client through its bounded queue (client_out.h).
void send_to_client(agent_ctx *agent, int fd, const char *text, size_t len);

// Listening socket and client messages.
void local_server_start(agent_ctx *agent);
void local_server_accept(int fd, uint32_t events, void *user);
void local_message_consume(int fd, uint32_t events, void *user);

// Cloud-client link.
int ot_connect(agent_ctx *agent);
void ot_timer_reconnect(agent_ctx *agent);
void ot_retry_timer_cb(int timer_fd, void *user);
void ot_message_consume(int fd, uint32_t events, void *user);
// Sends a message to the cloud client; counts as done while there is no link. 0 or -1.
int ot_send(agent_ctx *agent, const char *text, size_t len);
void ot_client_close(agent_ctx *agent);
