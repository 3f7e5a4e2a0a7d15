// The crontab trigger: parse errors, next fire times in zones with and without summer time, the
// two-day search, the month set, the watcher's queue and a clock jump delivered through the
// timer file's read seam; the time-zone watcher on a link of the test's own.
#include <errno.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "clock.h"
#include "evaluator/crontab.h"
#include "evaluator/errors.h"
#include "evaluator/time_watchers.h"
#include "rule_parts_fixture.h"
#include "zone_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;
using evaluator::event::RealTime;

// Folds each outcome of parse_crontab into one string, so a table can list errors and successes
// alike: the exception's text, "extra" when the sets carry that flag, otherwise "ok". Any
// exception type other than invalid_crontab passes through and fails the test.
std::string crontab_error(const std::string &text)
{
    try {
        evaluator::CrontabSets sets = evaluator::parse_crontab(text);
        return sets.extra ? "extra" : "ok";
    } catch (const evaluator::invalid_crontab &e) {
        return e.what();
    }
}

TEST(Crontab, ParseTable)
{
    // Some rows pin down less obvious rules. "5-3" alone gives "empty 'minute'", not "Early end",
    // so a field is checked for emptiness before the next one is looked for. "0-" passes while
    // "5-" is empty, which fits a missing upper end counting as 0. Size is judged by value, not by
    // digits: a long run of zeros before 7 is accepted, while twenty nines, too big even for 64
    // bits, are refused without wrapping round.
    struct Case {
        const char *text;
        const char *result;
    } cases[] = {
        {"", "Early end"},
        {"   ", "Early end"},
        {"*", "Early end"},
        {"5 6 7 8", "Early end"},
        {"* * * * *x", "Extra characters after '*'"},
        {"60 * * * *", "The number is too large"},
        {"* 24 * * *", "The number is too large"},
        {"* * * * 7", "The number is too large"},
        {"* * 32 * *", "The number is too large"},
        {"* * * 13 *", "The number is too large"},
        {"* * 0 * *", "empty 'date'"},
        {"* * * 0 *", "empty 'month'"},
        {"5-3 * * * *", "empty 'minute'"},
        {"* 5-3 * * *", "empty 'hour'"},
        {"* * * * 5-3", "empty 'day'"},
        {"5-3", "empty 'minute'"},
        {"1-2-3 * * * *", "Too many hyphen"},
        {"*/5 * * * *", "Extra characters after '*'"},
        {"0/5 * * * *", "Unexpected character in range"},
        {"1.5 * * * *", "Unexpected character in range"},
        {"-1 * * * *", "The range number does not start by a digit"},
        {"1--2 * * * *", "The range number does not start by a digit"},
        {"1,,2 * * * *", "The range number does not start by a digit"},
        {"0- * * * *", "ok"},
        {"5- * * * *", "empty 'minute'"},
        {"0 8 * * *", "ok"},
        {"\t 0,30 8-10 1,15 1-12 1-5", "ok"},
        {"0 8 * * * word", "extra"},
        {"0 8 * * *   ", "ok"},
        {"00000000000000000000007 8 * * *", "ok"},
        {"99999999999999999999 8 * * *", "The number is too large"},
    };
    for (auto &c : cases) EXPECT_EQ(crontab_error(c.text), c.result) << '"' << c.text << '"';
}

TEST(Crontab, CompileErrorsAndTheExtraWarning)
{
    Rule rule(test_parts::env(), 12ULL);
    // Building the trigger is the whole check: the key and the location are both examined in the
    // constructor, so no prepare() or activation is needed to see these errors.
    auto text = [&](json trigger) -> std::string {
        try {
            RealTime t(rule, trigger);
        } catch (const std::exception &e) {
            return e.what();
        }
        return "ok";
    };
    EXPECT_EQ(text({{"src", "timer"}, {"key", "61 * * * *"}}), "crontab: The number is too large:\"61 * * * *\"");
    EXPECT_EQ(text({{"src", "timer"}, {"key", "0 8 * * *"}, {"location", "Mars/Base"}}),
              "Invalid 'location':\"Mars/Base\"");
    EXPECT_EQ(text({{"src", "timer"}}), "Missing 'key':{\"src\":\"timer\"}");
    // Capturing starts after the failing cases, so the text searched below comes from this one
    // construction. A sixth field is reported as a warning and the trigger is still built.
    testing::internal::CaptureStdout();
    EXPECT_EQ(text({{"src", "timer"}, {"key", "0 8 * * * x"}, {"location", "UTC"}}), "ok");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warn Rule-12,event::RealTime: crontab: Extra characters found: 0 8 * * * x"), std::string::npos)
        << out;
}

