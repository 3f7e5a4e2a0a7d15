// Device triggers: the key grammar, edge-only and level firing, the entry counted again after
// the rule's time span comes back, lock-event padding, and the broker registrations made on
// activation and withdrawn on deactivation, for the triggers and for the device property condition.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "clock.h"
#include "device/manager.h"
#include "evaluator/conditions.h"
#include "evaluator/device_key.h"
#include "evaluator/errors.h"
#include "evaluator/lan_services.h"
#include "rule_parts_fixture.h"
#include "zone_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;
namespace key = evaluator::device_key;
using evaluator::event::DeviceEvent;
using evaluator::event::DevicePropertyChange;

// Each row gives a key, its event id, and the model and method cut from it. Two numbers pack as
// (first << 16) | second, so 2.1 gives 0x20001. A single number takes 34057 as the upper half. A
// part that is not purely numeric, such as 7x or 2.x, makes the whole tail a name. A third number
// is left out of the id but kept in the method, as 2.1.9 shows. The upper half holds 16 bits, so
// 65537 wraps to 1.
TEST(DeviceKey, Grammar)
{
    // Named ids are looked up at run time, so the expected values come from the same call instead
    // of being written as constants. The rows then check which text becomes the name: "2.x" whole,
    // not just "x".
    uint32_t interned_7x = device::EventId::named("7x").value();
    uint32_t interned_2x = device::EventId::named("2.x").value();
    struct Case {
        const char *key;
        uint32_t id;
        const char *model;
        const char *method;
    } cases[] = {
        {"event.vnd.switch.m2.2.1", (2u << 16) | 1, "vnd.switch.m2", "event.2.1"},
        {"event.vnd.switch.m2.7", (34057u << 16) | 7, "vnd.switch.m2", "event.7"},
        {"event.vnd.switch.m2.7x", interned_7x, "vnd.switch.m2", "event.7x"},
        {"event.vnd.switch.m2.2.x", interned_2x, "vnd.switch.m2", "event.2.x"},
        {"event.vnd.switch.m2.2.1.9", (2u << 16) | 1, "vnd.switch.m2", "event.2.1.9"},
        {"event.vnd.switch.m2.65537.3", (1u << 16) | 3, "vnd.switch.m2", "event.65537.3"},
        {"event.vnd.switch.m2.click", device::EventId::named("click").value(), "vnd.switch.m2", "event.click"},
    };
    // The id and the model/method split are checked on the same key because they can differ. For
    // 65537.3 the id is built from 1 and 3, while the method text still reads event.65537.3.
    for (auto &c : cases) {
        EXPECT_EQ(key::translateEvent(c.key).value(), c.id) << c.key;
        std::string model, method;
        key::get_model_method(c.key, model, method);
        EXPECT_EQ(model, c.model);
        EXPECT_EQ(method, c.method);
    }
    // Properties follow the same split by shape: two numbers make a Spec id, a lone number makes a
    // BleObject one.
    EXPECT_EQ(key::translateProperty("prop.vnd.plug.m2.2.1").kind, device::PropertyId::Spec);
    EXPECT_EQ(key::translateProperty("prop.vnd.plug.m2.4104").kind, device::PropertyId::BleObject);
    // Not a key of the grammar: the whole key is the name.
    EXPECT_EQ(key::translateProperty("prop.a.b").value(), device::PropertyId::named("prop.a.b").value());
    std::string model, method;
    // The exception is caught by hand because its text is checked too, and FAIL covers the case
    // where nothing is thrown. A key with too few parts is accepted by translateProperty as a
    // plain name, but get_model_method refuses it.
    try {
        key::get_model_method("prop.a.b", model, method);
        FAIL();
    } catch (const evaluator::invalid_json &e) {
        // The message is compared character by character, so its spelling is part of what the test
        // fixes.
        EXPECT_STREQ(e.what(), "Incompleted model in key:\"prop.a.b\"");
    }
    // Long names are cut at 63 characters.
    std::string long_name(80, 'n');
    EXPECT_EQ(key::parse("prop.a.b.c." + long_name, "prop.").name, long_name.substr(0, 63));
}

