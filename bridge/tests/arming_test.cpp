// Arming modes on the driven clock: immediate and delayed changes, their beep words and reports,
// cancelled and replaced delays, and a delayed change that lost its race.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_world.h"
#include "log_capture.h"

using velk::Value;
using Words = std::vector<std::string>;
using Reports = std::vector<std::string>;

namespace {
const Words kApplied = {"temp_state", "alarm_long_one"};
const Words kStarted = {"temp_state", "alarm_short_one"};
const Words kDisarmed = {"temp_state", "alarm_long_one", "temp_state", "alarm_long_one"};

Reports all(const std::string& r) { return {r + "@0", r + "@16", r + "@8"}; }
Reports join(std::initializer_list<Reports> parts)
{
    Reports out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
int prop(BridgeWorld& w, const char* id)
{
    Value v(-99);
    w.gateway->readProperty(id, v);
    return v.asInt();
}
void arm(BridgeWorld& w, int target) { w.gateway->setProperties(3, 1, Value(target)); }
}  // namespace

TEST(Arming, ImmediateArm)
{
    BridgeWorld w;
    arm(w, 1);
    EXPECT_EQ(w.status_words(), kApplied);
    EXPECT_EQ(w.reports(), join({all("3.21=1"), all("3.1=1")}));
    EXPECT_EQ(prop(w, "3.1"), 1);
}

TEST(Arming, DelayedArmThenApplied)
{
    BridgeWorld w;
    w.gateway->initProperty("3.15", Value(30));
    arm(w, 2);
    EXPECT_EQ(w.status_words(), kStarted);
    EXPECT_EQ(w.reports(), all("3.21=2"));
    w.sent.clear();
    w.run_seconds(29);
    EXPECT_TRUE(w.sent.empty());
    w.run_seconds(1);
    EXPECT_EQ(w.status_words(), kApplied);
    EXPECT_EQ(w.reports(), all("3.1=2"));
    w.sent.clear();
    w.run_seconds(40);
    EXPECT_EQ(w.reports(), Reports{});  // once; the save timer writes only
}

TEST(Arming, ARequestForTheCurrentStateCancelsAPendingChange)
{
    BridgeWorld w;
    w.gateway->initProperty("3.15", Value(30));
    arm(w, 2);
    w.run_seconds(10);
    w.sent.clear();
    arm(w, 0);
    EXPECT_TRUE(w.status_words().empty());
    EXPECT_EQ(w.reports(), all("3.21=0"));
    w.run_seconds(60);
    EXPECT_EQ(prop(w, "3.1"), 0);
    EXPECT_EQ(w.reports(), all("3.21=0"));
}

TEST(Arming, ANewRequestReplacesThePendingOne)
{
    BridgeWorld w;
    w.gateway->initProperty("3.15", Value(30));
    w.gateway->initProperty("3.18", Value(60));
    arm(w, 2);
    w.run_seconds(10);
    w.sent.clear();
    arm(w, 3);
    EXPECT_EQ(w.status_words(), kStarted);
    w.run_seconds(59);
    EXPECT_EQ(prop(w, "3.1"), 0);  // the 30 s change never applies
    w.run_seconds(1);
    EXPECT_EQ(prop(w, "3.1"), 3);
    EXPECT_EQ(w.reports(), join({all("3.21=3"), all("3.1=3")}));
}

TEST(Arming, ImmediateDisarmStopsTheAlarm)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(2));
    w.gateway->initProperty("3.21", Value(2));
    w.gateway->initProperty("3.22", Value(1));
    arm(w, 0);
    Words expected = {"stop_alarm"};
    expected.insert(expected.end(), kDisarmed.begin(), kDisarmed.end());
    EXPECT_EQ(w.status_words(), expected);
    EXPECT_EQ(w.reports(), join({all("3.21=0"), all("3.22=0"), all("3.2=2"), all("3.1=0")}));
}

