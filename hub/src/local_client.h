// What the hub knows of each connected local program: who it is (the peer's process, from the
// kernel at accept) and whether it has said what it is for (bound an address or registered a key).
// A client that does neither within CLIENT_BIND_WINDOW_MS holds a loop slot for nothing and is
// closed, so idle connections cannot keep the programs that do bind out.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CLIENT_BIND_WINDOW_MS 5000
#define CLIENT_NAME_MAX 64

struct agent_ctx;

struct local_client {
    int fd;
    pid_t pid;  // -1 when the kernel could not say
    int64_t since_ms;
    bool identified;
};

// Records a client just accepted, with its peer's process.
void local_client_add(int fd, int64_t now_ms);
local_client *local_client_find(int fd);
void local_client_remove(int fd);
void local_client_clear(void);
// Marks a client that bound an address or registered a key.
void local_client_identified(int fd);
// The earliest end of a bind window still open; -1 when every client has identified itself.
int64_t local_client_next_deadline(void);
// Descriptors of clients whose bind window ended without a bind or register, at most max of them.
size_t local_client_expired(int64_t now_ms, int *fds, size_t max);
// "fd 7 (pid 812, address 00000004)": the descriptor, the peer's pid and the addresses it holds.
const char *local_client_name(const agent_ctx *agent, int fd, char *out, size_t size);
