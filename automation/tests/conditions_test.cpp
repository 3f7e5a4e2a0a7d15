// Conditions: the factory and its rewrites, And/Or fan-out with early answers, rejection and
// "Deactivated"; the comparison expressions with their log lines; time windows on a driven clock.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "clock.h"
#include "evaluator/errors.h"
#include "rule_parts_fixture.h"
#include "zone_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;
using rule_parts::ManualCondition;
using rule_parts::pass;
namespace cond = evaluator::condition;

// Compiles a condition and returns its type name, or "error" with the exception's text in *error.
// On success *error is left untouched, so callers pass an empty string. Exceptions are caught
// between the start and end of the captures, because googletest allows one capture per stream at a
// time and an open one would abort the next call.
std::string compiled_type(Rule &rule, json c, std::string *error = nullptr)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string type;
    try {
        type = cond::Condition::compileJson(rule, c)->conditionType();
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        type = "error";
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return type;
}

TEST(ConditionFactory, Table)
{
    Rule rule(test_parts::env(), 1ULL);
    json device = {{"key", "prop.vnd.plug.m2.power"}, {"did", "100"}, {"value", 1}};
    struct Case {
        json input;
        std::string type;
        std::string error;
    };
    // A braced pair that starts with a string becomes a JSON object, so {{"x", 1}} is {"x":1} and
    // not an array, while {device} is an array of one. The rows show the order of the checks: a
    // missing or empty attr gives True before the operator is looked at, even for the unknown 7; a
    // single child replaces its combinator; and -1 and -2 accept an attr that 1 refuses for not
    // being an array.
    std::vector<Case> cases = {
        {{{"express", 7}, {"attr", json::array()}}, "True", ""},
        {{{"express", 7}, {"attr", {device}}}, "error", "Unsupported 'express':7"},
        {{{"express", 0}, {"attr", {device}}}, "DeviceProp", ""},
        {{{"express", 0}, {"attr", {device, device}}}, "And", ""},
        {{{"express", 1}, {"attr", {device, device}}}, "Or", ""},
        {{{"express", 1}, {"attr", {{"x", 1}}}}, "error", "'attr' is not an array:{\"x\":1}"},
        {{{"express", -1}, {"attr", {{"x", 1}}}}, "True", ""},
        {{{"express", -2}, {"attr", {1}}}, "False", ""},
        {{{"express", -2}}, "True", ""},
        {{{"express", 0}, {"attr", {device}}, {"value", 1}}, "DeviceProp", ""},
        {{{"key", "event.velk.sensor_motion.X.no_motion"}, {"did", "1"}, {"value", 120}}, "DeviceProp", ""},
        {{{"key", "event.velk.lock.wzk.X.opened"}, {"did", "1"}, {"value", 1}}, "False", ""},
        {{{"key", "dev.a.b.c"}, {"did", "1"}, {"value", 1}}, "error", "Unsupported device condition 'dev.a.b.c'"},
        {{{"key", "prop.a.b.c.d"}, {"value", 1}}, "error", "Missing 'did':{\"key\":\"prop.a.b.c.d\",\"value\":1}"},
        {{{"did", "1"}, {"value", 1}}, "error", "Missing 'key':{\"did\":\"1\",\"value\":1}"},
        {{{"key", "prop.a.b.c.d"}, {"did", "1"}, {"value", {{"other", 1}}}}, "error",
         "Unsupported condition expression:{\"other\":1}"},
        {json::array(), "error", "Neither 'express' or 'src' is not found in condition:[]"},
    };
    for (auto &c : cases) {
        std::string error;
        EXPECT_EQ(compiled_type(rule, c.input, &error), c.type) << c.input.dump();
        EXPECT_EQ(error, c.error) << c.input.dump();
    }
}

// Owns a combinator over n hand-driven children. The raw pointers in leaves stay valid only while
// root lives, since root owns the children. The rule is declared first so that it is destroyed
// last, after the conditions built on it.
struct Tree {
    Rule rule{test_parts::env(), 3ULL};
    std::vector<ManualCondition *> leaves;
    std::unique_ptr<cond::Combinator> root;

