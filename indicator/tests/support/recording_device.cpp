/*
 * Puts a recorder in place of the board, driven by virtual time. Building a virtual_board installs
 * its device, clears silent mode, taps the logger and starts the tick; from then on a request on
 * an open descriptor is decoded, stamped with the clock and appended to the records. Device, tap
 * and silent mode are shared by the whole program, so one board should live at a time.
 */
#include "recording_device.h"

#include <cstdio>
#include <errno.h>
#include <string.h>

#include "aal.h"
#include "logger.h"
#include "silent_mode.h"

std::string device_record::text() const
{
    char head[64];
    snprintf(head, sizeof head, "%s 0x%lx ", device.c_str(), request);
    return head + value + (failed ? " failed" : "");
}

int recording_device::open(const char *path, int)
{
    if (fail_open.count(path)) {
        errno = ENOENT;
        return -1;
    }
    int fd = next_fd_++;
    fds_.emplace_back(fd, path);
    opened.push_back(path);
    return fd;
}

int recording_device::ioctl(int fd, unsigned long request, void *arg)
{
    const std::string *path = nullptr;
    for (auto &f : fds_)
        if (f.first == fd) path = &f.second;
    if (!path) {
        errno = EBADF;
        return -1;
    }
    device_record r;
    r.t = clock_();
    // "/dev/led" becomes "led". Without a slash, npos + 1 wraps to 0 and the full path is kept.
    r.device = path->substr(path->rfind('/') + 1);
    r.request = request;
    r.failed = fail_requests;
    char text[64];
    // The request decides how many bytes are read from arg: three 32-bit words, one signed 32-bit
    // value, or 16 bits for the rest.
    if (request == BUZZER_REQ_TONE) {
        uint32_t w[3];
        memcpy(w, arg, sizeof w);
        snprintf(text, sizeof text, "0x%x,0x%x,0x%x", w[0], w[1], w[2]);
    } else if (request == LED_REQ_SWITCH) {
        int32_t v;
        memcpy(&v, arg, sizeof v);
        snprintf(text, sizeof text, "%d", v);
    } else {
        uint16_t v;
        memcpy(&v, arg, sizeof v);
        snprintf(text, sizeof text, "%u", v);
    }
    r.value = text;
    // Stored before the forced failure returns, so failed requests are listed too.
    records.push_back(r);
    if (fail_requests) {
        errno = EIO;
        return -1;
    }
    return 0;
}

ssize_t recording_device::read(int, void *, size_t)
{
    errno = EAGAIN;
    return -1;
}

int recording_device::close(int fd)
{
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
        if (it->first == fd) {
            fds_.erase(it);
            return 0;
        }
    }
    errno = EBADF;
    return -1;
}

std::vector<std::string> recording_device::lines(size_t from) const
{
    std::vector<std::string> out;
    for (size_t i = from; i < records.size(); i++) out.push_back(records[i].text());
    return out;
}

virtual_board::virtual_board()
    : timers(new virtual_timers), timers_owned(timers), service(*timers),
      device([this] { return timers->now_ms(); })
{
    previous = use_board_device(&device);
    set_silent_mode(false);
    logger::instance().set_level(LOG_DEBUG);
    logger::instance().set_tap([this](int, const std::string &line) { log_lines.push_back(line); });
    service.start_tick();
}

virtual_board::~virtual_board()
{
    // The tap captures this, so it must go before log_lines does.
    logger::instance().set_tap(nullptr);
    use_board_device(previous);
    set_silent_mode(false);
}