// A LanServices that writes each call down as one line of text, so a test can compare which calls
// were made, their arguments and their order in a single vector comparison. Tests clear calls
// between phases so that each comparison covers one phase only.
struct Recorder : evaluator::LanServices {
    std::vector<std::string> calls;
    // Answer of the two device registrations only. The rule registrations, withdrawals and token
    // updates return true whatever this is set to, so setting it to false plays a broker that
    // refuses the device itself.
    bool accept = true;
    bool register_did_method_model(const std::string &d, const std::string &m, const std::string &model) override
    {
        calls.push_back("model " + d + " " + m + " " + model);
        return accept;
    }
    bool register_did_method_by_parent(const std::string &d, const std::string &m, const std::string &p) override
    {
        calls.push_back("parent " + d + " " + m + " " + p);
        return accept;
    }
    bool register_did_method_rule(const std::string &d, const std::string &m, uint64_t id) override
    {
        calls.push_back("rule " + d + " " + m + " " + std::to_string(id));
        return true;
    }
    bool register_did_method_rule_by_parent(const std::string &d, const std::string &m, uint64_t id,
                                            const std::string &p) override
    {
        calls.push_back("rule-parent " + d + " " + m + " " + std::to_string(id) + " " + p);
        return true;
    }
    bool unregister_did_method(const std::string &d, const std::string &m) override
    {
        calls.push_back("unregister " + d + " " + m);
        return true;
    }
    bool unregister_did_method_by_parent(const std::string &d, const std::string &m, const std::string &p) override
    {
        calls.push_back("unregister-parent " + d + " " + m + " " + p);
        return true;
    }
    bool updateToken(const json &o, const std::string &d) override
    {
        calls.push_back("token " + d + " " + o.value("token", std::string()));
        return true;
    }
};

// Puts a Recorder in the shared environment for the length of a test. Declare it before the rule
// and the triggers: locals are destroyed in reverse order, so the Recorder is then still in place
// while they are torn down.
struct Installed {
    Recorder lan;
    Installed() { test_parts::env().lan = &lan; }
    // The environment is shared between tests and holds a plain pointer, so it has to stop
    // pointing at this Recorder before the Recorder goes. It is set to noLan(), not to whatever
    // was there before, so two of these cannot be nested.
    ~Installed() { test_parts::env().lan = &test_parts::noLan(); }
};