    Tree(bool isOr, int n)
    {
        std::vector<std::unique_ptr<cond::Condition>> children;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<ManualCondition>(rule);
            // The pointer has to be taken before the move on the next line empties c.
            leaves.push_back(c.get());
            children.push_back(std::move(c));
        }
        if (isOr)
            root = std::make_unique<cond::Or>(rule, std::move(children));
        else
            root = std::make_unique<cond::And>(rule, std::move(children));
    }
    // Returns the promise that child i handed out on its evaluation number n, counted from 0. Only
    // weak references are kept, so the result is null once the combinator has dropped that
    // promise, and at() throws if the child was not evaluated that often.
    std::shared_ptr<Promise<bool>> leaf(int i, int n = 0) { return leaves.at(size_t(i))->handed.at(size_t(n)).lock(); }
};

TEST(Combinators, EarlyAnswersAndFanOut)
{
    struct Case {
        const char *name;
        bool isOr;
        std::vector<std::pair<int, bool>> answers;  // leaf, value, in order
        int expect;                                 // -1 pending, 0 false, 1 true
    };
    // And is decided by the first false and Or by the first true, whichever child it comes from.
    // The opposite answer needs every child, so an And with two of three true stays pending at -1.
    std::vector<Case> cases = {
        {"and: second false first", false, {{1, false}}, 0},
        {"and: all true", false, {{0, true}, {2, true}, {1, true}}, 1},
        {"and: two true, one missing", false, {{0, true}, {1, true}}, -1},
        {"or: one true", true, {{2, true}}, 1},
        {"or: all false", true, {{0, false}, {1, false}, {2, false}}, 0},
        {"or: false then true", true, {{0, false}, {1, true}}, 1},
    };
    for (auto &c : cases) {
        Tree t(c.isOr, 3);
        auto p = t.root->eval();
        int result = -1;
        p->addAcceptCb([&](const bool &v) { result = v ? 1 : 0; });
        // Asking again while undecided must not start the children a second time; the sizes of 2
        // checked further down depend on that.
        EXPECT_EQ(t.root->eval(), p) << c.name;  // shared while in progress
        for (auto &a : c.answers) {
            t.leaf(a.first)->accept(a.second);
            // Runs after each answer, so the combinator can react to one before the next arrives,
            // and the order given in the table is the order it sees.
            pass();
        }
        EXPECT_EQ(result, c.expect) << c.name;
        if (c.expect >= 0) {
            // Decided: every child promise is dropped; the next eval starts all three again.
            for (int i = 0; i < 3; ++i) {
                // Must stop the test when empty, because the next line reads element 0.
                ASSERT_FALSE(t.leaves[size_t(i)]->handed.empty()) << c.name;
                EXPECT_TRUE(t.leaves[size_t(i)]->handed[0].expired()) << c.name;
            }
            auto again = t.root->eval();
            // p is still held, so its address cannot be reused and a different pointer really
            // means a new promise.
            EXPECT_NE(again, p);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(t.leaves[size_t(i)]->handed.size(), 2u) << c.name;
        }
    }
}

TEST(Combinators, RejectionAndDeactivation)
{
    {
        Tree t(true, 2);
        auto p = t.root->eval();
        std::string why;
        p->addRejectCb([&](const std::exception &e) { why = e.what(); });
        // No pass() follows: unlike the accepted answers above, a rejection has to reach the
        // caller inside this call.
        t.leaf(0)->reject(std::runtime_error("first broke"));
        EXPECT_EQ(why, "first broke");  // at once, even though the other child might say true
    }
    {
        Tree t(false, 2);
        auto p = t.root->eval();
        std::string why;
        p->addRejectCb([&](const std::exception &e) { why = e.what(); });
        t.root->deactivate();
        EXPECT_EQ(why, "Deactivated");
        t.root->deactivate();  // nothing in progress: only the children
    }
    {
        // The caller letting go forgets the evaluation and its children.
        Tree t(false, 2);
        auto p = t.root->eval();
        // Lets go of the only handle the test has. The combinator must not keep its own evaluation
        // alive, or the children's promises would not expire, and the next eval() would hand back
        // the old promise instead of asking the children a second time.
        p.reset();
        ASSERT_FALSE(t.leaves[0]->handed.empty());
        EXPECT_TRUE(t.leaves[0]->handed[0].expired());
        auto q = t.root->eval();
        EXPECT_EQ(t.leaves[0]->handed.size(), 2u);
    }
    {
        // Constants answer from the loop, after eval() returned.
        Rule rule(test_parts::env(), 4ULL);
        // Express -1 compiles to True and -2 to False, so this And has to give 0. Neither child
        // needs an outside answer, which makes it the case where a result could arrive too early.
        cond::And both(rule, json::array({json{{"express", -1}, {"attr", {1}}}, json{{"express", -2}, {"attr", {1}}}}));
        auto p = both.eval();
        int result = -1;
        p->addAcceptCb([&](const bool &v) { result = v; });
        // Still -1, so a caller has time to attach its callbacks after eval() returns without
        // missing the answer.
        EXPECT_EQ(result, -1);
        pass();
        EXPECT_EQ(result, 0);
    }
}

