/*
 * Checks TimerMgr by playing the part of its two threads by hand: clock_step moves the
 * running-seconds counter on by a tenth of a second, and heartbeat fires the timers that are due.
 * Tests with a manager of their own are therefore exact and need no waiting. One test uses the
 * shared instance, which runs in real time, and the last one checks that velk_sleep waits its full
 * time under signals.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "utility/timer.h"

using velk::TimerMgr;

namespace {

// Moves the counter without dispatching, so timers that fall due stay waiting until the next
// heartbeat.
void advance_seconds(TimerMgr& mgr, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) mgr.clock_step();
}

// Advances one second at a time with a dispatch tick after each, as the two threads do.
void run_seconds(TimerMgr& mgr, int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        advance_seconds(mgr, 1);
        mgr.heartbeat();
    }
}

}  // namespace

TEST(Timer, RunningSecondsAdvanceOncePerTenSteps)
{
    TimerMgr mgr;
    EXPECT_EQ(mgr.get_total_running_time(), 0);
    for (int i = 0; i < 9; ++i) mgr.clock_step();
    EXPECT_EQ(mgr.get_total_running_time(), 0);
    mgr.clock_step();
    EXPECT_EQ(mgr.get_total_running_time(), 1);
    advance_seconds(mgr, 5);
    EXPECT_EQ(mgr.get_total_running_time(), 6);
}

TEST(Timer, IdsStartAtOneAndZeroSecondShotsRunInline)
{
    TimerMgr mgr;
    // A null callback is accepted and still uses up an id.
    EXPECT_EQ(mgr.delay_shot(3, nullptr), 1u);
    std::vector<uint32_t> inline_ids;
    std::thread::id ran_on;
    // With a delay of 0 the callback runs before delay_shot returns, so it has to take its id from
    // the argument: the caller's variable is not set yet. Such a shot is not stored, which is why
    // the size below stays 1.
    uint32_t id = mgr.delay_shot(0, [&](uint32_t i) {
        inline_ids.push_back(i);
        ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(inline_ids, std::vector<uint32_t>{2});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(mgr.size(), 1u);  // only the 3-second timer
    EXPECT_EQ(mgr.delay_shot(1, nullptr), 3u);
}

TEST(Timer, FiresOnceWhenTheCounterHasAdvancedByTheDelay)
{
    TimerMgr mgr;
    advance_seconds(mgr, 1);
    for (int i = 0; i < 4; ++i) mgr.clock_step();  // part-way into a second
    std::vector<int32_t> fired_at;
    // Made when the counter is 1, so it is due at 4. The six steps below bring the counter to 2
    // and the next two seconds to 3 and 4, so it fires after 2.6 s of steps. A delay counts moves
    // of the counter, and the real wait can be up to a second shorter.
    mgr.delay_shot(3, [&](uint32_t) { fired_at.push_back(mgr.get_total_running_time()); });
    for (int i = 0; i < 6; ++i) mgr.clock_step();  // the counter moves after 0.6 s
    mgr.heartbeat();
    run_seconds(mgr, 1);
    EXPECT_TRUE(fired_at.empty());
    run_seconds(mgr, 1);  // the third second since it was made
    EXPECT_EQ(fired_at, std::vector<int32_t>{4});
    run_seconds(mgr, 5);
    EXPECT_EQ(fired_at.size(), 1u);
    EXPECT_EQ(mgr.size(), 0u);  // erased by the tick after it fired
}

TEST(Timer, TimersDueInOneTickFireInIdOrder)
{
    TimerMgr mgr;
    std::vector<uint32_t> order;
    auto record = [&](uint32_t id) { order.push_back(id); };
    // Due at 2, 1 and 2 seconds, but with no heartbeat in between they all meet in one tick. The
    // order is then that of the ids, although the second timer was due first.
    uint32_t late = mgr.delay_shot(2, record);
    uint32_t early = mgr.delay_shot(1, record);
    advance_seconds(mgr, 1);
    uint32_t third = mgr.delay_shot(1, record);
    advance_seconds(mgr, 1);
    mgr.heartbeat();
    EXPECT_EQ(order, (std::vector<uint32_t>{late, early, third}));
}

TEST(Timer, RemoveKeepsATimerFromFiring)
{
    TimerMgr mgr;
    int fired = 0;
    uint32_t id = mgr.delay_shot(1, [&](uint32_t) { ++fired; });
    EXPECT_FALSE(mgr.remove(0));
    // True does not prove that a timer was cancelled: ids that are gone or were never made give it
    // as well. Id 0 is the one refused here.
    EXPECT_TRUE(mgr.remove(id));
    EXPECT_TRUE(mgr.remove(id));    // gone already
    EXPECT_TRUE(mgr.remove(4242));  // never made
    run_seconds(mgr, 3);
    EXPECT_EQ(fired, 0);
    uint32_t done = mgr.delay_shot(1, [&](uint32_t) { ++fired; });
    run_seconds(mgr, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(mgr.remove(done));  // fired
}

TEST(Timer, CallbacksMayAddAndRemoveTimers)
{
    TimerMgr mgr;
    std::vector<std::string> events;
    uint32_t victim = 0;
    // The first callback has the lowest id, so it runs before the victim. It captures victim by
    // reference because that id is known only after the next delay_shot. Both calls made from
    // inside a callback must return without waiting for the tick to end, or the tick would hang.
    mgr.delay_shot(1, [&](uint32_t) {
        events.push_back("first");
        mgr.remove(victim);  // due in this same tick: it must not fire
        mgr.delay_shot(0, [&](uint32_t) { events.push_back("inline"); });
        // Made while the counter is at 1 and so due at 2, which keeps it out of the running tick.
        mgr.delay_shot(1, [&](uint32_t) { events.push_back("next second"); });
    });
    victim = mgr.delay_shot(1, [&](uint32_t) { events.push_back("victim"); });
    uint32_t self = 0;
    self = mgr.delay_shot(1, [&](uint32_t id) {
        events.push_back("self");
        EXPECT_TRUE(mgr.remove(id));  // removing itself while running
        EXPECT_EQ(id, self);
    });
    run_seconds(mgr, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "inline", "self"}));
    run_seconds(mgr, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "inline", "self", "next second"}));
}

TEST(Timer, AThrowingCallbackIsLoggedAndTheTickGoesOn)
{
    LogCapture log;
    TimerMgr mgr;
    int later = 0;
    mgr.delay_shot(1, [](uint32_t) { throw std::runtime_error("boom"); });
    mgr.delay_shot(1, [&](uint32_t) { ++later; });
    run_seconds(mgr, 1);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(log.count("ERROR pemmis elapsed() Exception: boom -- utility/Timer:"), 1);
    // A callback that threw is not tried again in later ticks.
    run_seconds(mgr, 2);
    EXPECT_EQ(log.count("boom"), 1);  // counted as fired
    // An inline shot's exception is logged as well and does not reach the caller of delay_shot.
    mgr.delay_shot(0, [](uint32_t) { throw std::runtime_error("inline boom"); });
    EXPECT_EQ(log.count("Exception: inline boom"), 1);
}

TEST(Timer, RemovalRacingTheDispatchNeverFiresARemovedTimer)
{
    // One thread removes timers while another dispatches them: each fires at most once, the
    // others exactly once, and no entry is used after it was freed (sanitizer build).
    for (int round = 0; round < 50; ++round) {
        TimerMgr mgr;
        const int n = 40;
        std::vector<uint32_t> ids;
        // Indexed by id: a new manager numbers its timers from 1, so 40 timers need 41 slots and
        // slot 0 stays unused.
        std::vector<std::atomic<int>> fired(n + 1);
        for (int i = 0; i < n; ++i) {
            ids.push_back(mgr.delay_shot(1, [&](uint32_t id) { fired[id]++; }));
        }
        advance_seconds(mgr, 1);
        std::thread dispatcher([&] { mgr.heartbeat(); });
        for (uint32_t id : ids) {
            // Even ids race with the dispatcher and may fire 0 or 1 times, depending on who gets
            // there first. Odd ids are left alone and must fire.
            if (id % 2 == 0) mgr.remove(id);
        }
        dispatcher.join();
        // A second tick after the join would show up a timer that fires twice.
        mgr.heartbeat();
        for (uint32_t id : ids) EXPECT_LE(fired[id].load(), 1);
        for (uint32_t id : ids)
            if (id % 2) {
                EXPECT_EQ(fired[id].load(), 1);
            }
    }
}

TEST(Timer, ProcessManagerThreadsFireARealTimer)
{
    TimerMgr* mgr = TimerMgr::get_instance();
    EXPECT_EQ(mgr, TimerMgr::get_instance());
    std::atomic<bool> fired{false};
    auto start = std::chrono::steady_clock::now();
    mgr->delay_shot(1, [&](uint32_t) { fired = true; });
    // The 5 second limit turns a timer that does not fire into a failed test instead of a hang.
    while (!fired && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fired.load());
}

namespace {
// Does nothing but has to be installed: by default SIGUSR1 would end the process, while a handler
// makes the sleep return early.
void on_signal(int) {}
}  // namespace

TEST(Sleep, SignalsDoNotCutTheWaitShort)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    // Signals come every 20 ms, well inside the 300 ms wait. A sleep that gave up when interrupted
    // would be too short, and one that started over with the full time would not end while this
    // thread runs.
    std::thread poker([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = std::chrono::steady_clock::now();
    velk::velk_sleep(300);
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    poker.join();
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}
