// Compiling the cloud's rule JSON: trigger errors, the missing action list, how the condition is
// put together, the key rewrites, timers moved from UTC+8 to the local zone, the timer-scene
// switches, and serialize → parse → rebuild giving the same stored bytes.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "evaluator/crontab.h"
#include "evaluator/errors.h"
#include "rule_parts_fixture.h"
#include "zone_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;

// Smallest rule these tests start from: one user trigger and one action of type 65535, with
// neither "timespan" nor "launch", so its condition compiles to a plain True. Each call parses a
// fresh value, so edits made for one row cannot leak into the next.
json base_rule()
{
    return json::parse(R"({"us_id": 1001, "timestamp": 1700000000,
        "trigger": [{"src": "user", "key": "k1"}],
        "action_list": [{"id": 1, "type": 65535, "payload": {"value": 7}}]})");
}

// Turns the outcome of a compile into a string, so a table row can compare it with one expected
// text. A rule that unexpectedly compiles yields "compiled", which then shows up in the mismatch.
// Only std::exception is caught; a thrown int, as in TimerSceneSwitches, would pass straight
// through.
std::string compile_error(json rule)
{
    try {
        Rule::compileJson(test_parts::env(), rule);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "compiled";
}

// Breaks one thing per row in an otherwise valid rule and compares the whole message, including
// the JSON fragment at its end. The fragment is the innermost object at fault: the trigger, the
// action, the payload or the condition, not the whole rule.
TEST(RuleCompile, ErrorTexts)
{
    zone_fixture::LocalZone zone("Asia/Shanghai");
    struct Case {
        const char *name;
        std::function<void(json &)> edit;
        // The JSON in the expected text lists members in alphabetical order, whatever order the
        // edit used: a trigger built as src, did, key is printed as did, key, src.
        std::string text;
    };
    // The near misses fix how strict the matching is. "User" and "device " fail because "src" is
    // compared exactly, with no case folding or trimming. "events.a.b.c" fails because the dot
    // belongs to the prefix: its sixth character is "s" where "event." needs ".".
    std::vector<Case> cases = {
        {"trigger object", [](json &r) { r["trigger"] = {{"src", "user"}}; }, "Invalid 'trigger':{\"src\":\"user\"}"},
        {"trigger empty", [](json &r) { r["trigger"] = json::array(); }, "Invalid 'trigger':[]"},
        {"trigger missing", [](json &r) { r.erase("trigger"); }, "Invalid 'trigger':null"},
        {"user without key", [](json &r) { r["trigger"][0].erase("key"); }, "Missing 'key':{\"src\":\"user\"}"},
        {"src with a capital", [](json &r) { r["trigger"][0]["src"] = "User"; }, "EventBase: unsupported 'src':\"User\""},
        {"src with a blank", [](json &r) { r["trigger"][0]["src"] = "device "; },
         "EventBase: unsupported 'src':\"device \""},
        {"device without did",
         [](json &r) { r["trigger"][0] = {{"src", "device"}, {"key", "event.a.b.c.x"}, {"value", ""}}; },
         "Missing 'did':{\"key\":\"event.a.b.c.x\",\"src\":\"device\",\"value\":\"\"}"},
        {"device tokens are masked",
         [](json &r) {
             // Both token members must print as "***" while the other members stay readable, since
             // the message echoes the trigger and would otherwise carry the tokens with it. The
             // missing "did" is just the way to provoke a message.
             r["trigger"][0] = {{"src", "device"}, {"key", "x"}, {"value", ""}, {"token", "00112233445566778899aabbccddeeff"},
                                {"parent_token", "ffeeddccbbaa99887766554433221100"}};
         },
         "Missing 'did':{\"key\":\"x\",\"parent_token\":\"***\",\"src\":\"device\",\"token\":\"***\",\"value\":\"\"}"},
        {"device without key", [](json &r) { r["trigger"][0] = {{"src", "device"}, {"did", "1"}, {"value", ""}}; },
         "Missing 'key':{\"did\":\"1\",\"src\":\"device\",\"value\":\"\"}"},
        {"device without value", [](json &r) { r["trigger"][0] = {{"src", "device"}, {"did", "1"}, {"key", "prop.a.b.c.x"}}; },
         "Missing 'value':{\"did\":\"1\",\"key\":\"prop.a.b.c.x\",\"src\":\"device\"}"},
        {"key of another kind",
         [](json &r) { r["trigger"][0] = {{"src", "device"}, {"did", "1"}, {"key", "events.a.b.c"}, {"value", ""}}; },
         "The 'key' does not start with 'event.' or 'prop.':{\"did\":\"1\",\"key\":\"events.a.b.c\",\"src\":\"device\","
         "\"value\":\"\"}"},
        {"empty key", [](json &r) { r["trigger"][0] = {{"src", "device"}, {"did", "1"}, {"key", ""}, {"value", ""}}; },
         "The 'key' does not start with 'event.' or 'prop.':{\"did\":\"1\",\"key\":\"\",\"src\":\"device\",\"value\":\"\"}"},
        {"crontab without key", [](json &r) { r["trigger"][0] = {{"src", "timer"}}; }, "Missing 'key':{\"src\":\"timer\"}"},
        {"action of another type", [](json &r) { r["action_list"][0]["type"] = 3; },
         "Unsupported action:{\"id\":1,\"payload\":{\"value\":7},\"type\":3}"},
        {"signal without value", [](json &r) { r["action_list"][0]["payload"] = json::object(); }, "Missing 'value':{}"},
        {"condition without express or value", [](json &r) { r["launch"] = {{"x", 1}}; },
         "Neither 'express' or 'src' is not found in condition:{\"x\":1}"},
    };
    for (auto &c : cases) {
        json rule = base_rule();
        c.edit(rule);
        EXPECT_EQ(compile_error(rule), c.text) << c.name;
    }
    // "timespan" and "launch" are compiled before the triggers are looked at.
    json rule = base_rule();
    // Two faults are planted at once, so the message reveals which part was compiled first. Had
    // the triggers come first, the text would begin with "Invalid 'trigger'" and rfind, which may
    // match only at position 0 here, would return npos instead of 0.
    rule["trigger"] = json::object();
    rule["launch"] = {{"x", 1}};
    EXPECT_EQ(compile_error(rule).rfind("Neither", 0), 0u);
}

// The two error types build their text differently: invalid_json appends a colon and the dumped
// value, so a null gives "m:null", while invalid_serialize passes its text on unchanged. The
// expected texts in the other tests rest on this.
TEST(RuleCompile, ErrorTypesKeepTheirTexts)
{
    EXPECT_STREQ(evaluator::invalid_json(json(), "m").what(), "m:null");
    EXPECT_STREQ(evaluator::invalid_serialize("only this").what(), "only this");
}

// Checks the shape of the compiled condition. Absent or empty parts add nothing, a single part
// becomes the root itself, and two or more are wrapped in an And whose order is timespan, launch,
// then the triggers' sub-properties, regardless of which triggers come first in the list.
TEST(RuleCompile, ConditionIsTrueOneMemberOrAnAndInOrder)
{
    zone_fixture::LocalZone zone("Asia/Shanghai");
    rule_parts::noOfflineLog();
    json timespan = {{"from", {{"hour", 8}, {"min", 0}}}, {"to", {{"hour", 18}, {"min", 0}}}, {"wday", {1, 2}}};
    json launch = {{"express", -2}, {"attr", {1}}};
    // A trigger that carries a condition of its own inside "value". However many sub-properties it
    // has, it adds one member to the root: here two of them under express 1 appear as a single Or.
    json sub_trigger = {{"src", "device"}, {"did", "77"}, {"key", "prop.v.m.x.power"},
                        {"value", {{"sub_props", {{"express", 1}, {"attr", {{{"key", "prop.v.m.x.a"}, {"value", 1}},
                                                                            {{"key", "prop.v.m.x.b"}, {"value", 2}}}}}}}}};
    struct Case {
        const char *name;
        std::function<void(json &)> edit;
        // Nested members are not listed, so the sub-properties inside the Or of the last row do
        // not appear.
        std::vector<std::string> tree;  // condition types, root first, then the root's children
    };
    std::vector<Case> cases = {
        {"nothing", [](json &) {}, {"True"}},
        {"timespan only", [&](json &r) { r["timespan"] = timespan; }, {"RealTimeRange"}},
        {"empty timespan", [&](json &r) { r["timespan"] = json::object(); }, {"True"}},
        {"launch only", [&](json &r) { r["launch"] = launch; }, {"False"}},
        {"both", [&](json &r) {
             r["timespan"] = timespan;
             r["launch"] = launch;
         },
         {"And", "RealTimeRange", "False"}},
        {"all three", [&](json &r) {
             r["timespan"] = timespan;
             r["launch"] = launch;
             r["trigger"].push_back(sub_trigger);
         },
         {"And", "RealTimeRange", "False", "Or"}},
    };
    for (auto &c : cases) {
        json r = base_rule();
        c.edit(r);
        // Compiling may print, and that output is of no interest here. GoogleTest allows one
        // stdout capture at a time, so each must be closed before the next row opens another.
        testing::internal::CaptureStdout();
        auto rule = Rule::compileJson(test_parts::env(), r);
        testing::internal::GetCapturedStdout();
        std::vector<std::string> tree = {rule->condition()->conditionType()};
        // The cast gives null for a leaf such as True or RealTimeRange, so the tree then keeps
        // just its root entry. For an And, the direct children are appended in their stored order.
        if (auto *comb = dynamic_cast<evaluator::condition::Combinator *>(rule->condition()))
            for (auto &child : comb->children()) tree.push_back(child->conditionType());
        EXPECT_EQ(tree, c.tree) << c.name;
    }
}

// Sub-properties arrive without a "did" and must receive the one of the trigger that holds them.
// Two triggers with different dids are used because with one alone, a did taken from the wrong
// trigger would go unnoticed.
TEST(RuleCompile, SubPropertiesTakeTheirTriggersDid)
{
    zone_fixture::LocalZone zone("Asia/Shanghai");
    json r = base_rule();
    auto trigger = [](const char *did) {
        return json{{"src", "device"}, {"did", did}, {"key", "prop.v.m.x.power"},
                    {"value", {{"sub_props", {{"express", 0}, {"attr", {{{"key", "prop.v.m.x.a"}, {"value", 1}}}}}}}}};
    };
    r["trigger"] = {trigger("11"), trigger("22")};
    // Unlike a missing "trigger", a missing "action_list" is accepted and gives a rule with no
    // actions.
    r.erase("action_list");
    testing::internal::CaptureStdout();
    auto rule = Rule::compileJson(test_parts::env(), r);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("complement did"), std::string::npos);
    EXPECT_TRUE(rule->actions().empty());
    // With no timespan or launch, the Or that joins the two triggers' conditions is the root
    // itself and needs no And around it. Either trigger's sub-properties are enough.
    auto *alternatives = dynamic_cast<evaluator::condition::Or *>(rule->condition());
    ASSERT_NE(alternatives, nullptr);
    ASSERT_EQ(alternatives->children().size(), 2u);
    // Casting to a reference throws std::bad_cast if a child is of another type, so this also
    // proves that a "sub_props" with one entry compiles to the bare DeviceProp, without a
    // combinator around it.
    auto did_of = [](const evaluator::condition::Condition &c) {
        return dynamic_cast<const evaluator::condition::DeviceProp &>(c).did;
    };
    EXPECT_EQ(did_of(*alternatives->children()[0]), "11");
    EXPECT_EQ(did_of(*alternatives->children()[1]), "22");
    // The trigger itself was compiled with an empty comparison.
    ASSERT_FALSE(rule->events().empty());
    auto *prop = dynamic_cast<evaluator::event::DevicePropertyChange *>(rule->events()[0].get());
    ASSERT_NE(prop, nullptr);
    // The "value" of such a trigger holds a condition rather than something to compare with, so
    // the event must fire on the property change alone and leave the sub-properties to the
    // condition.
    EXPECT_EQ(prop->expr.compareExpr().expr_case(), evaluator::protobuf::CompareExpr::EXPR_NOT_SET);
}