struct ExprCase {
    json value;
    std::string text;
    bool result;
    std::string log;  // a line that must be logged ("" for none expected)
};

TEST(LogicalExpression, ComparisonTable)
{
    // In a text pattern each star stands for exactly one character: "O*" takes "ON" but not "OFF".
    // An empty or null expectation accepts everything. An integer reads the number at the front of
    // the text, so "1abc" equals 1 and "1.0" does too, but "1.5" is not cut down to 1. 4294967296
    // is 2^32, too large for an int. Range ends are inclusive: 20 and 25 both lie in [20,25], and
    // 25.5 does not.
    std::vector<ExprCase> cases = {
        {"O*", "ON", true, ""},
        {"O*", "OF", true, ""},
        {"O*", "OFF", false, ""},
        {"O*", "on", false, ""},
        {"", "anything", true, ""},
        {nullptr, "x", true, ""},
        {1, "1", true, ""},
        {1, "01", true, ""},
        {1, "1abc", true, ""},
        {1, "1.0", true, ""},
        {1, " 1", true, ""},
        {1, "1.5", false, ""},
        {1, "abc", false, "error T: property value is not a integer: abc"},
        {1, "4294967296", false, "error T: property value is out of range: 4294967296"},
        {1, "x.5", false, "error T: property value is not a float: x.5"},
        {true, "1", true, ""},
        {false, "0", true, ""},
        {25.5, "25.5", true, ""},
        {json{{"min", 20}, {"max", 25}}, "20", true, "debug T: 20 is match int range [20,25]"},
        {json{{"min", 20}, {"max", 25}}, "25", true, ""},
        {json{{"min", 20}, {"max", 25}}, "25.5", false, "debug T: 25.5 is not match int range [20,25]"},
        {json{{"min", 20}, {"max", 25}}, "", false, ""},
        {json{{"min", 20}, {"max", 25}}, "warm", false, "error T: property value is not a number: warm"},
        {json{{"min", 1.5}, {"max", 3}}, "2", true, "debug T: 2 is match float range [1.5,3]"},
        {json{{"min", 1.5}, {"max", 3}}, "3.5", false, "debug T: 3.5 is not match float range [1.5,3]"},
        {json{{"min", 1.5}, {"max", 3}}, "hot", false, "error T: property value is not a float: hot"},
        {json{{"min", 20}}, "20", true, "debug T: 20 is greater than 20"},
        {json{{"min", 20}}, "19", false, "debug T: 19 is not greater than 20"},
        {json{{"min", 0.5}}, "0.25", false, "debug T: 0.25 is not greater than 0.5"},
        {json{{"max", 30}}, "30", true, "debug T: 30 is less than 30"},
        {json{{"max", 30}}, "1e50", false, "error T: property value is out of range: 1e50"},
        {json{{"max", 2.5}}, "nan", false, "debug T: nan is not less than 2.5"},
    };
    for (auto &c : cases) {
        Logger log("T");
        // The capture starts before the expression is built, so lines logged by the constructor
        // are searched as well.
        testing::internal::CaptureStdout();
        evaluator::LogicalExpression expr(log, c.value);
        bool r = expr.eval(c.text);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.value.dump() << " vs " << c.text;
        if (!c.log.empty()) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
        // Checks both ways: an error line must appear exactly when the row expects one. Rows with
        // an empty log therefore also require that no error is logged, as for "" against [20,25].
        EXPECT_EQ(out.find(" error T:") != std::string::npos, c.log.find("error") == 0) << out;
    }
    // A string comparison compares every byte of long values.
    Logger log("T");
    std::string pattern(300, 'a');
    // The star sits at index 280 and the later change at index 299, the last byte, so a comparison
    // that stopped early would miss one or both.
    pattern[280] = '*';
    testing::internal::CaptureStdout();
    evaluator::LogicalExpression expr(log, pattern);
    testing::internal::GetCapturedStdout();
    std::string value(300, 'a');
    value[280] = 'z';
    EXPECT_TRUE(expr.eval(value));
    value[299] = 'b';
    EXPECT_FALSE(expr.eval(value));
}

