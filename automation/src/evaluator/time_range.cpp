
/*
 * Implements a condition that holds during a weekly time window. A window from JSON arrives in
 * UTC+8 and is converted once, at construction, to its own zone; one from protobuf is already
 * converted and is taken as it stands. Evaluation reads the current time in that zone and compares
 * it with the stored window. Weekdays are bits counted from Sunday as 0, and each names the day on
 * which a window starts.
 */
#include <boost/format.hpp>

#include "clock.h"
#include "evaluator/conditions.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "evaluator/time_watchers.h"
#include "json_numbers.h"

namespace evaluator {
namespace condition {

namespace {

std::string wday_text(const std::bitset<7> &wday)
{
    return wday.to_string();
}

void print_window(const std::string &zone, const RealTimeRange::TimePoint &from, const RealTimeRange::TimePoint &to,
                  const std::bitset<7> &wday)
{
    Logger::plainLine(boost::format("timezone[%1%], timespan's wday[%2%]") % zone % wday_text(wday));
    Logger::plainLine(boost::format("timezone[%1%], timespan's time from:{hour:%2% min:%3%} to:{hour:%4% min:%5%}") %
                      zone % int(from.hour) % int(from.minute) % int(to.hour) % int(to.minute));
}

// Moves each day one earlier, with Sunday, bit 0, wrapping to Saturday, bit 6: Sunday and
// Wednesday, 0001001, become Saturday and Tuesday, 1000100.
std::bitset<7> rotate_back(const std::bitset<7> &w)
{
    std::bitset<7> out = w >> 1;
    if (w.test(0)) out.set(6);
    return out;
}

// Moves each day one later, with Saturday wrapping to Sunday: 1000000 becomes 0000001.
std::bitset<7> rotate_forward(const std::bitset<7> &w)
{
    std::bitset<7> out = w << 1;
    if (w.test(6)) out.set(0);
    return out;
}

}  // namespace

RealTimeRange::TimePoint::TimePoint(const json &point)
{
    int h = 0, m = 0;
    if (!json_int_in(required_member(point, "hour"), 0, 23, &h))
        throw invalid_json(point["hour"], "The 'hour' is out of range");
    if (!json_int_in(required_member(point, "min"), 0, 59, &m))
        throw invalid_json(point["min"], "The 'min' is out of range");
    hour = uint8_t(h);
    minute = uint8_t(m);
    second = 0;
}

RealTimeRange::RealTimeRange(Rule &rule, const json &timespan) : Condition(rule)
{
    Logger::plainLine(timespan.dump(-1, ' ', false, json::error_handler_t::replace));
    from = TimePoint(required_member(timespan, "from"));
    to = TimePoint(required_member(timespan, "to"));
    const json &days = required_member(timespan, "wday");
    auto add_day = [&](const json &d) {
        int v = 0;
        if (!json_int_in(d, 0, 6, &v)) throw invalid_json(days, "An int in 'wday' is out of range");
        wday.set(size_t(v));
    };
    // A single int is taken as a set of one day, and repeated days set the same bit again. An
    // empty array leaves no day set, so the window never holds.
    if (days.is_array()) {
        for (const auto &d : days) add_day(d);
    } else if (!days.is_null()) {
        add_day(days);
    }
    // The window is read on the clock of "location" when there is one, so it is converted by that
    // zone's offset; otherwise by the gateway's own, whose clock then reads it.
    if (timespan.contains("location")) {
        const json &location = timespan["location"];
        if (!cctz::load_time_zone(location.get<std::string>(), &zone))
            throw invalid_json(location, "Invalid timezone in 'location'");
    } else {
        cctz::load_time_zone(rule_.env().zone->check_timezone_name(), &zone);
    }
    // Needs the zone loaded above, because the shift is computed from its offset.
    timespanConvertToLocal(from, to, wday);
}

// Restores what serialize wrote. The times are already local to the stored zone, so converting
// again would shift the window a second time.
RealTimeRange::RealTimeRange(Rule &rule, const protobuf::ConditionRealTimeRange &m) : Condition(rule)
{
    from = TimePoint(uint8_t(m.from().hour()), uint8_t(m.from().minute()), uint8_t(m.from().second()));
    to = TimePoint(uint8_t(m.to().hour()), uint8_t(m.to().minute()), uint8_t(m.to().second()));
    wday = std::bitset<7>(uint32_t(m.wday()) & 0x7Fu);
    if (!cctz::load_time_zone(m.timezone(), &zone)) throw invalid_serialize("Invalid timezone.");
}

void RealTimeRange::timespanConvertToLocal(TimePoint &from, TimePoint &to, std::bitset<7> &wday)
{
    int offset = zone_offset_minutes(zone);
    std::string name = zone.name();
    if (offset == CLOUD_OFFSET) {
        Logger::plainLine("local timezone is default Asia/Shanghai, timespan's wday and time don't need convert.");
        print_window(name, from, to, wday);
        return;
    }
    // For 06:00 to 09:00 in a UTC+1 zone, from becomes 360 + 60 - 480 = -60, wrapped to 1380 or
    // 23:00, and to becomes 120 or 02:00. The days move back by one and the window now crosses
    // midnight.
    int f = from.hour * 60 + from.minute + offset - CLOUD_OFFSET;
    int t = to.hour * 60 + to.minute + offset - CLOUD_OFFSET;
    Logger::plainLine("local timezone isn't default Asia/Shanghai, timespan's wday and time will convert.");
    print_window("Asia/Shanghai", from, to, wday);
    if (f < 0) {
        f += DAY_MINUTES;
        wday = rotate_back(wday);
    } else if (f >= DAY_MINUTES) {
        f -= DAY_MINUTES;
        wday = rotate_forward(wday);
    }
    // Wrapping the end leaves the days alone, since they belong to the start of the window.
    if (t < 0) t += DAY_MINUTES;
    else if (t >= DAY_MINUTES) t -= DAY_MINUTES;
    from.hour = uint8_t(f / 60);
    from.minute = uint8_t(f % 60);
    to.hour = uint8_t(t / 60);
    to.minute = uint8_t(t % 60);
    Logger::plainLine("timespan's wday and time convert to: ");
    print_window(name, from, to, wday);
}

bool RealTimeRange::isTimespanFulfilled()
{
    auto now = std::chrono::time_point_cast<cctz::seconds>(engine_clock::now());
    cctz::civil_second cs = cctz::convert(now, zone);
    TimePoint n(uint8_t(cs.hour()), uint8_t(cs.minute()), uint8_t(cs.second()));
    // cctz counts weekdays from Monday as 0, so adding one modulo 7 makes Sunday 0, as in wday.
    // Yesterday is d + 6 modulo 7, which takes Sunday to Saturday.
    size_t d = size_t((int(cctz::get_weekday(cctz::civil_day(cs))) + 1) % 7);
    size_t y = (d + 6) % 7;
    // The start is included and the end is not. When from is later than to, the window crosses
    // midnight: 23:00 to 02:00 set for Monday holds on Monday from 23:00 and on Tuesday before
    // 02:00, where yesterday's bit decides.
    if (from < to) return from <= n && n < to && wday.test(d);
    if (from > to) return (n >= from && wday.test(d)) || (n < to && wday.test(y));
    // Equal ends mean a full day: a set day holds throughout, and the time before from on the next
    // day still counts towards it.
    if (wday.test(d)) return true;
    return n < from && wday.test(y);
}

std::shared_ptr<Promise<bool>> RealTimeRange::eval()
{
    // The promise is accepted before it is returned, so the answer reflects the moment of the
    // call.
    auto p = std::make_shared<Promise<bool>>();
    p->accept(isTimespanFulfilled());
    return p;
}

protobuf::Condition RealTimeRange::serialize() const
{
    protobuf::Condition c;
    auto *m = c.mutable_real_time_range();
    auto *f = m->mutable_from();
    f->set_hour(from.hour);
    f->set_minute(from.minute);
    f->set_second(from.second);
    auto *t = m->mutable_to();
    t->set_hour(to.hour);
    t->set_minute(to.minute);
    t->set_second(to.second);
    // The days and times go out in converted form together with the zone name, and they are only
    // meaningful as a set.
    m->set_wday(int32_t(wday.to_ulong()));
    m->set_timezone(zone.name());
    return c;
}

}  // namespace condition
}  // namespace evaluator
