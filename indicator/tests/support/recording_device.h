// Test stand-ins for the board: a device that records every request with its decoded argument
// and the virtual time, and fails any open or request on demand; and the virtual board, which
// puts that device in place over a ticker service on virtual milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board_device.h"
#include "ticker.h"
#include "virtual_timers.h"

struct device_record {
    int64_t t;              // virtual milliseconds
    std::string device;     // "led" or "buzzer" (the base name of the path)
    unsigned long request;
    std::string value;      // decimal for the LED, "0x%x,0x%x,0x%x" for the buzzer words
    bool failed;

    // "led 0x1510 1"
    std::string text() const;
};

class recording_device : public board_device {
public:
    explicit recording_device(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

    int open(const char *path, int flags) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    ssize_t read(int fd, void *buf, size_t length) override;
    int close(int fd) override;

    std::vector<device_record> records;
    std::set<std::string> fail_open;  // paths whose open fails (ENOENT)
    bool fail_requests = false;       // every request fails (EIO), recorded as failed
    std::vector<std::string> opened;  // paths in order of successful opens
    int open_count() const { return static_cast<int>(fds_.size()); }

    // Records as text lines, optionally only from index from.
    std::vector<std::string> lines(size_t from = 0) const;

private:
    std::function<int64_t()> clock_;
    std::vector<std::pair<int, std::string>> fds_;
    int next_fd_ = 100;
};

struct virtual_board {
    virtual_board();
    ~virtual_board();
    virtual_timers *timers;  // owned by the service's owner below
    std::unique_ptr<virtual_timers> timers_owned;
    ticker_service service;
    recording_device device;
    board_device *previous;
    std::vector<std::string> log_lines;

    void advance(int64_t ms) { timers->advance(ms); }
    int64_t now() const { return timers->now_ms(); }
};
