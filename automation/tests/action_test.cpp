// Actions from the cloud's JSON and from their stored form: signal, device call and delay; the
// device call's addressing (parent, gateway parent, token) and which device call it makes; the
// delay's wait, restart, cancel by release, time cost, and its promises outliving it.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "device/device.h"
#include "device/manager.h"
#include "evaluator/actions.h"
#include "evaluator/delay.h"
#include "evaluator/device_rpc.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "gateway_did.h"
#include "rule_parts_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;
using evaluator::action::Action;
using evaluator::action::Delay;
using evaluator::action::DeviceRpc;
using rule_parts::pass;

// Runs the loop until fn() holds or a second has passed.
void run_until(const std::function<bool()> &fn)
{
    // The condition is tested before each pass, so one that already holds costs no loop turn. The
    // bound is 200 passes with 5 ms of sleep after each, 200 × 5 ms = 1 s. Running out of time is
    // not reported, so the caller has to assert what it waited for.
    for (int i = 0; i < 200 && !fn(); ++i) {
        ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
        usleep(5000);
    }
}

// The element comes in by value, so the caller's table entry stays as written and can still be
// dumped in a failure message.
std::unique_ptr<Action> compile(Rule &rule, json element)
{
    return Action::compileJson(rule, element);
}

// The fixed id 4 matters to StoredForms, which expects it back on the delay that wraps such a
// call.
json rpc(json payload)
{
    return {{"id", 4}, {"type", 0}, {"payload", payload}};
}

// The delay_time rows pin down when an action gets wrapped in a delay: 0 and -2 leave it bare,
// while 3.7 is cut to 3 and gives "delay-3S-…". A value of 0.5 is also cut, to 0, yet still yields
// "delay-0S-…", so the wrapping depends on the value before it is cut, not on the whole seconds
// left.
TEST(Actions, CompileTable)
{
    Rule rule(test_parts::env(), 42ULL);
    struct Case {
        json element;
        std::string method;  // get_did_method of the action, or the error text it fails with
        int64_t delay;
    } cases[] = {
        {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 7}}}}, "UnitTestSignal", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 7}, {"delay_time", 0}}}}, "UnitTestSignal", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 7}, {"delay_time", -2}}}}, "UnitTestSignal", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 7}, {"delay_time", 3.7}}}}, "delay-3S-UnitTestSignal", 3},
        {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 7}, {"delay_time", 0.5}}}}, "delay-0S-UnitTestSignal", 0},
        {rpc({{"did", "1234"}, {"command", "a.b.c.toggle"}, {"delay_time", 5}}), "delay-5S-1234-toggle", 5},
        {rpc({{"did", "1234"}, {"command", "a.b.c.set.power"}}), "1234-set.power", 0},
        {rpc({{"did", "1234"}, {"command", "a.b.c."}}), "1234-", 0},
        {rpc({{"did", "1234"}, {"command", "a.b.toggle"}}), "Incompleted model in command:\"a.b.toggle\"", 0},
        {rpc({{"command", "a.b.c.d"}}), "Missing 'did':{\"command\":\"a.b.c.d\"}", 0},
        {rpc({{"did", "1"}}), "Missing 'command':{\"did\":\"1\"}", 0},
        {rpc({{"did", "1"}, {"command", "a.b.c.d"}, {"token", 5}}), "type_error", 0},
        {rpc("text"), "type_error", 0},
        {{{"id", 1}, {"type", 3}, {"payload", json::object()}}, "Unsupported action:{\"id\":1,\"payload\":{},\"type\":3}", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", json::array()}}, "type_error", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", "x"}}, "type_error", 0},
        {{{"id", 1}, {"type", 65535}, {"payload", json::object()}}, "Missing 'value':{}", 0},
        {{{"type", 65535}, {"payload", {{"value", 1}}}}, "type_error", 0},
    };
    for (auto &c : cases) {
        std::string got;
        int64_t delay = -1;
        try {
            auto a = compile(rule, c.element);
            got = a->get_did_method();
            delay = a->get_delay_time();
        } catch (const json::type_error &) {
            // Wrong JSON types are reduced to one fixed word, so the table does not depend on the
            // json library's wording. The engine's own errors below are compared by their full
            // text, including the JSON they quote.
            got = "type_error";
            delay = 0;
        } catch (const evaluator::invalid_json &e) {
            got = e.what();
            delay = 0;
        }
        EXPECT_EQ(got, c.method) << c.element.dump();
        EXPECT_EQ(delay, c.delay) << c.element.dump();
    }
}