TEST(LogicalExpression, BuildErrors)
{
    Logger log("T");
    testing::internal::CaptureStdout();
    EXPECT_THROW(evaluator::LogicalExpression(log, json{{"min", "a"}, {"max", 1}}), evaluator::invalid_json);
    EXPECT_THROW(evaluator::LogicalExpression(log, json::object()), evaluator::invalid_json);
    // A single limit of the wrong type surfaces as the JSON library's own exception, while a wrong
    // type in a min and max pair is reported as invalid_json. Code that catches only one of them
    // misses the other.
    EXPECT_THROW(evaluator::LogicalExpression(log, json{{"max", "x"}}), json::type_error);
    testing::internal::GetCapturedStdout();
}

// Local time t in zone, as the engine clock's present moment.
void set_now(const char *zone, int y, int mo, int d, int h, int mi, int s)
{
    cctz::time_zone tz;
    // A failed ASSERT leaves only this function, so the calling test would go on with the clock it
    // had before.
    ASSERT_TRUE(cctz::load_time_zone(zone, &tz));
    auto t = cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), tz);
    // The moment is captured by value because the source outlives this call. The clock stands
    // still at it until a source is set again.
    engine_clock::set_source([t] { return engine_clock::time_point(t); });
}

// One window and one moment to test it at. Weekdays count from 0 for Sunday, so 1 is Monday.
struct WindowCase {
    int from_h, from_m, to_h, to_m;
    std::vector<int> days;
    int day, h, m, s;  // 2026-03-<day> (the 2nd is a Monday)
    bool inside;
};