TEST(Arming, DelayedDisarmLeavesTheAlarmSounding)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(2));
    w.gateway->initProperty("3.22", Value(1));
    w.gateway->initProperty("3.9", Value(10));
    arm(w, 0);
    EXPECT_EQ(w.status_words(), kStarted);
    w.sent.clear();
    w.run_seconds(10);
    EXPECT_EQ(w.status_words(), kDisarmed);
    EXPECT_EQ(w.reports(), join({all("3.2=2"), all("3.1=0")}));
    EXPECT_EQ(prop(w, "3.22"), 1);
}

TEST(Arming, WritingTheArmedStateTo32Disarms)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(2));
    w.gateway->setProperties(3, 2, Value(2));
    EXPECT_EQ(prop(w, "3.1"), 0);
    EXPECT_EQ(prop(w, "3.2"), 2);
    w.sent.clear();
    w.gateway->setProperties(3, 2, Value(0));  // state 0 is not armed
    EXPECT_TRUE(w.sent.empty());
}

TEST(Arming, SecondaryModes)
{
    BridgeWorld w;
    w.gateway->setProperties(3, 3, Value(0));  // the current value: nothing
    EXPECT_TRUE(w.sent.empty());
    w.gateway->setProperties(3, 3, Value(4));  // 3.23 absent: at once
    EXPECT_EQ(w.status_words(), kApplied);
    EXPECT_EQ(w.reports(), all("3.3=4"));
    w.sent.clear();
    w.gateway->initProperty("3.26", Value(5));
    w.gateway->setProperties(3, 4, Value(1));
    EXPECT_EQ(w.status_words(), kStarted);
    EXPECT_TRUE(w.reports().empty());  // no 3.21 for a secondary mode
    w.run_seconds(5);
    EXPECT_EQ(prop(w, "3.4"), 1);
}

TEST(Arming, AMainTargetOutsideZeroToThreeIsRefused)
{
    BridgeWorld w;
    LogCapture log;
    arm(w, 4);
    arm(w, -1);
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(prop(w, "3.21"), 0);
    EXPECT_EQ(log.count("WARN  pemmis set_arming_state() arming state 4 refused"), 1);
}

TEST(Arming, ADelayedChangeThatLostTheRaceNeverApplies)
{
    // The timer fires (its callback is on its way to the device lock) while the hub thread
    // handles a newer request: the old target must not be applied after the new one.
    BridgeWorld w;
    w.gateway->initProperty("3.15", Value(1));
    arm(w, 2);
    for (int i = 0; i < 10; ++i) w.timers.clock_step();
    std::unique_lock<std::recursive_mutex> hub_thread(w.gateway->mutex());
    const uint32_t timer = w.gateway->arming_mode("3.1")->pending_timer();
    std::thread dispatcher([&] { w.timers.heartbeat(); });  // its callback blocks on the device lock
    // Fired: remove() cannot stop it now. A timer that never fires fails here, not at CTest's limit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (w.timers.is_pending(timer) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    if (w.timers.is_pending(timer)) {
        hub_thread.unlock();
        dispatcher.join();
        FAIL() << "the delayed change's timer did not fire on its due heartbeat";
    }
    arm(w, 1);  // a newer request while the old callback waits
    hub_thread.unlock();
    dispatcher.join();
    EXPECT_EQ(prop(w, "3.1"), 1);
    w.run_seconds(3);
    EXPECT_EQ(prop(w, "3.1"), 1);
}

TEST(Arming, AFailingDelayedChangeIsLogged)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(2));
    w.gateway->initProperty("3.9", Value(1));
    arm(w, 0);
    w.gateway->initProperty("3.1", Value(std::string("bad")));  // the disarm reads the state it leaves
    LogCapture log;
    w.run_seconds(1);
    EXPECT_EQ(log.count("ERROR pemmis operator()() Exception: stoi -- device_gateway:"), 1);
}
