// evaluator::event::RealTime: fires its rule at the local times a crontab text (minute, hour, day
// of month, month, weekday) describes in a time zone. While active it keeps one periodic watcher
// whose wake-up times it computes itself, one at a time, and recomputes them when the wall clock
// is set (TimeChange).
#pragma once

#include <ev.h>
#include <stdint.h>

#include <bitset>
#include <deque>
#include <stdexcept>
#include <string>

#include <boost/signals2/connection.hpp>
#include <cctz/time_zone.h>

#include "evaluator/parts.h"
#include "logger.h"

namespace evaluator {

class invalid_crontab : public std::invalid_argument {
public:
    explicit invalid_crontab(const std::string &text) : std::invalid_argument(text) {}
};

// The five sets of a crontab text. Throws invalid_crontab; extra text after the weekday field is
// reported through extra (not an error).
struct CrontabSets {
    std::bitset<60> minute;
    std::bitset<24> hour;
    std::bitset<32> date;
    std::bitset<13> month;
    std::bitset<7> day;
    bool extra = false;
};
CrontabSets parse_crontab(const std::string &text);

namespace event {

class RealTime : public Event {
public:
    class bad_time : public std::runtime_error {
    public:
        explicit bad_time(const std::string &text) : std::runtime_error(text) {}
    };

    explicit RealTime(Rule &rule);
    RealTime(Rule &rule, const json &trigger);
    RealTime(Rule &rule, const protobuf::EventRealTime &message);
    ~RealTime() override;

    protobuf::Event serialize() const override;
    std::string get_did_key() override { return "timer"; }
    std::string get_did_method() override { return "timer"; }
    void activate() override;
    void deactivate() override;

    void prepare();
    // The first time not earlier than t at which the trigger fires, looking at t's day and the
    // next; -1 when neither matches.
    long search_time(long t) const;
    // The watcher's next wake-up after now.
    double periodic_resched(double now);
    // Fires every queued time not later than now.
    void periodicFire(double now);
    void time_change_cb();

    unsigned set_minute_set(unsigned m);
    unsigned set_hour_set(unsigned h);
    int day_set_rtol_1bit();
    int day_set_rtor_1bit();
    std::string day_set_to_string() const;

    const cctz::time_zone &getTimezone() const { return timezone; }
    const std::bitset<60> &getSecondSet() const { return second_set; }
    const std::bitset<60> &getMinuteSet() const { return minute_set; }
    const std::bitset<24> &getHourSet() const { return hour_set; }
    const std::bitset<32> &getDateSet() const { return date_set; }
    const std::bitset<13> &getMonthSet() const { return month_set; }
    const std::bitset<7> &getDaySet() const { return day_set; }
    const std::deque<int32_t> &pendingTimes() const { return pending_times; }
    bool watching() const { return ev_is_active(&periodic); }

    unsigned first_second = 0;
    unsigned first_minute = 0;
    unsigned first_hour = 0;

private:
    static ev_tstamp reschedThunk(ev_periodic *w, ev_tstamp now) noexcept;
    static void fireThunk(struct ev_loop *, ev_periodic *w, int);

    Logger logger;
    ev_periodic periodic;
    std::deque<int32_t> pending_times;
    cctz::time_zone timezone;
    std::bitset<60> second_set;
    std::bitset<60> minute_set;
    std::bitset<24> hour_set;
    std::bitset<32> date_set;
    std::bitset<13> month_set;
    std::bitset<7> day_set;
    boost::signals2::connection time_change_connection;
};

}  // namespace event
}  // namespace evaluator
