// What the hub knows of each connected local program: who it is (the peer's process, from the
// kernel at accept), when it came, and whether it works with the hub: it holds an address or a key
// entry, or has sent a message the hub routed (an unbound client may send, its messages carry
// "_from":0). Bytes alone do not count: a packet that is no JSON object, or a message the hub
// drops, leaves a client idle. A client that has done none of these within CLIENT_BIND_WINDOW_MS
// holds a loop slot for nothing and is closed, and while the loop's table is full a newcomer takes
// the slot of the oldest idle one, so idle connections cannot keep the programs that do work with
// the hub out. A client whose last address or key entry went to another (a later binder, the
// newest registrant of a full key) and that never sent a routed message is idle again: it may lose
// its slot to a newcomer. One process keeps at most CLIENT_PROCESS_MAX working clients, so no
// single peer can fill the table with registrations and leave no room for the gateway's programs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CLIENT_BIND_WINDOW_MS 5000
#define CLIENT_NAME_MAX 64
// Each program of the gateway holds one connection; this leaves every one of them room beside a
// process that holds its most (123 clients fit beside the hub's own descriptors), and leaves a
// test harness that plays many programs from one process room for a full key (32) and more.
#define CLIENT_PROCESS_MAX 64

struct agent_ctx;

struct local_client {
    int fd;
    pid_t pid;  // -1 when the kernel could not say
    int64_t since_ms;
    uint64_t order;  // accept order: the oldest has the lowest
    bool spoke;      // has sent a packet, of any kind
    bool worked;     // has bound, registered or sent a routed message: its bind window is over
    bool routed;     // has sent a message the hub routed
    bool over;       // its process held CLIENT_PROCESS_MAX working clients when it was to work
    unsigned holds;  // addresses and key entries it holds now
};

// Holds an address or a key entry, or has sent a message the hub routed.
inline bool local_client_is_working(const local_client &c) { return c.routed || c.holds > 0; }

// Records a client just accepted, with its peer's process.
void local_client_add(int fd, int64_t now_ms);
local_client *local_client_find(int fd);
void local_client_remove(int fd);
void local_client_clear(void);
// Marks a client that sent a packet; it stays idle until it works with the hub.
void local_client_spoke(int fd);
// A client took (delta 1) or lost (delta -1) an address or a key entry.
void local_client_hold(int fd, int delta);
// Marks a client that sent a message the hub routed: it is no longer idle.
void local_client_routed(int fd);
// Working clients of one process.
size_t local_client_working_count(pid_t pid);
// The earliest end of a bind window still open; -1 when no client is idle.
int64_t local_client_next_deadline(void);
// Descriptors of clients whose bind window ended with nothing sent, at most max of them.
size_t local_client_expired(int64_t now_ms, int *fds, size_t max);
// The idle client whose slot a newcomer (already added) may take: the oldest idle one, or -1 when
// none is idle or when the newcomer's own process holds an idle connection, since a peer's idle
// connections are its own to use and must not make room for more of its own.
int local_client_evictable(int newcomer_fd);
// "fd 7 (pid 812, address 00000004)": the descriptor, the peer's pid and the addresses it holds.
const char *local_client_name(const agent_ctx *agent, int fd, char *out, size_t size);