TEST(RealTimeRange, WindowsOnADrivenClock)
{
    zone_fixture::LocalZone local("Asia/Shanghai");
    // The start is included and the end is not: 17:59:59 is inside and 18:00:00 outside. A window
    // that crosses midnight belongs to the day it starts on, so with only Monday set, 22:00 to
    // 06:00 covers Tuesday at 05:59:59 but not Monday at 05:00. Equal ends cover the whole chosen
    // day plus the next one up to that time: 08:00 to 08:00 on Monday runs 32 hours, from Monday
    // 00:00 until Tuesday 08:00.
    std::vector<WindowCase> cases = {
        {8, 0, 18, 0, {0, 1, 2, 3, 4, 5, 6}, 2, 8, 0, 0, true},
        {8, 0, 18, 0, {0, 1, 2, 3, 4, 5, 6}, 2, 17, 59, 59, true},
        {8, 0, 18, 0, {0, 1, 2, 3, 4, 5, 6}, 2, 18, 0, 0, false},
        {8, 0, 18, 0, {0, 1, 2, 3, 4, 5, 6}, 2, 7, 59, 59, false},
        {22, 0, 6, 0, {1}, 2, 22, 0, 0, true},     // Monday from 22:00
        {22, 0, 6, 0, {1}, 3, 5, 59, 59, true},    // Tuesday until 05:59:59
        {22, 0, 6, 0, {1}, 3, 6, 0, 0, false},
        {22, 0, 6, 0, {1}, 2, 5, 0, 0, false},     // Monday morning belongs to Sunday
        {22, 0, 6, 0, {1}, 1, 23, 0, 0, false},    // Sunday night
        {8, 0, 8, 0, {1}, 2, 0, 0, 0, true},       // whole Monday
        {8, 0, 8, 0, {1}, 3, 7, 59, 59, true},     // and Tuesday before 08:00
        {8, 0, 8, 0, {1}, 3, 8, 0, 0, false},
        {8, 0, 8, 0, {0, 1, 2, 3, 4, 5, 6}, 5, 13, 0, 0, true},
        {0, 0, 23, 59, {}, 2, 12, 0, 0, false},    // no weekday: never inside
    };
    for (auto &c : cases) {
        Rule rule(test_parts::env(), 1ULL);
        json span = {{"from", {{"hour", c.from_h}, {"min", c.from_m}}},
                     {"to", {{"hour", c.to_h}, {"min", c.to_m}}},
                     {"wday", c.days},
                     {"location", "Asia/Shanghai"}};
        // Building from JSON prints lines about the time zone; they are swallowed here, while the
        // stored form further down is expected to print nothing.
        testing::internal::CaptureStdout();
        cond::RealTimeRange range(rule, span);
        testing::internal::GetCapturedStdout();
        set_now("Asia/Shanghai", 2026, 3, c.day, c.h, c.m, c.s);
        EXPECT_EQ(range.isTimespanFulfilled(), c.inside)
            << c.from_h << ":" << c.from_m << "-" << c.to_h << ":" << c.to_m << " on 3-" << c.day << " " << c.h << ":"
            << c.m << ":" << c.s;
        // Only the equality of the two ends makes a window the default one; the hour itself does
        // not matter, as 08:00 to 08:00 shows.
        EXPECT_EQ(range.isRealTimeRangeDefaultTimespan(), c.from_h == c.to_h && c.from_m == c.to_m);
        // Rebuilt from its stored form it answers the same, silently.
        testing::internal::CaptureStdout();
        cond::RealTimeRange stored(rule, range.serialize().real_time_range());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(stored.isTimespanFulfilled(), c.inside);
    }
    // Ends the driven clock; otherwise later tests in this process would still run at the last
    // moment set here.
    engine_clock::set_source(nullptr);
}

TEST(RealTimeRange, ConversionFromUtcPlus8)
{
    struct Case {
        const char *zone;
        int fh, fm, th, tm;
        std::vector<int> days;
        int from_h, from_m, to_h, to_m;
        unsigned long wday;
        bool converted;
    };
    // Input times are in UTC+8 and are moved to the gateway's zone, and the weekday moves with the
    // start. Bogota is 13 hours behind: Saturday 10:00 becomes Friday 21:00, and Friday is bit 5,
    // 0x20. Bangkok is one hour behind: 00:30 to 01:00 on Monday becomes 23:30 to 00:00, so the
    // bit is Sunday's, 0x01, though the window ends as Monday begins.
    std::vector<Case> cases = {
        {"UTC", 7, 0, 9, 0, {1}, 23, 0, 1, 0, 0x01, true},             // Monday becomes Sunday
        {"Asia/Tokyo", 23, 30, 23, 45, {0}, 0, 30, 0, 45, 0x02, true},  // Sunday becomes Monday
        {"Asia/Bangkok", 0, 30, 1, 0, {1}, 23, 30, 0, 0, 0x01, true},   // the 8.103 example
        {"Asia/Shanghai", 7, 0, 9, 0, {1}, 7, 0, 9, 0, 0x02, false},
        {"America/Bogota", 10, 0, 12, 0, {6}, 21, 0, 23, 0, 0x20, true},  // -5: Saturday becomes Friday
    };
    for (auto &c : cases) {
        zone_fixture::LocalZone local(c.zone);
        Rule rule(test_parts::env(), 1ULL);
        // No location is given, so the result depends on the gateway's zone alone.
        json span = {{"from", {{"hour", c.fh}, {"min", c.fm}}}, {"to", {{"hour", c.th}, {"min", c.tm}}}, {"wday", c.days}};
        testing::internal::CaptureStdout();
        cond::RealTimeRange range(rule, span);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(int(range.from.hour), c.from_h) << c.zone;
        EXPECT_EQ(int(range.from.minute), c.from_m) << c.zone;
        EXPECT_EQ(int(range.to.hour), c.to_h) << c.zone;
        EXPECT_EQ(int(range.to.minute), c.to_m) << c.zone;
        EXPECT_EQ(range.wday.to_ulong(), c.wday) << c.zone;
        if (c.converted) {
            EXPECT_NE(out.find("local timezone isn't default Asia/Shanghai"), std::string::npos) << out;
        } else {
            // The weekday set prints its highest bit first: in 0000010 the second digit from the
            // right is bit 1, Monday, the same value as 0x02 in the table. The line breaks are
            // part of the match, so these three lines must follow each other directly.
            EXPECT_NE(out.find("local timezone is default Asia/Shanghai, timespan's wday and time don't need convert.\n"
                               "timezone[Asia/Shanghai], timespan's wday[0000010]\n"
                               "timezone[Asia/Shanghai], timespan's time from:{hour:7 min:0} to:{hour:9 min:0}\n"),
                      std::string::npos)
                << out;
        }
    }
}