// Runs fn with standard output captured and returns what was printed. This both keeps engine log
// lines out of the test output and lets tests search them. GoogleTest allows one capture at a
// time, so fn must not call quiet itself.
std::string quiet(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

TEST(DeviceTriggers, BrokerRegistrationsOnActivationAndWithdrawal)
{
    Installed installed;
    Rule rule(test_parts::env(), 77ULL);
    // Four shapes of trigger: a device reached directly, a child reached through its parent, a
    // lock event, and a key too short to hold a model. They are declared outside the lambda so
    // that they outlive the captured construction.
    std::unique_ptr<DeviceEvent> own, child, lock, bad;
    quiet([&] {
        own = std::make_unique<DeviceEvent>(rule, json{{"did", "3301"}, {"key", "event.vnd.switch.m2.click"}, {"value", ""},
                                                        {"token", "00112233445566778899aabbccddeeff"}});
        child = std::make_unique<DeviceEvent>(rule, json{{"did", "velk.1"}, {"key", "event.vnd.switch.m2.2.1"}, {"value", ""},
                                                          {"parent_did", "3302"}, {"parent_token", "ffeeddccbbaa99887766554433221100"}});
        lock = std::make_unique<DeviceEvent>(rule, json{{"did", "3303"}, {"key", "event.velk.lock.wzk1.unlock"}, {"value", "12"},
                                                         {"parent_did", "9"}, {"parent_token", "aa"}, {"token", "bb"}});
        // Building a trigger on an incomplete key does not throw. The complaint shows up as a
        // warning in the output captured around activate, and no registration is made for it.
        bad = std::make_unique<DeviceEvent>(rule, json{{"did", "3304"}, {"key", "event.a.b"}, {"value", ""}});
    });
    EXPECT_FALSE(own->is_subdev);
    EXPECT_TRUE(child->is_subdev);
    EXPECT_TRUE(lock->is_subdev);
    // The lock counts as a sub-device yet keeps no parent, although the JSON names one.
    EXPECT_TRUE(lock->parent_did.empty());
    // Tokens are handed over at construction, before any activation. The child's goes under its
    // parent's did, 3302. Neither of the lock's two tokens is passed on, which the exact
    // comparison of the vector confirms.
    EXPECT_EQ(installed.lan.calls, (std::vector<std::string>{"token 3301 00112233445566778899aabbccddeeff",
                                                             "token 3302 ffeeddccbbaa99887766554433221100"}));
    installed.lan.calls.clear();
    std::string out = quiet([&] {
        own->activate();
        own->activate();  // once per inactive period
        child->activate();
        lock->activate();
        bad->activate();
    });
    // Each activation makes two calls in a fixed order, first the device and then the rule with
    // its id 77. The child uses the by-parent pair. The lock, having no parent_did, goes through
    // the model route under its own did 3303. The second activation of own adds nothing.
    EXPECT_EQ(installed.lan.calls,
              (std::vector<std::string>{"model 3301 event.click vnd.switch.m2", "rule 3301 event.click 77",
                                        "parent velk.1 event.2.1 3302", "rule-parent velk.1 event.2.1 77 3302",
                                        "model 3303 event.unlock velk.lock.wzk1", "rule 3303 event.unlock 77"}));
    EXPECT_NE(out.find("debug DeviceEvent-event.vnd.switch.m2.click: pubsub did-method[3301-event.click]"),
              std::string::npos);
    EXPECT_NE(out.find("warn DeviceEvent-event.a.b: Incompleted model in key:\"event.a.b\""), std::string::npos);
    // The two identifiers differ in the model: did-method leaves it out, did-key keeps the full
    // key.
    EXPECT_EQ(own->get_did_method(), "3301-event.click");
    EXPECT_EQ(own->get_did_key(), "3301-event.vnd.switch.m2.click");
    installed.lan.calls.clear();
    quiet([&] {
        own->deactivate();
        own->deactivate();  // unregisters on every call
        child->deactivate();
    });
    // Withdrawal is one call per deactivate, with no separate call for the rule. Unlike activation
    // it is not guarded against repeats, so own appears twice.
    EXPECT_EQ(installed.lan.calls,
              (std::vector<std::string>{"unregister 3301 event.click", "unregister 3301 event.click",
                                        "unregister-parent velk.1 event.2.1 3302"}));
    // A broker that does not take the device: no rule registration.
    installed.lan.calls.clear();
    installed.lan.accept = false;
    // own was deactivated above, which is what lets this activation reach the broker again. The
    // refusal of the model call ends the sequence, so the rule call must not follow.
    quiet([&] { own->activate(); });
    EXPECT_EQ(installed.lan.calls, (std::vector<std::string>{"model 3301 event.click vnd.switch.m2"}));
    // child was already deactivated; the others are closed here while the Recorder is still
    // installed.
    quiet([&] {
        own->deactivate();
        lock->deactivate();
        bad->deactivate();
    });
}

// The property condition keeps its device subscribed while active, as the triggers do, and stores
// the token it was given for the device that answers on the LAN.
TEST(DeviceTriggers, PropertyConditionRegistersLikeATrigger)
{
    Installed installed;
    Rule rule(test_parts::env(), 78ULL);
    // The same direct and through-a-parent shapes as for triggers, with rule id 78 so the recorded
    // lines show which rule registered, plus one whose parent data is incomplete.
    std::unique_ptr<evaluator::condition::DeviceProp> own, child, orphan;
    quiet([&] {
        own = std::make_unique<evaluator::condition::DeviceProp>(
            rule, json{{"did", "3301"}, {"key", "prop.vnd.plug.m2.power"}, {"value", 1},
                       {"token", "00112233445566778899aabbccddeeff"}});
        child = std::make_unique<evaluator::condition::DeviceProp>(
            rule, json{{"did", "velk.1"}, {"key", "prop.vnd.plug.m2.2.1"}, {"value", ""}, {"parent_did", "3302"},
                       {"parent_token", "ffeeddccbbaa99887766554433221100"}});
        // A parent without its token is ignored: the device's own token counts.
        orphan = std::make_unique<evaluator::condition::DeviceProp>(
            rule, json{{"did", "3303"}, {"key", "prop.vnd.plug.m2.power"}, {"value", 1}, {"parent_did", "9"},
                       {"token", "bb"}});
    });
    EXPECT_FALSE(own->is_subdev);
    EXPECT_TRUE(child->is_subdev);
    EXPECT_FALSE(orphan->is_subdev);
    EXPECT_TRUE(orphan->parent_did.empty());
    // All three conditions hand over a token. For orphan the entry is under its own did 3303, not
    // under the parent 9 that was named without a parent token.
    EXPECT_EQ(installed.lan.calls, (std::vector<std::string>{"token 3301 00112233445566778899aabbccddeeff",
                                                             "token 3302 ffeeddccbbaa99887766554433221100",
                                                             "token 3303 bb"}));
    installed.lan.calls.clear();
    quiet([&] {
        own->activate();
        own->activate();  // once per inactive period
        child->activate();
    });
    EXPECT_EQ(installed.lan.calls,
              (std::vector<std::string>{"model 3301 prop.power vnd.plug.m2", "rule 3301 prop.power 78",
                                        "parent velk.1 prop.2.1 3302", "rule-parent velk.1 prop.2.1 78 3302"}));
    installed.lan.calls.clear();
    quiet([&] {
        own->deactivate();
        own->deactivate();  // unregisters on every call
        child->deactivate();
    });
    EXPECT_EQ(installed.lan.calls,
              (std::vector<std::string>{"unregister 3301 prop.power", "unregister 3301 prop.power",
                                        "unregister-parent velk.1 prop.2.1 3302"}));
    // orphan is never activated, and is deactivated only after the comparison above so that its
    // calls do not enter the expected list.
    quiet([&] { orphan->deactivate(); });
}

// A string value for a lock event is filled up with stars to 12 characters: "12" gets ten of them,
// a value already 12 long is left as it is. The number 12 makes no string comparison, so its
// pattern reads back empty.
TEST(DeviceTriggers, LockValuesArePaddedWithStars)
{
    Rule rule(test_parts::env(), 1ULL);
    struct Case {
        json value;
        std::string pattern;  // "" when no string comparison
    } cases[] = {{"12", "12**********"}, {"123456789012", "123456789012"}, {12, ""}};
    for (auto &c : cases) {
        std::string out;
        std::unique_ptr<DeviceEvent> e;
        out = quiet([&] { e = std::make_unique<DeviceEvent>(rule, json{{"did", "5"}, {"key", "event.velk.lock.wzk1.unlock"}, {"value", c.value}}); });
        EXPECT_EQ(e->expr.compareExpr().string_equal().value(), c.pattern);
        auto stored = e->serialize().device_event();
        // The sub-device flag is also set in the serialized form, though the JSON here names no
        // parent at all.
        EXPECT_EQ(stored.is_subdev(), 1u);
    }
}

// A rule with id 90 and a single property trigger on device 4401, built and activated in one step.
// Tests feed it values through report and look at whether the trigger got through, not at the
// rule's actions.
struct FiringRule {
    std::unique_ptr<Rule> rule = std::make_unique<Rule>(test_parts::env(), 90ULL);
    // Borrowed from the rule, which owns the trigger. Moving the unique_ptr into addEvent does not
    // move the object, so the pointer stays good as long as rule lives.
    DevicePropertyChange *trigger = nullptr;
    int runs = 0;

    FiringRule(const std::string &key, json value, json timespan = nullptr)
    {
        rule_parts::noOfflineLog();
        quiet([&] {
            auto t = std::make_unique<DevicePropertyChange>(*rule, json{{"did", "4401"}, {"key", key}, {"value", value}});
            trigger = t.get();
            rule->addEvent(std::move(t));
            // Without a time span the condition is False. report still sees the trigger line in
            // that case, since it looks for the start of the rule and not for the outcome of its
            // condition. With a span, the condition is what brings the time into play.
            if (timespan.is_null())
                rule->setCondition(std::make_unique<evaluator::condition::False>(*rule));
            else
                rule->setCondition(std::make_unique<evaluator::condition::RealTimeRange>(*rule, timespan));
            rule->activate();
        });
    }
    // Reports a value and says whether the rule was started.
    bool report(const std::string &v)
    {
        // The property is fetched by the id translated from the trigger's own key, so the value
        // lands on the property the trigger listens to. Calling this repeatedly with the same
        // value is meaningful: that is how edge and level firing are told apart.
        std::string out = quiet([&] { test_parts::devices().find("4401")->createProperty(
                                           evaluator::device_key::translateProperty(trigger->key))
                                           ->set_value(v); });
        return out.find("debug Rule-90: trigger") != std::string::npos;
    }
};

TEST(DeviceTriggers, EdgeOnlyAndLevelFiring)
{
    {
        // Edge firing: only the step from not matching to matching starts the rule. The second
        // "on" is silent, "off" re-arms it without firing, and the next "on" fires again.
        FiringRule r("prop.vnd.plug.m2.power", "on");
        EXPECT_TRUE(r.trigger->edge_only);
        std::vector<std::pair<std::string, bool>> reports = {
            {"on", true}, {"on", false}, {"off", false}, {"on", true}, {"on", false}};
        for (auto &rep : reports) EXPECT_EQ(r.report(rep.first), rep.second) << rep.first;
    }
    {
        // Level firing: every report inside the range starts the rule, so 150 and then 200 both
        // fire although the value never left the range. 50 is below the minimum of 100 and does
        // not.
        FiringRule r("prop.vnd.sensor.m1.illumination", json{{"min", 100}});
        EXPECT_FALSE(r.trigger->edge_only);
        std::vector<std::pair<std::string, bool>> reports = {{"150", true}, {"200", true}, {"50", false}, {"120", true}};
        for (auto &rep : reports) EXPECT_EQ(r.report(rep.first), rep.second) << rep.first;
    }
    {
        // The property holds "on" before the rule is built: the first report after construction is an
        // entry even when it repeats that value.
        const std::string key = "prop.vnd.plug.m2.power";
        // Held for the whole block, so the property and its "on" are still there when the rule is
        // built.
        std::shared_ptr<device::Device> dev;
        std::shared_ptr<device::Property> prop;
        quiet([&] {
            dev = test_parts::devices().create("4401");
            prop = dev->createProperty(evaluator::device_key::translateProperty(key));
            prop->set_value("on");
        });
        FiringRule r(key, "on");
        std::vector<std::pair<std::string, bool>> reports = {{"on", true}, {"on", false}};
        for (auto &rep : reports) EXPECT_EQ(r.report(rep.first), rep.second) << rep.first;
    }
}

// Freezes the engine's clock at the given time of a day in March 2026, UTC. The time is computed
// once and captured by value, so it does not advance, and it stays in force until another source
// is set.
void set_now(int day, int h, int m)
{
    cctz::time_zone tz;
    cctz::load_time_zone("UTC", &tz);
    auto t = cctz::convert(cctz::civil_second(2026, 3, day, h, m, 0), tz);
    engine_clock::set_source([t] { return engine_clock::time_point(t); });
}

TEST(DeviceTriggers, EntryCountsAgainWhenTheTimeSpanComesBack)
{
    zone_fixture::LocalZone local("Asia/Shanghai");
    // The span runs from 08:00 to 18:00 UTC on all seven weekdays, so only the time of day
    // decides: 9:00 on the 2nd and 8:30 on the 3rd are inside, 19:00 is outside.
    json span = {{"from", {{"hour", 8}, {"min", 0}}}, {"to", {{"hour", 18}, {"min", 0}}},
                 {"wday", {0, 1, 2, 3, 4, 5, 6}}, {"location", "UTC"}};
    FiringRule r("prop.vnd.plug.m2.power", "on", span);
    set_now(2, 9, 0);
    EXPECT_TRUE(r.report("on"));   // first change
    EXPECT_FALSE(r.report("on"));  // already inside
    set_now(2, 19, 0);
    EXPECT_FALSE(r.report("on"));  // outside the span: noted, still no entry
    set_now(3, 8, 30);
    EXPECT_TRUE(r.report("on"));   // the span is back: an entry again
    EXPECT_FALSE(r.report("on"));
    // The clock source is global, so it is removed for the tests that follow. The checks above are
    // EXPECT, not ASSERT, so a failed one still gets here.
    engine_clock::set_source(nullptr);
}

TEST(DeviceTriggers, EventFiresOnItsFirstArgument)
{
    rule_parts::noOfflineLog();
    Rule rule(test_parts::env(), 91ULL);
    DeviceEvent *e = nullptr;
    quiet([&] {
        auto t = std::make_unique<DeviceEvent>(rule, json{{"did", "4402"}, {"key", "event.vnd.switch.m2.click"}, {"value", ""}});
        // Kept before the move, because the rule takes ownership and the key is needed below to
        // find the event object.
        e = t.get();
        rule.addEvent(std::move(t));
        rule.setCondition(std::make_unique<evaluator::condition::False>(rule));
        rule.activate();
    });
    auto object = test_parts::devices().find("4402")->createEvent(evaluator::device_key::translateEvent(e->key));
    // The event is raised with no arguments at all, and with an empty value in the trigger that is
    // enough to start the rule.
    std::string out = quiet([&] { (*object)(std::map<uint16_t, std::string>{}); });
    EXPECT_NE(out.find("debug Rule-91: trigger"), std::string::npos);
    // The rule remembers its trigger as did-method, without the model that the configured key
    // contains.
    EXPECT_EQ(rule.triggerKey(), "4402-event.click");
}

}  // namespace
