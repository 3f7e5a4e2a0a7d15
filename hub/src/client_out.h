// What the hub sends to local programs. A packet the client's socket cannot take at once waits,
// whole, in that client's own queue and goes out in order on EPOLLOUT before anything newer, so a
// client that is busy for a while (a store flush, say) loses nothing. The queue is bounded: past
// CLIENT_QUEUE_MAX bytes new packets are dropped and counted, and a client whose queue stays full
// for CLIENT_STUCK_SECONDS is disconnected, so one stuck reader cannot hold the hub's memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CLIENT_QUEUE_MAX (1024 * 1024)
// Each queued packet is charged this much beside its bytes (its record in the queue).
#define CLIENT_QUEUE_PACKET_COST 64
#define CLIENT_STUCK_SECONDS 10

struct agent_ctx;

// Named results of client_out_send.
enum client_send_result {
    CLIENT_SENT = 0,     // the socket took the packet
    CLIENT_QUEUED = 1,   // waits in the client's queue
    CLIENT_DROPPED = 2,  // the queue is full: dropped and counted
    CLIENT_FAILED = 3,   // the socket refused it for good (the client is gone or it is too long)
};

// The events the loop watches for a client: EPOLLOUT as well while its queue holds packets.
uint32_t client_out_events(int fd);
// Sends one packet to a client, or queues it behind earlier ones.
client_send_result client_out_send(agent_ctx *agent, int fd, const char *text, size_t len);
// Called on EPOLLOUT: sends queued packets in order until the socket is full again.
void client_out_flush(agent_ctx *agent, int fd);
// Forgets a client's queue (it is being dropped); reports what it never received.
void client_out_forget(agent_ctx *agent, int fd);
// Bytes waiting for a client, counted as the cap counts them.
size_t client_out_queued(int fd);
// Packets dropped for a client since it was last reported.
size_t client_out_dropped(int fd);
// Frees every queue (shutdown).
void client_out_clear(void);