// Addressing is settled when the action is built, the type flag only by activate(). A token makes
// the target a device of its own on "wlan", even the five-character "short". Without one it is a
// subdevice, reached through parent_did on "wlan" or, when that is absent or equals the gateway's
// did, under its own did on "ipc". The one row whose value carries a did is the one that is not a
// profile call.
TEST(Actions, DeviceCallAddressing)
{
    // This is a global that the actions read, so it must be set before the first one is built, and
    // it is emptied at the end so later tests do not inherit "999".
    gateway_did = "999";
    Rule rule(test_parts::env(), 42ULL);
    struct Case {
        json payload;
        std::string parent_did;
        bool is_subdev;
        bool is_profile;
        std::string flag;
    } cases[] = {
        {{{"did", "11"}, {"command", "a.b.c.m"}, {"token", std::string(32, 'a')}}, "11", false, true, "wlan"},
        {{{"did", "11"}, {"command", "a.b.c.m"}}, "11", true, true, "ipc"},
        {{{"did", "11"}, {"command", "a.b.c.m"}, {"parent_did", "22"}}, "22", true, true, "wlan"},
        {{{"did", "11"}, {"command", "a.b.c.m"}, {"parent_did", "22"}, {"value", {{"did", "11"}}}}, "22", true, false, "wlan"},
        {{{"did", "11"}, {"command", "a.b.c.m"}, {"parent_did", "999"}}, "11", true, true, "ipc"},
        {{{"did", "11"}, {"command", "a.b.c.m"}, {"parent_did", ""}, {"token", "short"}}, "11", false, true, "wlan"},
    };
    for (auto &c : cases) {
        DeviceRpc a(rule, 1, c.payload);
        EXPECT_EQ(a.parent_did, c.parent_did) << c.payload.dump();
        EXPECT_EQ(a.is_subdev, c.is_subdev) << c.payload.dump();
        EXPECT_EQ(a.is_profile, c.is_profile) << c.payload.dump();
        EXPECT_EQ(a.get_dev_type_flag(), "");
        a.activate();
        EXPECT_EQ(a.get_dev_type_flag(), c.flag) << c.payload.dump();
        // The stored form rebuilds the same action.
        auto back = Action::deserialize(rule, a.serialize());
        // Protobuf messages have no equality operator, so the two forms are compared by their
        // serialized bytes.
        EXPECT_EQ(back->serialize().SerializeAsString(), a.serialize().SerializeAsString());
        EXPECT_EQ(a.serialize().device_rpc().value(), a.value.dump());
    }
    gateway_did.clear();
}

// A port that records which call it got.
struct RecordingPort : device::Port {
    // One text per call in order of arrival, starting with the method used, so a single vector
    // comparison checks the choice of call, its parameters and the sequence.
    std::vector<std::string> calls;
    bool send(const std::string &, const json &) override { return true; }
    std::shared_ptr<Promise<int>> call(const std::string &m, const json &p) override
    {
        calls.push_back("call " + m + " " + p.dump());
        return Promise<int>::createAccept(0);
    }
    // Leaves no record and returns no promise; the actions here are expected to use call or call3.
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &, const json &) override { return nullptr; }
    std::shared_ptr<Promise<int>> call3(const std::string &m, const json &p, const std::string &sid) override
    {
        calls.push_back("call3 " + m + " " + p.dump() + " " + sid);
        return Promise<int>::createAccept(0);
    }
    std::string name() override { return "Recording"; }
    int getState() override { return int(device::PortState::Available); }
};

