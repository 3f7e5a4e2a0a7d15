/*
 * Turns a five-field crontab text, or a stored message, into bit sets of allowed times and fires
 * the rule when local time in the chosen zone matches them. activate() checks the sets and starts
 * a libev periodic watcher; libev asks reschedThunk for the next wake-up, which periodic_resched
 * finds through search_time and queues in pending_times. fireThunk then leads to emit() for the
 * entries that are due. prepare() has to run before search_time, which relies on the first_
 * values. The queue is emptied on activation, deactivation and a clock change, so that outdated
 * times do not survive.
 */
#include "evaluator/crontab.h"

#include <chrono>

#include <boost/format.hpp>

#include "clock.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "evaluator/time_watchers.h"

namespace evaluator {

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// One field of a crontab into bits (size: the count of allowed values).
template <size_t N>
void parse_field(const std::string &text, size_t &pos, std::bitset<N> &bits, unsigned size, bool last)
{
    size_t end = text.size();
    if (text[pos] == '*') {
        ++pos;
        if (pos < end && !blank(text[pos])) throw invalid_crontab("Extra characters after '*'");
        if (pos == end && !last) throw invalid_crontab("Early end");
        for (unsigned v = 0; v < size; ++v) bits.set(v);
        return;
    }
    auto number = [&](unsigned &out) {
        if (pos >= end || !digit(text[pos])) throw invalid_crontab("The range number does not start by a digit");
        unsigned long v = 0;
        while (pos < end && digit(text[pos])) {
            // Stops growing once v reaches a million, so a long run of digits cannot overflow;
            // what is kept is still far above any field size and is refused below.
            if (v < 1000000) v = v * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        if (v >= size) throw invalid_crontab("The number is too large");
        out = unsigned(v);
    };
    for (;;) {
        unsigned a = 0, b = 0;
        number(a);
        if (pos < end && text[pos] == '-') {
            ++pos;
            if (pos >= end || blank(text[pos]) || text[pos] == ',')
                b = 0;
            else
                number(b);
            if (pos < end && text[pos] == '-') throw invalid_crontab("Too many hyphen");
            for (unsigned v = a; v <= b; ++v) bits.set(v);
        } else {
            bits.set(a);
        }
        if (pos >= end || blank(text[pos])) return;
        if (text[pos] != ',') throw invalid_crontab("Unexpected character in range");
        ++pos;
    }
}

template <size_t N>
int next_member(const std::bitset<N> &bits, int from)
{
    for (int v = from < 0 ? 0 : from; v < int(N); ++v)
        if (bits.test(size_t(v))) return v;
    return -1;
}

template <size_t N>
int first_member(const std::bitset<N> &bits)
{
    return next_member(bits, 0);
}

}  // namespace

// Reads the fields in order: "30 8 * * 1-5" gives minute 30, hour 8, dates 1 to 31, months 1 to 12
// and weekdays 1 to 5, which are Monday to Friday.
CrontabSets parse_crontab(const std::string &text)
{
    CrontabSets sets;
    size_t pos = 0, end = text.size();
    auto skip = [&] {
        while (pos < end && blank(text[pos])) ++pos;
    };
    struct Field {
        const char *empty;
        unsigned size;
    };
    static const Field fields[5] = {{"empty 'minute'", 60}, {"empty 'hour'", 24}, {"empty 'date'", 32},
                                    {"empty 'month'", 13},  {"empty 'day'", 7}};
    skip();
    for (int i = 0; i < 5; ++i) {
        if (pos >= end) throw invalid_crontab("Early end");
        bool last = i == 4;
        bool empty = false;
        switch (i) {
        case 0: parse_field(text, pos, sets.minute, fields[i].size, last); empty = sets.minute.none(); break;
        case 1: parse_field(text, pos, sets.hour, fields[i].size, last); empty = sets.hour.none(); break;
        case 2:
            parse_field(text, pos, sets.date, fields[i].size, last);
            // '*' and an explicit 0 both set bit 0, which is no date. Clearing it before the test
            // makes a lone "0" count as an empty field, while "0,5" keeps the 5.
            sets.date.reset(0);
            empty = sets.date.none();
            break;
        case 3:
            parse_field(text, pos, sets.month, fields[i].size, last);
            sets.month.reset(0);
            empty = sets.month.none();
            break;
        default: parse_field(text, pos, sets.day, fields[i].size, last); empty = sets.day.none(); break;
        }
        if (empty) throw invalid_crontab(fields[i].empty);
        skip();
    }
    sets.extra = pos < end;
    return sets;
}

namespace event {

namespace {
std::string realtime_tag(const Rule &rule)
{
    return (boost::format("Rule-%llu,event::RealTime") % (unsigned long long)rule.id()).str();
}
}  // namespace

RealTime::RealTime(Rule &rule) : Event(rule), logger(realtime_tag(rule))
{
    // The watcher is set up in the constructor the others delegate to, because deactivate() reads
    // its state. If one of them throws after this, the object already counts as constructed and
    // its destructor runs.
    ev_periodic_init(&periodic, &RealTime::fireThunk, 0., 0., &RealTime::reschedThunk);
    periodic.data = this;
}

RealTime::RealTime(Rule &rule, const json &trigger) : RealTime(rule)
{
    const std::string &text = required_member(trigger, "key").get_ref<const std::string &>();
    if (trigger.contains("location")) {
        const json &location = trigger["location"];
        if (!location.is_string() || !cctz::load_time_zone(location.get<std::string>(), &timezone))
            throw invalid_json(location, "Invalid 'location'");
    } else {
        timezone = cctz::local_time_zone();
    }
    second_set.reset();
    // A crontab has no seconds field, so the trigger fires at second 0 of a matching minute.
    second_set.set(0);
    try {
        CrontabSets sets = parse_crontab(text);
        minute_set = sets.minute;
        hour_set = sets.hour;
        date_set = sets.date;
        month_set = sets.month;
        day_set = sets.day;
        if (sets.extra) logger.warn("crontab: Extra characters found: " + text);
    } catch (const invalid_crontab &e) {
        throw invalid_json(trigger["key"], std::string("crontab: ") + e.what());
    }
}

RealTime::RealTime(Rule &rule, const protobuf::EventRealTime &m) : RealTime(rule)
{
    if (!cctz::load_time_zone(m.timezone(), &timezone)) throw invalid_serialize("Unrecognized TimeZone: " + m.timezone());
    const uint64_t low60 = (uint64_t(1) << 60) - 1;
    second_set = std::bitset<60>(m.second_bits() & low60);
    minute_set = std::bitset<60>(m.minute_bits() & low60);
    hour_set = std::bitset<24>(m.hour_bits() & 0xFFFFFFu);
    date_set = std::bitset<32>(m.date_bits() & 0xFFFFFFFEu);
    month_set = std::bitset<13>(uint32_t(m.month_bits()) & 0x1FFEu);
    day_set = std::bitset<7>(uint32_t(m.day_bits()) & 0x7Fu);
}

RealTime::~RealTime()
{
    deactivate();
}

protobuf::Event RealTime::serialize() const
{
    protobuf::Event e;
    auto *m = e.mutable_realtime();
    m->set_timezone(timezone.name());
    m->set_second_bits(second_set.to_ullong());
    m->set_minute_bits(minute_set.to_ullong());
    m->set_hour_bits(uint32_t(hour_set.to_ulong()));
    m->set_date_bits(uint32_t(date_set.to_ulong()));
    m->set_month_bits(int32_t(month_set.to_ulong()));
    m->set_day_bits(int32_t(day_set.to_ulong()));
    return e;
}

// Refuses empty sets, for which no time could match, and stores the earliest time of day, which
// search_time uses when it moves on to a later day.
void RealTime::prepare()
{
    int s = first_member(second_set), m = first_member(minute_set), h = first_member(hour_set);
    if (s < 0) throw bad_time("empty second");
    if (m < 0) throw bad_time("empty minute");
    if (h < 0) throw bad_time("empty hour");
    if (date_set.none()) throw bad_time("empty date");
    if (month_set.none()) throw bad_time("empty month");
    if (day_set.none()) throw bad_time("empty day");
    first_second = unsigned(s);
    first_minute = unsigned(m);
    first_hour = unsigned(h);
}

void RealTime::activate()
{
    if (ev_is_active(&periodic)) return;
    // prepare() may throw; running it first leaves nothing connected or started. The queue is
    // cleared before the start because ev_periodic_start already calls reschedThunk, which queues
    // the first time.
    prepare();
    time_change_connection = rule_.env().time_change->connect([this] { time_change_cb(); });
    pending_times.clear();
    ev_periodic_start(EV_DEFAULT_ &periodic);
}

void RealTime::deactivate()
{
    if (!ev_is_active(&periodic)) return;
    // The slot captures this, so it has to be disconnected before the object goes away; the
    // destructor gets here too.
    time_change_connection.disconnect();
    pending_times.clear();
    ev_periodic_stop(EV_DEFAULT_ &periodic);
}

// With 08:00 as the one daily time and t at 08:15:30, hour 8 has no minute from 15 on and no later
// hour is set, so the search moves to 08:00:00 of the next day.
long RealTime::search_time(long t) const
{
    cctz::civil_second now = cctz::convert(std::chrono::system_clock::from_time_t(time_t(t)), timezone);
    int H = int(now.hour()), M = int(now.minute()), S = int(now.second());
    cctz::civil_day day(now);
    int hour = -1, minute = -1, second = -1;
    for (int h = next_member(hour_set, H); h >= 0 && hour < 0; h = next_member(hour_set, h + 1)) {
        for (int m = next_member(minute_set, h == H ? M : 0); m >= 0; m = next_member(minute_set, m + 1)) {
            int s = next_member(second_set, (h == H && m == M) ? S : 0);
            if (s >= 0) {
                hour = h;
                minute = m;
                second = s;
                break;
            }
        }
    }
    if (hour < 0) {
        day += 1;
        hour = int(first_hour);
        minute = int(first_minute);
        second = int(first_second);
    }
    // A day counts when its date, its month and its weekday are all in their sets.
    auto matches = [this](const cctz::civil_day &d) {
        int wday = (int(cctz::get_weekday(d)) + 1) % 7;  // cctz: Monday 0 ... Sunday 6
        return date_set.test(size_t(d.day())) && month_set.test(size_t(d.month())) && day_set.test(size_t(wday));
    };
    // Date and weekday must both fit: "0 8 1 * 1" wants a 1st that is a Monday. One further day is
    // tried, at its earliest time; after the roll-over above, that is the day after tomorrow.
    if (!matches(day)) {
        day += 1;
        if (!matches(day)) return -1;
        hour = int(first_hour);
        minute = int(first_minute);
        second = int(first_second);
    }
    cctz::civil_second when(day.year(), day.month(), day.day(), hour, minute, second);
    cctz::time_zone::civil_lookup found = timezone.lookup(when);
    // A local time skipped by a clock change fires at the moment of the change; one that occurs
    // twice takes its first occurrence.
    auto instant = found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
    return long(std::chrono::system_clock::to_time_t(instant));
}

double RealTime::periodic_resched(double now)
{
    long t = long(now);
    for (int32_t queued : pending_times)
        if (queued > t) return double(queued);
    // Starting at the next full second keeps the second that has just come due from being found
    // again: now 100.7 searches from 101.
    long n = search_time(t + 1);
    // No match within reach: wake a day later just to search again. Nothing is queued for that
    // wake-up, so it does not emit by itself.
    if (n < 0) return now + 86400.0;
    pending_times.push_back(int32_t(n));
    return double(n);
}

// libev recomputes the wake-up just before it calls back, so the queue may already hold the next
// time behind the one that is due; only due entries are taken. Each is removed before emit(), so
// it does not fire again if emit() throws, and the loop tests the queue afresh in case emit() led
// to its being cleared.
void RealTime::periodicFire(double now)
{
    while (!pending_times.empty() && double(pending_times.front()) <= now) {
        pending_times.pop_front();
        emit();
    }
}

void RealTime::time_change_cb()
{
    // Queued times would otherwise win over a new search: with 13:00 queued and the clock set back
    // from 12:00 to 10:00, an 11:00 match would be passed over.
    pending_times.clear();
    if (ev_is_active(&periodic)) ev_periodic_again(EV_DEFAULT_ &periodic);
}

ev_tstamp RealTime::reschedThunk(ev_periodic *w, ev_tstamp now) noexcept
{
    RealTime *self = static_cast<RealTime *>(w->data);
    // libev schedules on the system clock; the rule's times are searched and fired on the engine
    // clock, which can stand apart from it (0 unless a test moved it).
    using namespace std::chrono;
    // With the engine clock 3600 s ahead, a system time of 1000 is searched as 4600, and a result
    // of 5200 goes back to libev as 1600.
    const double shift = duration_cast<duration<double>>(engine_clock::now() - system_clock::now()).count();
    try {
        return self->periodic_resched(now + shift) - shift;
    } catch (const std::exception &e) {
        self->logger.warn(e);
        // An exception leaving this noexcept function would end the program, so a failure is
        // logged and the search is tried again a day later.
        return now + 86400.0;
    }
}

void RealTime::fireThunk(struct ev_loop *, ev_periodic *w, int)
{
    RealTime *self = static_cast<RealTime *>(w->data);
    using namespace std::chrono;
    double now = duration_cast<duration<double>>(engine_clock::now().time_since_epoch()).count();
    try {
        self->periodicFire(now);
    } catch (const std::exception &e) {
        self->logger.warn(e);
    }
}

unsigned RealTime::set_minute_set(unsigned m)
{
    minute_set.reset();
    // An out-of-range value leaves the set empty, so a later prepare() throws until a valid one is
    // set.
    if (m >= 60) return unsigned(-1);
    minute_set.set(m);
    return m;
}

unsigned RealTime::set_hour_set(unsigned h)
{
    hour_set.reset();
    if (h > 23) return unsigned(-1);
    hour_set.set(h);
    return h;
}

int RealTime::day_set_rtol_1bit()
{
    int wrapped = day_set.test(6) ? 1 : 0;
    // Moves each weekday one day on, Saturday wrapping to Sunday: 1000001 (Saturday and Sunday)
    // becomes 0000011 (Sunday and Monday), and 1 is returned.
    day_set = (day_set << 1);
    if (wrapped) day_set.set(0);
    return wrapped;
}

int RealTime::day_set_rtor_1bit()
{
    int wrapped = day_set.test(0) ? 1 : 0;
    // Moves each weekday one day back: 0000001 (Sunday) becomes 1000000 (Saturday), and 1 is
    // returned.
    day_set = (day_set >> 1);
    if (wrapped) day_set.set(6);
    return wrapped;
}

std::string RealTime::day_set_to_string() const
{
    return day_set.to_string();
}

}  // namespace event
}  // namespace evaluator
