// Bytes accepted for a stream socket but not yet taken by the kernel. Whatever is queued goes out
// before anything newer, so an object is never cut by another on the stream.
#pragma once

#include <stddef.h>

#define SEND_QUEUE_MAX (256 * 1024)

struct send_queue {
    char *buf;
    size_t head;  // first unsent byte
    size_t len;   // end of queued bytes
    size_t cap;
};

void send_queue_init(send_queue *q, size_t cap);
void send_queue_free(send_queue *q);
void send_queue_clear(send_queue *q);
size_t send_queue_pending(const send_queue *q);
// Queues all of data or nothing: -1 when it would pass the bound or memory runs out.
int send_queue_push(send_queue *q, const char *data, size_t len);
// Sends what it can: 0 when empty, 1 when bytes remain (socket full), -1 on a send failure.
int send_queue_flush(send_queue *q, int fd);