// Certain event keys are turned into property keys, sometimes with a new value. The function edits
// the JSON in place, so both the key and the value have to be checked afterwards, also for rows
// where nothing may change.
TEST(RuleCompile, EventKeyRewrites)
{
    struct Case {
        json before_value;
        const char *before_key;
        const char *after_key;
        json after_value;
    };
    // For no_motion the duration moves from the value into the key: 120 gives the suffix _120 and
    // the value 1, whereas 45 gives no suffix. For no_close it stays in the value, with 60 filled
    // in when the value is empty. "open" and "close" become values of "status" only as whole
    // names, so "xclose" merely changes its prefix. The lock's "opened" and the key of another
    // vendor stay events.
    std::vector<Case> cases = {
        {120, "event.velk.sensor_motion.m1.no_motion", "prop.velk.sensor_motion.m1.no_motion_120", 1},
        {45, "event.velk.sensor_motion.m1.no_motion", "prop.velk.sensor_motion.m1.no_motion", 1},
        {1800, "event.velk.sensor_motion.m1.no_motion", "prop.velk.sensor_motion.m1.no_motion_1800", 1},
        {"", "event.velk.sensor_magnet.s3.open", "prop.velk.sensor_magnet.s3.status", "open"},
        {"", "event.velk.sensor_magnet.s3.close", "prop.velk.sensor_magnet.s3.status", "close"},
        {"", "event.velk.sensor_magnet.s3.xclose", "prop.velk.sensor_magnet.s3.xclose", ""},
        {"", "event.velk.sensor_magnet.s3.no_close", "prop.velk.sensor_magnet.s3.no_close", 60},
        {30, "event.velk.sensor_magnet.s3.no_close", "prop.velk.sensor_magnet.s3.no_close", 30},
        {"", "event.velk.lock.wzk1.reverse_locked", "prop.velk.lock.wzk1.reverse_locked", ""},
        {"", "event.velk.lock.wzk1.opened", "event.velk.lock.wzk1.opened", ""},
        {"", "event.vnd.other.m.open", "event.vnd.other.m.open", ""},
    };
    for (auto &c : cases) {
        for (int family = 0; family < 2; ++family) {  // triggers and conditions rewrite alike
            // Built anew for each pass, because the first call has already rewritten its copy and
            // the second must see the original key.
            json j = {{"key", c.before_key}, {"value", c.before_value}};
            if (family == 0)
                evaluator::event::Event::specical_case_event_to_prop(j);
            else
                evaluator::condition::Condition::specical_case_event_to_prop(j);
            EXPECT_EQ(j["key"], c.after_key) << c.before_key;
            EXPECT_EQ(j["value"], c.after_value) << c.before_key;
        }
    }
}