// Gives the Unix seconds of a local time in the zone. The load is checked because cctz falls back
// to UTC for a name it cannot load, and the times would then be silently shifted.
long at(const char *zone, int y, int mo, int d, int h, int mi, int s)
{
    cctz::time_zone tz;
    EXPECT_TRUE(cctz::load_time_zone(zone, &tz));
    return long(std::chrono::system_clock::to_time_t(cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), tz)));
}

// The inverse of at(), with the UTC offset added. The offset is what tells the two passes of a
// repeated hour apart: 02:30 +02:00 and 02:30 +01:00 are an hour apart in Berlin.
std::string local(const char *zone, long t)
{
    cctz::time_zone tz;
    cctz::load_time_zone(zone, &tz);
    return cctz::format("%Y-%m-%d %H:%M:%S %Ez", std::chrono::system_clock::from_time_t(time_t(t)), tz);
}

TEST(Crontab, NextFireTimes)
{
    struct Case {
        const char *zone;
        const char *crontab;
        int y, mo, d, h, mi, s;  // search from this local time
        const char *next;        // local time found, or "none"
    } cases[] = {
        // 2026-03-06 is a Friday.
        {"Asia/Shanghai", "30 8 * * 1-5", 2026, 3, 6, 8, 0, 0, "2026-03-06 08:30:00 +08:00"},
        {"Asia/Shanghai", "30 8 * * 1-5", 2026, 3, 6, 8, 30, 0, "2026-03-06 08:30:00 +08:00"},
        {"Asia/Shanghai", "30 8 * * 1-5", 2026, 3, 6, 8, 30, 1, "none"},  // Saturday, Sunday: sleep a day
        {"Asia/Shanghai", "30 8 * * 1-5", 2026, 3, 8, 9, 0, 0, "2026-03-09 08:30:00 +08:00"},
        {"Asia/Shanghai", "0,30 8-10 * * *", 2026, 3, 6, 8, 40, 0, "2026-03-06 09:00:00 +08:00"},
        {"Asia/Shanghai", "0,30 8-10 * * *", 2026, 3, 6, 10, 31, 0, "2026-03-07 08:00:00 +08:00"},
        {"Asia/Shanghai", "0 12 15 * *", 2026, 3, 14, 9, 0, 0, "2026-03-15 12:00:00 +08:00"},
        {"Asia/Shanghai", "0 12 15 * *", 2026, 3, 13, 9, 0, 0, "none"},
        // A day also needs its month.
        {"Asia/Shanghai", "0 9 * 6 *", 2026, 5, 31, 10, 0, 0, "2026-06-01 09:00:00 +08:00"},
        {"Asia/Shanghai", "0 9 * 6 *", 2026, 6, 30, 10, 0, 0, "none"},
        // Europe/Berlin skips 02:00-03:00 on 2026-03-29 and repeats 02:00-03:00 on 2026-10-25.
        {"Europe/Berlin", "30 2 * * *", 2026, 3, 29, 0, 0, 0, "2026-03-29 03:00:00 +02:00"},
        {"Europe/Berlin", "30 2 * * *", 2026, 10, 25, 0, 0, 0, "2026-10-25 02:30:00 +02:00"},
        // America/New_York skips 02:00-03:00 on 2026-03-08 and repeats 01:00-02:00 on 2026-11-01.
        {"America/New_York", "15 2 * * 0", 2026, 3, 7, 12, 0, 0, "2026-03-08 03:00:00 -04:00"},
        {"America/New_York", "30 1 * * *", 2026, 11, 1, 0, 0, 0, "2026-11-01 01:30:00 -04:00"},
    };
    // The rows show how far the search looks. From 14 March 09:00, noon on the 15th is 27 hours
    // ahead and is found; from 13 March 09:00 it is 51 hours ahead and is not. The start itself
    // counts, so 08:30:00 finds 08:30:00. A time lost in the spring gap becomes the first moment
    // after it, 03:00, and a repeated time is found in its first pass.
    for (auto &c : cases) {
        Rule rule(test_parts::env(), 1ULL);
        RealTime t(rule, json{{"src", "timer"}, {"key", c.crontab}, {"location", c.zone}});
        t.prepare();
        long n = t.search_time(at(c.zone, c.y, c.mo, c.d, c.h, c.mi, c.s));
        // A negative result means that nothing was found; it must be sorted out before formatting,
        // or it would print as a date just before 1970.
        EXPECT_EQ(n < 0 ? std::string("none") : local(c.zone, n), c.next) << c.zone << " " << c.crontab;
    }
}