// The cloud's window, 08:00 to 09:00 on Monday in UTC+8, names the same instants whatever the
// gateway's zone and whichever zone's clock reads it ("location", or the gateway's own).
TEST(RealTimeRange, CloudWindowOnEveryClock)
{
    const std::vector<std::string> gateways = {"UTC", "Asia/Shanghai", "Asia/Tokyo", "America/Bogota"};
    const std::vector<std::string> locations = {"", "UTC", "Asia/Shanghai", "Asia/Tokyo", "America/Bogota"};
    struct Instant {
        int day, h, m, s;  // Shanghai's civil time on 2026-03-<day> (the 2nd is a Monday)
        bool inside;
    };
    // Both edges of the window to the second, then moments that a wrong shift would let in: 00:30
    // on Monday, which is 16:30 on Sunday in UTC, and 08:30 on the days before and after.
    const std::vector<Instant> instants = {
        {2, 8, 0, 0, true},   {2, 8, 30, 0, true},  {2, 8, 59, 59, true}, {2, 9, 0, 0, false},
        {2, 7, 59, 59, false}, {2, 0, 30, 0, false}, {1, 8, 30, 0, false}, {3, 8, 30, 0, false},
    };
    for (const auto &gateway : gateways) {
        zone_fixture::LocalZone local(gateway);
        for (const auto &location : locations) {
            Rule rule(test_parts::env(), 1ULL);
            json span = {{"from", {{"hour", 8}, {"min", 0}}}, {"to", {{"hour", 9}, {"min", 0}}}, {"wday", {1}}};
            // For the empty entry the key is left out altogether, so the gateway's own zone is
            // used rather than a zone with an empty name.
            if (!location.empty()) span["location"] = location;
            // Both objects are built once at noon and only then is the clock moved, so their
            // answers must come from the clock at the time of the question and not from the time
            // of building.
            set_now("Asia/Shanghai", 2026, 3, 2, 12, 0, 0);
            testing::internal::CaptureStdout();
            cond::RealTimeRange range(rule, span);
            testing::internal::GetCapturedStdout();
            cond::RealTimeRange stored(rule, range.serialize().real_time_range());
            for (const auto &i : instants) {
                // The moment is always set as Shanghai time, whatever zone the window is read in.
                // Monday 08:00 there is Monday 00:00 in UTC and Sunday 19:00 in Bogota, so the
                // window's weekday has to be shifted along with its hours.
                set_now("Asia/Shanghai", 2026, 3, i.day, i.h, i.m, i.s);
                EXPECT_EQ(range.isTimespanFulfilled(), i.inside)
                    << "gateway " << gateway << ", location '" << location << "', 3-" << i.day << " " << i.h << ":"
                    << i.m << ":" << i.s << " in Shanghai";
                EXPECT_EQ(stored.isTimespanFulfilled(), i.inside);
            }
        }
    }
    engine_clock::set_source(nullptr);
}

