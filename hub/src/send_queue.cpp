/*
 * Holds unsent bytes in one block, allocated on the first push, with the pending part lying
 * between head and len. A flush moves head forward as the kernel takes bytes, and a push appends
 * at len.
 */
#include "send_queue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

void send_queue_init(send_queue *q, size_t cap)
{
    q->buf = nullptr;
    q->head = q->len = 0;
    q->cap = cap;
}

void send_queue_free(send_queue *q)
{
    free(q->buf);
    q->buf = nullptr;
    q->head = q->len = 0;
}

void send_queue_clear(send_queue *q) { q->head = q->len = 0; }

size_t send_queue_pending(const send_queue *q) { return q->len - q->head; }

int send_queue_push(send_queue *q, const char *data, size_t len)
{
    size_t pending = send_queue_pending(q);
    if (len > q->cap - pending) return -1;
    if (q->buf == nullptr) {
        q->buf = static_cast<char *>(malloc(q->cap));
        if (q->buf == nullptr) return -1;
    }
    // The bytes already sent still take room before head. With cap 100, head 60 and len 90, a push
    // of 40 fits the bound but not the tail, so 30 bytes move down and len ends at 70.
    if (q->len + len > q->cap) {
        memmove(q->buf, q->buf + q->head, pending);
        q->head = 0;
        q->len = pending;
    }
    memcpy(q->buf + q->len, data, len);
    q->len += len;
    return 0;
}

int send_queue_flush(send_queue *q, int fd)
{
    while (q->head < q->len) {
        ssize_t n = send(fd, q->buf + q->head, q->len - q->head, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
            return -1;
        }
        q->head += static_cast<size_t>(n);
    }
    q->head = q->len = 0;
    return 0;
}