TEST(Crontab, WatcherQueueFiresOncePerTime)
{
    rule_parts::noOfflineLog();
    Rule rule(test_parts::env(), 20ULL);
    rule.setCondition(std::make_unique<evaluator::condition::False>(rule));
    auto owned = std::make_unique<RealTime>(rule, json{{"src", "timer"}, {"key", "30 8 * * 1-5"}, {"location", "UTC"}});
    // Taken before the pointer is moved into the rule. Moving the unique_ptr does not move the
    // object, so the reference holds for as long as the rule keeps the event.
    RealTime &t = *owned;
    rule.addEvent(std::move(owned));
    t.prepare();
    long friday = at("UTC", 2026, 3, 6, 8, 0, 0);
    // From 08:00 the next match is 08:30, which is 1800 seconds later. The call both returns the
    // time and queues it, and asking again before it is due must not add a second entry, or the
    // rule would run twice.
    EXPECT_EQ(t.periodic_resched(double(friday)), double(friday + 1800));
    EXPECT_EQ(t.periodic_resched(double(friday) + 10.5), double(friday + 1800));  // asked again: same time
    EXPECT_EQ(t.pendingTimes().size(), 1u);
    testing::internal::CaptureStdout();
    // One second early nothing may fire, so the trigger key is still empty. At the exact second
    // the key is set and the entry leaves the queue.
    t.periodicFire(double(friday + 1799));
    EXPECT_EQ(rule.triggerKey(), "");
    t.periodicFire(double(friday + 1800));
    EXPECT_EQ(rule.triggerKey(), "timer");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.pendingTimes().empty());
    // After Friday's run nothing on Saturday or Sunday: wake a day later, fire nothing.
    double later = double(friday + 1801);
    // With no match in reach the watcher is still given a wake-up, 86400 seconds on, so that the
    // search is repeated from there. Nothing is queued for it, so that wake-up has no time to
    // fire.
    EXPECT_EQ(t.periodic_resched(later), later + 86400.0);
    EXPECT_TRUE(t.pendingTimes().empty());
    // On Saturday the search reaches Monday 08:30.
    EXPECT_EQ(t.periodic_resched(later + 86400.0), double(at("UTC", 2026, 3, 9, 8, 30, 0)));
}

