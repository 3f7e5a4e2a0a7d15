// The hub's one record and the operations its modules offer each other.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cloud_stream.h"
#include "rbtree.h"
#include "send_queue.h"
#include "session_map.h"

#define AGENT_SOCKET_PATH "/tmp/hovo_agent.socket"
// Local programs run as root or in the socket's group; nobody else may connect, whatever the
// umask of whoever started the hub.
#define AGENT_SOCKET_MODE 0660
#define AGENT_LISTEN_BACKLOG 32
#define AGENT_ADDR_SLOTS 32
#define LOCAL_PACKET_MAX 1024
// Packets read from one client before the loop serves the others.
#define LOCAL_PACKETS_PER_TURN 32
#define OT_HOST "127.0.0.1"
#define OT_PORT 54322
#define OT_PEER "cloud client at 127.0.0.1:54322"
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
    dev_t socket_dev;  // the socket file this hub made: only that one is removed at exit
    ino_t socket_ino;
    int admit_timer_fd;      // closes clients whose bind window ended, logs refusal counts
    int64_t admit_armed_ms;  // when it fires; -1 while unarmed
};

// Ends the process abnormally after a start-up failure that leaves no way to serve.
[[noreturn]] void agent_abort(const char *what);

// Seconds and milliseconds on a clock that setting the wall clock does not move.
int64_t agent_now(void);
int64_t agent_now_ms(void);

// Sends one packet to a local client through its bounded queue (client_out.h).
void send_to_client(agent_ctx *agent, int fd, const char *text, size_t len);

// Listening socket and client messages. Start: 0 when serving; 1 when another hub serves the
// socket already (its pid stored, -1 when unknown), which is left as it is.
int local_server_start(agent_ctx *agent, pid_t *holder);
// Closes the listening socket and removes its file, if it is still the one this hub made.
void local_server_stop(agent_ctx *agent);
void local_server_accept(int fd, uint32_t events, void *user);
void local_message_consume(int fd, uint32_t events, void *user);
// Ages out unanswered requests; a count of timeouts left to log arms the hub's timer for it.
void local_sessions_purge(agent_ctx *agent);

// Cloud-client link.
int ot_connect(agent_ctx *agent);
void ot_timer_reconnect(agent_ctx *agent);
void ot_retry_timer_cb(int timer_fd, void *user);
void ot_message_consume(int fd, uint32_t events, void *user);
// Sends a message to the cloud client; counts as done while there is no link. 0, or -1 with errno
// ENOBUFS when the queue towards the cloud client is full, else the send's error.
int ot_send(agent_ctx *agent, const char *text, size_t len);
void ot_client_close(agent_ctx *agent);