TEST(Actions, DeviceCallGoesThroughTheParentsDeviceAndWithoutADeviceAnswersNoPort)
{
    Rule rule(test_parts::env(), 42ULL);
    // The device is registered under the parent's did 22, not the target's 11, so a call reaches
    // the port only if the action looks up its parent.
    auto parent = test_parts::devices().create("22");
    auto port = std::make_shared<RecordingPort>();
    parent->attachPort(port);
    DeviceRpc sub(rule, 1, {{"did", "11"}, {"command", "a.b.c.toggle"}, {"parent_did", "22"}});
    DeviceRpc named(rule, 2, {{"did", "11"}, {"command", "a.b.c.set"}, {"parent_did", "22"}, {"value", {{"did", "11"}}}});
    // Not activated: no device, an accepted NO_PORT.
    auto none = sub.execute();
    EXPECT_EQ(none->state(), PromiseState::Accepted);
    // The value can be read without running the loop, because accept() stores it at once and
    // defers only the callbacks.
    EXPECT_EQ(none->value(), device::NO_PORT);
    sub.activate();
    named.activate();
    sub.execute();
    named.execute();
    // The first action has no value, so it goes out as call3 with empty parameters and the
    // subdevice's did 11 as the last argument. The second names its did inside the value, so it
    // goes out as a plain call with that value unchanged.
    EXPECT_EQ(port->calls, (std::vector<std::string>{"call3 toggle {} 11", "call set {\"did\":\"11\"}"}));
    // Deactivating lets go of the device again, so the next execute() answers as it did before
    // activation, although the parent and its port still exist.
    sub.deactivate();
    EXPECT_EQ(sub.execute()->value(), device::NO_PORT);
}

TEST(Actions, StoredForms)
{
    Rule rule(test_parts::env(), 42ULL);
    evaluator::protobuf::Action empty;
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW checks only the type, so the inner catch compares the text and
                // rethrows for the outer check.
                Action::deserialize(rule, empty);
            } catch (const evaluator::invalid_serialize &e) {
                EXPECT_STREQ(e.what(), "Unsupported action");
                throw;
            }
        },
        evaluator::invalid_serialize);
    // A delay needs the action it leads to; seconds alone are refused.
    evaluator::protobuf::Action no_then;
    no_then.mutable_delay()->set_seconds(3);
    EXPECT_THROW(Action::deserialize(rule, no_then), evaluator::invalid_serialize);

    evaluator::protobuf::Action stored;
    stored.set_id(9);
    auto *m = stored.mutable_device_rpc();
    m->set_did("11");
    // Stored value text that does not parse is no error: the action is still built, with an empty
    // object as its value.
    m->set_value("{not json");
    auto a = Action::deserialize(rule, stored);
    auto *d = dynamic_cast<DeviceRpc *>(a.get());
    // Stops the test here on a wrong type, since the lines below dereference the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->value, json::object());
    EXPECT_EQ(d->parent_did, "11");
    EXPECT_EQ(d->id, 9);

    json element = rpc({{"did", "7"}, {"command", "a.b.c.on"}, {"delay_time", 4}});
    auto delay = compile(rule, element);
    evaluator::protobuf::Action s = delay->serialize();
    ASSERT_TRUE(s.has_delay());
    EXPECT_EQ(s.delay().seconds(), 4u);
    // The id is kept on the wrapped action, and the rebuilt delay takes its own id from there.
    EXPECT_EQ(s.delay().then().id(), 4);
    auto back = Action::deserialize(rule, s);
    EXPECT_EQ(back->get_did_method(), "delay-4S-7-on");
    EXPECT_EQ(back->id, 4);
    EXPECT_EQ(back->serialize().SerializeAsString(), s.SerializeAsString());
}

// Puts a hand-driven action behind a delay. The rule is declared first and so destroyed last,
// after the delay that was built on it.
struct DelayHarness {
    Rule rule{test_parts::env(), 42ULL};
    rule_parts::ManualAction *next;
    std::unique_ptr<Delay> delay;

