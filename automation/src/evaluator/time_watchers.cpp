/*
 * Two libev watchers on the default loop turn system clock and zone changes into boost signals.
 * For the clock, readiness of the timerfd leads through ioThunk() to time_change_cb(), where a
 * cancelled read re-arms the timer and calls the slots. For the zone, a repeating timer leads
 * through timerThunk() to timezone_change_cb(), which compares the name behind the link with the
 * stored zone_name. Both thunks recover the object from the watcher's data pointer and log
 * standard exceptions, slots' included, instead of letting them reach libev's C frames.
 */
#include "evaluator/time_watchers.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <system_error>

#include <boost/format.hpp>

#include "clock.h"

namespace evaluator {

// Before C++17, static constexpr arrays need these definitions once their address is used, as the
// std::string conversions do.
constexpr char TimezoneChange::LINK[];
constexpr char TimezoneChange::ZONE_DIR[];
constexpr char TimezoneChange::DEFAULT_ZONE[];

int zone_offset_minutes(const cctz::time_zone &zone)
{
    auto now = std::chrono::time_point_cast<cctz::seconds>(engine_clock::now());
    // cctz gives the offset in seconds: 28800 / 60 = 480 for UTC+08:00.
    return zone.lookup(now).offset / 60;
}

TimeChange::TimeChange()
{
    fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "Create timerfd");
    ev_io_init(&watcher, &TimeChange::ioThunk, fd, EV_READ);
    watcher.data = this;
    ev_io_start(EV_DEFAULT_ &watcher);
    listen_jump();
}

TimeChange::~TimeChange()
{
    ev_io_stop(EV_DEFAULT_ &watcher);
    if (fd >= 0) close(fd);
}

void TimeChange::listen_jump()
{
    struct itimerspec spec = {};
    spec.it_value.tv_sec = time_t(2147483647L);
    spec.it_value.tv_nsec = 999999999L;
    // The far-off absolute expiry only keeps the timer armed; setting the clock makes the
    // descriptor readable and its read fail with ECANCELED.
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0)
        throw std::system_error(errno, std::system_category(), "change timerfd");
}

void TimeChange::ioThunk(struct ev_loop *, ev_io *w, int)
{
    TimeChange *self = static_cast<TimeChange *>(w->data);
    try {
        self->time_change_cb();
    } catch (const std::exception &e) {
        self->logger.error(e.what());
    }
}

void TimeChange::time_change_cb()
{
    uint64_t expirations = 0;
    ssize_t n = reader_ ? reader_(fd, &expirations, sizeof expirations) : read(fd, &expirations, sizeof expirations);
    if (n < 0) {
        // Saved at once, since logging may overwrite errno.
        int err = errno;
        if (err == EAGAIN) return;
        if (err == ECANCELED) {
            logger.warn("Time jump detected.");
            // Re-arming comes before the signal, so a throwing slot cannot skip it.
            listen_jump();
            (*this)();
            return;
        }
        throw std::system_error(err, std::system_category(), "Read timerfd");
    }
    // A read that does not fail is taken as the armed end time having been reached.
    logger.error("Year 2038?");
    exit(EXIT_FAILURE);
}

TimezoneChange::TimezoneChange(std::string link, std::string zone_dir) : link_(std::move(link)), zone_dir_(std::move(zone_dir))
{
    ev_timer_init(&timer, &TimezoneChange::timerThunk, 0.1, 3.0);
    timer.data = this;
    ev_timer_start(EV_DEFAULT_ &timer);
    // Stored without raising the signal, so the first tick reports only a real difference.
    zone_name = check_timezone_name();
}

TimezoneChange::~TimezoneChange()
{
    ev_timer_stop(EV_DEFAULT_ &timer);
}

void TimezoneChange::timerThunk(struct ev_loop *, ev_timer *w, int)
{
    TimezoneChange *self = static_cast<TimezoneChange *>(w->data);
    try {
        self->timezone_change_cb();
    } catch (const std::exception &e) {
        self->logger.warn(e);
    }
}

bool TimezoneChange::resolve(std::string &name)
{
    char buffer[PATH_MAX];
    if (!realpath(link_.c_str(), buffer)) return false;
    std::string path(buffer);
    // A link that leads outside the zone directory names no zone: treated as unresolved.
    if (path.compare(0, zone_dir_.size(), zone_dir_) != 0 || path.size() == zone_dir_.size()) {
        // realpath() succeeded here, so errno is set by hand for the callers' std::system_error.
        errno = ENOENT;
        return false;
    }
    // With the default directory, /usr/share/zoneinfo/Europe/Paris gives Europe/Paris; zone_dir_
    // must therefore end in a slash.
    name = path.substr(zone_dir_.size());
    return true;
}

std::string TimezoneChange::check_timezone_name()
{
    std::string name;
    if (resolve(name)) return name;
    logger.warn(std::system_error(errno, std::system_category(),
                                  "Assuming the timezone is Asia/Shanghai, realpath() failed"));
    return DEFAULT_ZONE;
}

int TimezoneChange::cctz_get_tz_offset_minute()
{
    // Resolves the link afresh, so the answer may be ahead of zone_name until the next tick.
    std::string name;
    if (!resolve(name)) {
        logger.warn(std::system_error(errno, std::system_category(),
                                      "Assuming the timezone is Asia/Shanghai UTC+08:00, realpath() failed"));
        return DEFAULT_OFFSET;
    }
    cctz::time_zone zone;
    cctz::load_time_zone(name, &zone);  // UTC when it does not load
    return zone_offset_minutes(zone);
}

cctz::time_zone TimezoneChange::zone() const
{
    cctz::time_zone zone;
    cctz::load_time_zone(zone_name, &zone);
    return zone;
}

void TimezoneChange::timezone_change_cb()
{
    std::string name = check_timezone_name();
    if (name == zone_name) return;
    logger.info(boost::format("TimezoneChange: %1% --> %2%") % zone_name % name);
    // Stored before the signal, so slots calling zone() see the new zone.
    zone_name = name;
    (*this)();
}

}  // namespace evaluator
