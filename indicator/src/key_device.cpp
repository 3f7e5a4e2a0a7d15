#include "key_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "board_device.h"
#include "ev_port.h"
#include "logger.h"

namespace {
AalKeyHandle *open_handle = nullptr;

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int decode_key_event(const void *data, size_t length)
{
    if (length != sizeof(struct input_event)) return KEY_LEVEL_OTHER;
    struct input_event ev;
    memcpy(&ev, data, sizeof ev);
    if (ev.type != EV_KEY) return KEY_LEVEL_OTHER;
    if (ev.value == 0) return KEY_LEVEL_DOWN;
    if (ev.value == 1) return KEY_LEVEL_UP;
    return KEY_LEVEL_OTHER;
}

AalKeyHandle *AalKey_Open(int key_id)
{
    if (open_handle) {
        printf("Error:key dev is busy!!!\n");
        fflush(stdout);
        return nullptr;
    }
    int fd = board().open(KEY_DEVICE, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        printf("Error:key dev open error! %s: %s\n", KEY_DEVICE, strerror(errno));
        fflush(stdout);
        return nullptr;
    }
    open_handle = new AalKeyHandle{fd, key_id};
    return open_handle;
}

int AalKey_ReadEvent(AalKeyHandle *handle, ssize_t *got)
{
    *got = -1;
    if (!handle || handle != open_handle || handle->fd < 0) return KEY_LEVEL_OTHER;
    struct input_event ev;
    ssize_t n = board().read(handle->fd, &ev, sizeof ev);
    *got = n;
    if (n <= 0) return KEY_LEVEL_OTHER;
    return decode_key_event(&ev, static_cast<size_t>(n));
}

int AalKey_Read(AalKeyHandle *handle)
{
    ssize_t got;
    return AalKey_ReadEvent(handle, &got);
}

int AalKey_Close(AalKeyHandle *handle)
{
    if (!handle || handle != open_handle) return 6;
    board().close(handle->fd);
    delete handle;
    open_handle = nullptr;
    return 0;
}

button::button(ev_port &port, keyer_event *listener) : keyer(port.tickers(), 0, listener), port_(port)
{
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

button::~button()
{
    *alive_ = false;
    if (started_) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0) log(LOG_ERROR, "key reader: can't wake it");
        reader_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    timers_.stop_ticker(*this);
}

void button::start_reader()
{
    if (started_ || stop_fd_ < 0) return;
    AalKeyHandle *h = AalKey_Open(key_id());
    if (!h) return;
    started_ = true;
    reader_ = std::thread([this, h] { read_loop(h); });
}

// Waits up to ms (forever when negative) for the stop request; true when it came.
bool button::wait_stop(int ms)
{
    pollfd p = {stop_fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void button::read_loop(AalKeyHandle *h)
{
    for (;;) {
        pollfd p[2] = {{h->fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        ssize_t got;
        int level = AalKey_ReadEvent(h, &got);
        if (got > 0) {
            if (level != KEY_LEVEL_OTHER) {
                // The level counts from when it was read: the loop may take it much later
                // (a shell command or a script start blocks it), and a series must not break on
                // that. The time it waited is taken off the ticker clock, so a driven clock in
                // tests stays the one clock the keyer reads.
                std::shared_ptr<bool> alive = alive_;
                int64_t read_at = monotonic_ms();
                port_.post([this, alive, level, read_at] {
                    if (!*alive) return;
                    int64_t waited = monotonic_ms() - read_at;
                    on_level(level, timers_.now_ms() - (waited > 0 ? waited : 0));
                });
            }
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file (a writer went away) or a read error: never spin on it. Wait a moment,
        // then open the device afresh.
        AalKey_Close(h);
        h = nullptr;
        if (wait_stop(500)) break;
        h = AalKey_Open(key_id());
        if (!h) {
            log(LOG_ERROR, "key reader: device lost, no more key input");
            return;
        }
    }
    if (h) AalKey_Close(h);
}