// One crontab line, read as UTC+8, and the time expected after moving it to the zone. In the days
// string position 0 is Saturday and position 6 is Sunday, so Monday alone is "0000010". The last
// field tells whether a conversion message must be printed.
struct TimerCase {
    const char *zone;
    const char *crontab;
    unsigned hour, minute;
    const char *days;  // Saturday first
    bool converted;
};

TEST(RuleCompile, TimersMoveFromUtcPlus8ToTheLocalZone)
{
    std::vector<TimerCase> cases = {
        {"UTC", "30 7 * * 1", 23, 30, "0000001", true},        // Monday 07:30 +8 is Sunday 23:30
        {"Asia/Tokyo", "0 20 * * 1,5", 21, 0, "0100010", true},  // no day change
        {"Asia/Tokyo", "0 23 * * 1", 0, 0, "0000100", true},     // Monday 23:00 +8 is Tuesday midnight
        {"Asia/Shanghai", "30 7 * * 1", 7, 30, "0000010", false},
        {"America/Sao_Paulo", "0 2 * * 0", 15, 0, "1000000", true},  // -3: Sunday 02:00 is Saturday 15:00
        {"Pacific/Kiritimati", "0 23 * * 6", 5, 0, "0000001", true},  // +14: Saturday 23:00 is Sunday 05:00
    };
    for (auto &c : cases) {
        // Declared inside the loop and before the compile, since the expected hour, minute and
        // days depend on the local zone in force while the rule is compiled.
        zone_fixture::LocalZone zone(c.zone);
        json r = base_rule();
        // The outer braces make a one-element array around the timer object, as "trigger" must be
        // a list.
        r["trigger"] = {{{"src", "timer"}, {"key", c.crontab}, {"location", "Asia/Shanghai"}}};
        testing::internal::CaptureStdout();
        auto rule = Rule::compileJson(test_parts::env(), r);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(rule->events().empty()) << c.crontab;
        auto *timer = dynamic_cast<evaluator::event::RealTime *>(rule->events()[0].get());
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->first_hour, c.hour) << c.zone;
        EXPECT_EQ(timer->first_minute, c.minute) << c.zone;
        EXPECT_EQ(timer->day_set_to_string(), c.days) << c.zone;
        // Checks both directions: the message has to appear when the time was moved, and must be
        // absent for Asia/Shanghai, where the offsets are equal and the timer stays as written.
        EXPECT_EQ(out.find("Beijing timezone, timer's time") != std::string::npos, c.converted) << c.zone << out;
    }
}

