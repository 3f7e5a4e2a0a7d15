// Test helpers: captures the bridge's log lines while alive, and a clock the test moves.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utility/clock.h"
#include "utility/log.h"

// The lambda holds this, so the object must stay where it is; its mutex already rules out copying.
// Captures should not be nested, as the destructor sets a null sink instead of putting back an
// earlier one.
class LogCapture {
public:
    LogCapture()
    {
        velk::set_log_sink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { velk::set_log_sink(nullptr); }

    // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines holding every one of the given parts.
    int count(const std::string& part, const std::string& part2 = "")
    {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos && l.find(part2) != std::string::npos) ++n;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installed by address, so it must outlive the code that reads the time; tests change the fields
// directly.
class FakeClock : public velk::ClockSource {
public:
    FakeClock() { velk::set_clock(this); }
    ~FakeClock() override { velk::set_clock(nullptr); }
    int64_t steady_seconds() const override { return seconds; }
    timeval wall_time() const override { return wall; }

    int64_t seconds = 1000;
    timeval wall{};
};