TEST(Crontab, ClockJumpThroughTheReadSeamReschedulesEveryActiveTimer)
{
    rule_parts::noOfflineLog();
    auto &jumps = test_parts::timeChange();
    Rule rule(test_parts::env(), 30ULL);
    std::vector<RealTime *> timers;
    for (const char *text : {"0 9 * * *", "30 9 * * *", "0 10 * * *"}) {
        auto t = std::make_unique<RealTime>(rule, json{{"src", "timer"}, {"key", text}, {"location", "UTC"}});
        // The rule takes ownership in the next statement; these plain pointers are for looking
        // only and are valid while the rule holds its events.
        timers.push_back(t.get());
        rule.addEvent(std::move(t));
    }
    rule.setCondition(std::make_unique<evaluator::condition::False>(rule));
    rule.activate();
    for (auto *t : timers) {
        EXPECT_TRUE(t->watching());
        EXPECT_EQ(t->pendingTimes().size(), 1u);  // the loop asked once at start
    }
    // Each one gets a stale queued time, as if scheduled before the clock was set back a day.
    long stale = at("UTC", 2030, 1, 1, 9, 0, 0);
    // Asking from 08:00 on that day in 2030 queues 09:00, 09:30 and 10:00 for the three timers.
    // These lie far outside the one-day range checked after the jump, so a leftover would show.
    for (auto *t : timers) (void)t->periodic_resched(double(stale - 3600));
    size_t reads = 0;
    // Stands in for read() on the timer file. On Linux a timerfd armed to notice clock changes
    // fails with ECANCELED when the clock is set, and this is how the jump is reported.
    jumps.setReader([&reads](int, void *, size_t) -> ssize_t {
        ++reads;
        errno = ECANCELED;
        return -1;
    });
    testing::internal::CaptureStdout();
    jumps.time_change_cb();
    std::string out = testing::internal::GetCapturedStdout();
    // The reader refers to the local counter and the object comes from test_parts by reference, so
    // it is taken out before the counter goes out of scope.
    jumps.setReader(nullptr);
    EXPECT_EQ(reads, 1u);
    EXPECT_NE(out.find("warn TimeJumpDetection: Time jump detected."), std::string::npos) << out;
    // Read after the callback, so the clock may have moved on since the timers were asked; the
    // margins below, two seconds before and one second over a day, allow for that.
    long now = long(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    for (auto *t : timers) {
        // Emptied, then asked afresh once: one time, within the next day.
        ASSERT_EQ(t->pendingTimes().size(), 1u);
        EXPECT_GT(t->pendingTimes().front(), now - 2);
        EXPECT_LE(t->pendingTimes().front(), now + 86401);
    }
    // A read with nothing to report changes nothing; deactivated timers no longer listen.
    jumps.setReader([](int, void *, size_t) -> ssize_t {
        errno = EAGAIN;
        return -1;
    });
    jumps.time_change_cb();
    rule.deactivate();
    for (auto *t : timers) EXPECT_FALSE(t->watching());
    jumps.setReader([](int, void *, size_t) -> ssize_t {
        errno = ECANCELED;
        return -1;
    });
    testing::internal::CaptureStdout();
    jumps.time_change_cb();
    testing::internal::GetCapturedStdout();
    jumps.setReader(nullptr);
    // A timer still listening would have been asked afresh by the last jump and would hold one
    // time, as after the first one. Empty queues show that deactivation both cleared them and cut
    // the link.
    for (auto *t : timers) EXPECT_TRUE(t->pendingTimes().empty());
}

TEST(Crontab, StoredFormAndZoneShifts)
{
    Rule rule(test_parts::env(), 1ULL);
    RealTime t(rule, json{{"src", "timer"}, {"key", "0 23 1 1,12 0,6"}, {"location", "Asia/Kolkata"}});
    auto stored = t.serialize().realtime();
    EXPECT_EQ(stored.timezone(), "Asia/Kolkata");
    // A crontab has no seconds field, so second 0 is set for it: bit 0, value 1. Months keep their
    // own numbers as bit positions, so January and December give 2 + 4096 = 4098.
    EXPECT_EQ(stored.second_bits(), 1u);
    EXPECT_EQ(stored.hour_bits(), 1u << 23);
    EXPECT_EQ(stored.month_bits(), (1 << 1) | (1 << 12));
    // The text runs from Saturday on the left to Sunday on the right. The left turn moves Sunday
    // to Monday and Saturday round to Sunday, giving 0000011; the return value is the bit that
    // wrapped.
    EXPECT_EQ(t.day_set_to_string(), "1000001");
    EXPECT_EQ(t.day_set_rtol_1bit(), 1);  // Saturday wrapped to Sunday
    EXPECT_EQ(t.day_set_to_string(), "0000011");
    EXPECT_EQ(t.day_set_rtor_1bit(), 1);  // Sunday wrapped to Saturday
    EXPECT_EQ(t.day_set_to_string(), "1000001");
    EXPECT_EQ(t.day_set_rtor_1bit(), 1);
    EXPECT_EQ(t.day_set_to_string(), "1100000");
    // A value out of range returns unsigned(-1) and leaves the set empty, which prepare() then
    // refuses. Below, the minute is made valid again so that the hour is the one empty set left
    // for the message to name.
    EXPECT_EQ(t.set_minute_set(60), unsigned(-1));
    EXPECT_THROW(t.prepare(), RealTime::bad_time);
    EXPECT_EQ(t.set_hour_set(24), unsigned(-1));
    EXPECT_EQ(t.set_minute_set(5), 5u);
    try {
        t.prepare();
        // Without this a prepare() that accepted the empty hour would skip the catch block and the
        // test would pass.
        FAIL();
    } catch (const RealTime::bad_time &e) {
        EXPECT_STREQ(e.what(), "empty hour");
    }
}

TEST(TimezoneWatcher, NamesOffsetsAndChanges)
{
    zone_fixture::LocalZone local("Asia/Shanghai");
    auto &w = local.watcher();
    EXPECT_EQ(w.get_timezone_name(), "Asia/Shanghai");
    EXPECT_EQ(w.cctz_get_tz_offset_minute(), 480);
    // The offset follows the link at once, without timezone_change_cb(): 5 h 30 min gives 330.
    // Denver is compared with zero because its offset changes with summer time.
    local.point("Asia/Kolkata");
    EXPECT_EQ(w.cctz_get_tz_offset_minute(), 330);
    local.point("America/Denver");
    EXPECT_LT(w.cctz_get_tz_offset_minute(), 0);

    local.point("Europe/London");
    int signals = 0;
    std::string seen;
    auto c = w.connect([&] {
        ++signals;
        // Reading the name inside the handler checks the order: the new name must be stored before
        // the signal goes out.
        seen = w.get_timezone_name();
    });
    testing::internal::CaptureStdout();
    w.timezone_change_cb();
    // The second call finds the name already known and sends nothing. The logged change starts
    // from Asia/Shanghai, not Denver, because the stored name did not move while the link was
    // being pointed elsewhere.
    w.timezone_change_cb();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(seen, "Europe/London");
    EXPECT_NE(out.find("info TimezoneChange: TimezoneChange: Asia/Shanghai --> Europe/London"), std::string::npos) << out;

    // Without the link: the default zone, with its warnings, and no signal.
    local.point("");
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.check_timezone_name(), "Asia/Shanghai");
    EXPECT_EQ(w.cctz_get_tz_offset_minute(), 480);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warn TimezoneChange: Assuming the timezone is Asia/Shanghai, realpath() failed: No such file"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Assuming the timezone is Asia/Shanghai UTC+08:00, realpath() failed"), std::string::npos);
}

}  // namespace