    explicit DelayHarness(int32_t seconds)
    {
        // The raw pointer is taken before ownership moves into the delay; it must not be used once
        // the delay is gone.
        auto n = std::make_unique<rule_parts::ManualAction>(rule, 5);
        next = n.get();
        delay = std::make_unique<Delay>(rule, seconds, std::move(n));
    }
};

TEST(Actions, DelayPassesTheNextActionsOutcomeAndCost)
{
    DelayHarness h(0);
    EXPECT_EQ(h.delay->id, 5);
    int got = -1;
    int64_t cost = 0;
    auto p = h.delay->execute();
    p->addAcceptCb([&](const int &v) { got = v; });
    p->addRejectCb([&](const std::exception &) { got = -2; });
    run_until([&] { return !h.next->handed.empty(); });
    // The next action's promise is looked up by index below, so a missing one has to end the test
    // here.
    ASSERT_EQ(h.next->handed.size(), 1u);
    auto q = h.next->handed[0].lock();
    ASSERT_TRUE(q);
    // The cost is set before accept(), so it is already in place when the loop delivers the result
    // and the delay passes both on.
    q->time_cost = 123;
    q->accept(3);
    run_until([&] { return got != -1; });
    EXPECT_EQ(got, 3);
    cost = p->time_cost;
    EXPECT_EQ(cost, 123);

    // A rejection is passed on unchanged.
    auto r = h.delay->execute();
    std::string why;
    r->addRejectCb([&](const std::exception &e) { why = e.what(); });
    run_until([&] { return h.next->handed.size() == 2; });
    h.next->handed[1].lock()->reject(std::runtime_error("boom"));
    // No loop pass is needed, because reject() runs its callbacks before it returns. The callback
    // had to be added earlier: one added after a rejection is never called.
    EXPECT_EQ(why, "boom");
}

TEST(Actions, DelayRestartsOnASecondExecuteAndStopsWhenItsPromiseIsReleased)
{
    // A wait of one second keeps the delay pending across two execute() calls in a row, which is
    // what triggers the restart warning.
    DelayHarness h(1);
    testing::internal::CaptureStdout();
    auto first = h.delay->execute();
    auto second = h.delay->execute();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warn Rule-42,action::Delay: Re execute the delay action"), std::string::npos) << out;
    int got = -1;
    second->addAcceptCb([&](const int &v) { got = v; });
    int first_got = -1;
    first->addAcceptCb([&](const int &v) { first_got = v; });
    run_until([&] { return !h.next->handed.empty(); });
    // Two executions lead to a single run of the next action, because the second replaces the
    // first one's wait.
    ASSERT_EQ(h.next->handed.size(), 1u);
    h.next->handed[0].lock()->accept(8);
    run_until([&] { return got != -1; });
    EXPECT_EQ(got, 8);
    pass();
    // The replaced promise gets no outcome; only the second one receives the 8.
    EXPECT_EQ(first_got, -1);

    // Releasing the only owner of a waiting delay's promise stops the wait.
    auto waiting = h.delay->execute();
    EXPECT_TRUE(h.delay->waiting());
    waiting.reset();
    // Checked with no loop pass in between, so the wait has to end inside reset() itself.
    EXPECT_FALSE(h.delay->waiting());
}

TEST(Actions, PromisesOutliveTheDelay)
{
    // Held on the heap so the delay, the promises and the rule can be destroyed in a chosen order.
    auto h = std::make_unique<DelayHarness>(0);
    auto p = h->delay->execute();
    run_until([&] { return !h->next->handed.empty(); });
    // The next action's promise, kept by someone else, outlives both.
    auto q = h->next->handed.at(0).lock();
    // The next promise was locked beforehand, as h->next may not be touched after this. Accepting
    // it now must not reach into the destroyed delay, so the outer promise simply stays pending.
    h->delay.reset();
    q->accept(1);
    pass();
    EXPECT_EQ(p->state(), PromiseState::Pending);
    p.reset();  // the release hook finds no delay
    h.reset();
}

}  // namespace