// A timer scene has one main switch and a separate switch for each of its on and off timers. The
// scene here has the main and off switches set and the on switch cleared, so compiling the on
// timer is refused, while each off row spoils one switch.
TEST(RuleCompile, TimerSceneSwitches)
{
    zone_fixture::LocalZone zone("Asia/Shanghai");
    json scene = json::parse(R"({"us_id": 500, "timestamp": 1, "enable_timer": 1, "enable_timer_on": 0,
        "enable_timer_off": 1, "on_time": "0 8 * * *", "off_time": "0 9 * * *", "authedDid": "9",
        "on_method": "on", "off_method": "off", "on_param": [], "off_param": []})");
    json on = scene;
    try {
        Rule::compileJsonTimerOn(test_parts::env(), on);
        FAIL();
    } catch (int code) {
        EXPECT_EQ(code, -2);
    }
    struct Case {
        const char *member;
        json value;
        std::string text;
    };
    // Null, objects and arrays are refused as "Invalid", while a string or number that is not 1
    // gets the "not 1" text. The value is printed as JSON, which keeps the string "0" apart from
    // the number 0 by its quotes.
    std::vector<Case> cases = {
        {"enable_timer", nullptr, "Invalid 'enable_timer':null"},
        {"enable_timer", json::object(), "Invalid 'enable_timer':{}"},
        {"enable_timer", "0", "'enable_timer' not 1:\"0\""},
        {"enable_timer", 0, "'enable_timer' not 1:0"},
        {"enable_timer_off", json::array(), "Invalid 'enable_timer_off':[]"},
    };
    for (auto &c : cases) {
        json s = scene;
        s[c.member] = c.value;
        try {
            Rule::compileJsonTimerOff(test_parts::env(), s);
            ADD_FAILURE() << c.member;
        } catch (const evaluator::invalid_json &e) {
            // what() returns a C string, but the other side is a std::string, so the contents are
            // compared and not the pointers.
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

// Takes a rule through JSON, stored bytes, message and rebuilt rule, then serializes it again.
// Equal bytes at both ends mean that nothing serialize() writes is lost or altered by a reload.
TEST(RuleCompile, SerializeParseRebuildGivesTheSameRule)
{
    zone_fixture::LocalZone zone("Europe/London");
    // Values are picked to strain the round trip: the id is the largest unsigned 64-bit number,
    // which a signed or floating-point step would damage, and the timestamp and one signal value
    // are negative. Comparisons cover a range with mixed integer and fraction, a boolean, a string
    // and a one-sided range.
    json r = json::parse(R"({"us_id": 18446744073709551615, "timestamp": -5, "src": "app",
        "timespan": {"from": {"hour": 22, "min": 0}, "to": {"hour": 6, "min": 30}, "wday": [1, 3],
                     "location": "Asia/Tokyo"},
        "launch": {"express": 1, "attr": [
            {"key": "prop.vnd.plug.m2.2.1", "did": "100", "value": {"min": 1, "max": 2.5}},
            {"key": "prop.vnd.plug.m2.power", "did": "100", "value": true, "parent_did": "5", "parent_token": ""}]},
        "trigger": [
            {"src": "user", "key": "k1"},
            {"src": "device", "did": "7", "key": "event.vnd.switch.m2.click", "value": "on"},
            {"src": "device", "did": "8", "key": "prop.vnd.th.m1.temperature", "value": {"max": 30}},
            {"src": "timer", "key": "5,10 8-9 1,15 6 1-5", "location": "America/New_York"}],
        "action_list": [{"id": 3, "type": 65535, "payload": {"value": -4}},
                        {"id": -1, "type": 65535, "payload": {"value": 2}}]})");
    testing::internal::CaptureStdout();
    auto rule = Rule::compileJson(test_parts::env(), r);
    testing::internal::GetCapturedStdout();
    std::string stored = rule->serialize().SerializeAsString();

    evaluator::protobuf::Rule message;
    ASSERT_TRUE(message.ParseFromString(stored));
    EXPECT_EQ(message.id(), 18446744073709551615ULL);
    EXPECT_EQ(message.triggers_size(), 4);
    // The timer keeps the zone named in its "location", although the local zone is Europe/London.
    // Without it the stored hours could not be interpreted after a reload.
    EXPECT_EQ(message.triggers(3).realtime().timezone(), "America/New_York");
    testing::internal::CaptureStdout();
    Rule rebuilt(test_parts::env(), message);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");  // a stored rule is rebuilt without printing
    EXPECT_EQ(rebuilt.serialize().SerializeAsString(), stored);
    EXPECT_EQ(rebuilt.src(), "app");
    EXPECT_EQ(rebuilt.timestamp(), -5);
}

// Feeds out-of-range values straight into the message, bypassing the JSON compiler, and checks
// that loading reduces them to valid ones before they are stored again.
TEST(RuleCompile, StoredFlagsAndMasksAreNormalised)
{
    evaluator::protobuf::Rule m;
    m.set_id(9);
    auto *ev = m.add_triggers()->mutable_device_event();
    ev->set_did("1");
    ev->set_event("event.a.b.c.x");
    ev->set_is_subdev(2);
    auto *rt = m.add_triggers()->mutable_realtime();
    rt->set_timezone("UTC");
    // Only the low 24 bits stand for hours, so 0xFF000001 shrinks to 1. Months start at bit 1, so
    // 0x3 loses bit 0 and becomes 2. Days use seven bits, so 255 becomes 127.
    rt->set_hour_bits(0xFF000001u);
    rt->set_month_bits(0x3);
    rt->set_day_bits(255);
    auto *prop = m.mutable_condition()->mutable_device_prop();
    prop->set_did("1");
    prop->set_prop("prop.a.b.c.y");
    prop->set_is_subdev(2);
    auto back = Rule(test_parts::env(), m).serialize();
    EXPECT_EQ(back.triggers(0).device_event().is_subdev(), 1u);
    EXPECT_EQ(back.triggers(1).realtime().hour_bits(), 1u);
    EXPECT_EQ(back.triggers(1).realtime().month_bits(), 2);
    EXPECT_EQ(back.triggers(1).realtime().day_bits(), 127);
    EXPECT_EQ(back.condition().device_prop().is_subdev(), 1u);
}

// Messages that parse as protobuf but do not describe a usable rule must be refused with
// invalid_serialize while the Rule is being constructed.
TEST(RuleCompile, StoredRefusals)
{
    struct Case {
        const char *name;
        std::function<void(evaluator::protobuf::Rule &)> edit;
        std::string text;
    };
    // Calling a mutable_ accessor is enough to select a kind, so the delay row has a kind but no
    // inner action, and gets the same text as an action with none. A missing condition and one
    // without a kind also share a text, because an unset message reads as its default, whose kind
    // is 0.
    std::vector<Case> cases = {
        {"event without kind", [](evaluator::protobuf::Rule &m) { m.add_triggers(); }, "Unsupported event."},
        {"action without kind", [](evaluator::protobuf::Rule &m) { m.add_actions(); }, "Unsupported action"},
        {"delay without then", [](evaluator::protobuf::Rule &m) { m.add_actions()->mutable_delay(); },
         "Unsupported action"},
        {"no condition at all", [](evaluator::protobuf::Rule &m) { m.clear_condition(); },
         "Unexpected condition type(0) in protobuf message"},
        {"zone that does not load",
         [](evaluator::protobuf::Rule &m) { m.add_triggers()->mutable_realtime()->set_timezone("Mars/Base"); },
         "Unrecognized TimeZone: Mars/Base"},
        {"range zone that does not load",
         [](evaluator::protobuf::Rule &m) { m.mutable_condition()->mutable_real_time_range()->set_timezone("No/Where"); },
         "Invalid timezone."},
        {"condition without kind", [](evaluator::protobuf::Rule &m) { m.mutable_condition()->clear_c(); },
         "Unexpected condition type(0) in protobuf message"},
    };
    for (auto &c : cases) {
        evaluator::protobuf::Rule m;
        // Every row starts from a valid True condition; otherwise the missing condition could
        // raise its own error in rows about triggers or actions. The range row replaces it, since
        // selecting another member of a oneof clears the previous one.
        m.mutable_condition()->mutable_c_true();
        c.edit(m);
        testing::internal::CaptureStderr();
        try {
            Rule r(test_parts::env(), m);
            ADD_FAILURE() << c.name;
        } catch (const evaluator::invalid_serialize &e) {
            EXPECT_EQ(e.what(), c.text) << c.name;
        }
        // Placed after the try block so the capture is closed both when the constructor throws the
        // expected error and when it wrongly succeeds.
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