TEST(RealTimeRange, RefusedInputs)
{
    zone_fixture::LocalZone local("Asia/Shanghai");
    Rule rule(test_parts::env(), 1ULL);
    // A valid window with extreme values: the last minute of a day, the first of the next, and a
    // single number instead of a list for wday.
    json ok = {{"from", {{"hour", 23}, {"min", 59}}}, {"to", {{"hour", 0}, {"min", 0}}}, {"wday", 3}};
    struct Case {
        std::function<void(json &)> edit;
        std::string text;
    };
    // The first row changes nothing and must be accepted, which proves that each refusal below
    // comes from its one edit. Hours end at 23, minutes at 59 and weekdays at 6. The texts quote
    // the offending JSON with its keys in alphabetical order, so from comes before wday.
    std::vector<Case> cases = {
        {[](json &) {}, ""},
        {[](json &s) { s["from"]["hour"] = 24; }, "The 'hour' is out of range:24"},
        {[](json &s) { s["to"]["min"] = 60; }, "The 'min' is out of range:60"},
        {[](json &s) { s["wday"] = {1, 7}; }, "An int in 'wday' is out of range:[1,7]"},
        {[](json &s) { s["wday"] = -1; }, "An int in 'wday' is out of range:-1"},
        {[](json &s) { s["location"] = "Nowhere/Town"; }, "Invalid timezone in 'location':\"Nowhere/Town\""},
        {[](json &s) { s.erase("to"); }, "Missing 'to':{\"from\":{\"hour\":23,\"min\":59},\"wday\":3}"},
    };
    for (auto &c : cases) {
        // Each case edits a fresh copy, so one edit cannot leak into the next.
        json span = ok;
        c.edit(span);
        std::string text;
        testing::internal::CaptureStdout();
        try {
            cond::RealTimeRange range(rule, span);
        } catch (const std::exception &e) {
            text = e.what();
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(text, c.text);
    }
}

TEST(DeviceProp, EvaluatesTheCachedValueWhileActive)
{
    Rule rule(test_parts::env(), 8ULL);
    testing::internal::CaptureStdout();
    cond::DeviceProp c(rule, json{{"key", "prop.vnd.th.m1.temperature"}, {"did", "3301"}, {"value", {{"min", 20}}}});
    cond::DeviceProp any(rule, json{{"key", "prop.vnd.th.m1.temperature"}, {"did", "3301"}, {"value", ""}});
    testing::internal::GetCapturedStdout();
    // Returns 0 or 1 for the answer, or -1 if none came. The promise is held in p until pass() has
    // run, and the callback writes to a local, so both have to stay in scope until then.
    auto answer = [](cond::Condition &cond) {
        int r = -1;
        auto p = cond.eval();
        p->addAcceptCb([&](const bool &v) { r = v; });
        pass();
        return r;
    };
    testing::internal::CaptureStdout();
    // An inactive condition answers false instead of staying pending, and logs why.
    EXPECT_EQ(answer(c), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error DeviceProp-prop.vnd.th.m1.temperature: still deactivated."), std::string::npos);
    c.activate();
    any.activate();
    // An empty expectation matches even before the device has reported a value, whereas the lower
    // limit of c needs a number and fails just below.
    EXPECT_EQ(answer(any), 1);
    // Active, the cached value decides: none yet (the device has not answered), too low, enough.
    testing::internal::CaptureStdout();
    const int none = answer(c);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(none, 0);
    EXPECT_NE(out.find("property value is not a number: "), std::string::npos) << out;
    c.property->set_value("19");
    testing::internal::CaptureStdout();
    // Results are stored and checked after the capture ends, because googletest prints failures to
    // standard output and a failure inside the capture would be swallowed.
    const int low = answer(c);
    c.property->set_value("21");
    const int enough = answer(c);
    // Goes through the property of the other condition, which replaces the 21 for c as well. Here
    // it does no harm, since c has already given its answer.
    any.property->set_value("anything");  // the same device property: one object for both
    const int anything = answer(any);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(low, 0);
    EXPECT_EQ(enough, 1);
    EXPECT_EQ(anything, 1);
    c.deactivate();
    any.deactivate();
    testing::internal::CaptureStdout();
    // False although both conditions were answering a moment ago: deactivation alone switches the
    // condition off, whatever value is cached.
    EXPECT_EQ(answer(c), 0);
    testing::internal::GetCapturedStdout();
    // The stored form carries its own tag and touches no token.
    cond::DeviceProp stored(rule, c.serialize().device_prop());
    EXPECT_EQ(stored.logger.tag(), "condition::DeviceProp: ");
    EXPECT_TRUE(stored.is_subdev);
}

}  // namespace
