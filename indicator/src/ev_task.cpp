/*
 * Moves bytes between a task's own buffers and its bufferevent. Received chunks collect until the
 * subclass finds a complete frame, which is delivered and then consumed. Outgoing data is queued
 * first, then sent at once or left for a flush when the connection reports it can write.
 */
#include "ev_task.h"

#include <atomic>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>

#include "ev_port.h"
#include "logger.h"

namespace {
std::atomic<int32_t> next_task_id{0};
}

ev_task::ev_task(ev_port &port) : node(next_task_id++), port_(port) {}

ev_task::~ev_task()
{
    if (bev_) port_.detach(*this);
}

void ev_task::on_read()
{
    if (!bev_) return;
    uint8_t chunk[128];
    size_t n;
    // The connection is checked again on each round, because delivering a frame may detach the
    // task.
    while (bev_ && (n = bufferevent_read(bev_, chunk, sizeof chunk)) > 0) {
        rx_.append(chunk, n);
        while (!rx_.empty()) {
            int len = frame_length(rx_.data(), rx_.length());
            if (len == 0) break;
            // A length beyond the buffered bytes is treated like a negative one, so delivery can't
            // run past the data.
            if (len < 0 || static_cast<size_t>(len) > rx_.length()) {
                on_bad_frame();
                break;
            }
            deliver(rx_.data(), static_cast<size_t>(len));
            rx_.consume(static_cast<size_t>(len));
        }
    }
}

void ev_task::on_bad_frame()
{
    log(LOG_WARNING, "dropping %zu bytes that are not a frame", rx_.length());
    rx_.clear();
}

void ev_task::on_write()
{
    flush();
}

void ev_task::on_event(short) {}

void ev_task::write(const void *data, size_t length, bool defer)
{
    if (!bev_) return;
    bool waiting = !tx_.empty();
    tx_.append(data, length);
    // Older bytes still waiting must go first, so new data only joins the queue behind them.
    if (waiting || defer) return;
    size_t sent = 0;
    if (buffered_) {
        if (bufferevent_write(bev_, tx_.data(), tx_.length()) == 0) sent = tx_.length();
    } else {
        ssize_t n = send(bufferevent_getfd(bev_), tx_.data(), tx_.length(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A direct send may take only part: of 100 bytes with 60 sent, 40 stay queued.
        if (n > 0) sent = static_cast<size_t>(n);
    }
    tx_.consume(sent);
    if (!tx_.empty()) bufferevent_enable(bev_, EV_WRITE);
}

void ev_task::flush()
{
    if (!bev_) return;
    if (!tx_.empty() && bufferevent_write(bev_, tx_.data(), tx_.length()) == 0) tx_.clear();
    // Write events are switched off only once both the task's buffer and libevent's output are
    // empty.
    if (tx_.empty() && evbuffer_get_length(bufferevent_get_output(bev_)) == 0)
        bufferevent_disable(bev_, EV_WRITE);
}
