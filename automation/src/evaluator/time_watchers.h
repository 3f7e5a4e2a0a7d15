// The engine's two time watchers, made once at start-up. TimeChange raises its signal when the
// wall clock is set (a real-time timer file armed at the end of 32-bit time with cancel-on-set);
// every active crontab trigger then recomputes its next time. TimezoneChange reads the zone link
// every 3 seconds, answers the zone's name and offset, and raises its signal when the zone
// changes.
#pragma once

#include <ev.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include <boost/signals2/signal.hpp>
#include <cctz/time_zone.h>

#include "logger.h"

namespace evaluator {

// The cloud states rule times in its own zone, this many minutes east of UTC; a time moved into
// the local zone wraps at DAY_MINUTES.
constexpr int CLOUD_OFFSET = 480;
constexpr int DAY_MINUTES = 1440;

class TimeChange : public boost::signals2::signal<void()> {
public:
    // Reads the timer file: (fd, buffer, size) → bytes read or -1 with errno set.
    using Reader = std::function<ssize_t(int, void *, size_t)>;

    TimeChange();
    ~TimeChange();
    TimeChange(const TimeChange &) = delete;
    TimeChange &operator=(const TimeChange &) = delete;

    void listen_jump();
    // The watcher's callback: one read of the timer file through the reader.
    void time_change_cb();
    // Replaces the read of the timer file (tests deliver a cancelled read without setting the
    // clock); an empty reader restores read(2).
    void setReader(Reader reader) { reader_ = std::move(reader); }

private:
    static void ioThunk(struct ev_loop *, ev_io *w, int);

    Logger logger{"TimeJumpDetection"};
    ev_io watcher;
    int fd = -1;
    Reader reader_;
};

class TimezoneChange : public boost::signals2::signal<void()> {
public:
    static constexpr char LINK[] = "/etc/localtime";
    static constexpr char ZONE_DIR[] = "/usr/share/zoneinfo/";
    static constexpr char DEFAULT_ZONE[] = "Asia/Shanghai";
    static constexpr int DEFAULT_OFFSET = 480;

    explicit TimezoneChange(std::string link = LINK, std::string zone_dir = ZONE_DIR);
    ~TimezoneChange();
    TimezoneChange(const TimezoneChange &) = delete;
    TimezoneChange &operator=(const TimezoneChange &) = delete;

    std::string get_timezone_name() const { return zone_name; }
    std::string check_timezone_name();
    int cctz_get_tz_offset_minute();
    // The zone that get_timezone_name() names (UTC when it does not load).
    cctz::time_zone zone() const;
    void timezone_change_cb();

private:
    static void timerThunk(struct ev_loop *, ev_timer *w, int);
    // The zone name the link resolves to; false (with errno) when it does not resolve below the
    // zone directory.
    bool resolve(std::string &name);

    ev_timer timer;
    std::string zone_name;
    Logger logger{"TimezoneChange"};
    std::string link_;
    std::string zone_dir_;
};

// The offset of zone at the engine clock's present time, in minutes east of UTC.
int zone_offset_minutes(const cctz::time_zone &zone);

}  // namespace evaluator
