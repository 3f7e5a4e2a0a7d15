// Timer list on an injected clock: counts, auto-reset, removal from a callback, restart, id reuse,
// sleeping pollers, the loop armed for the next due timer only; and on the real loop and clock.
#include <gtest/gtest.h>

#include <event2/event.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <syslog.h>

#include "tool/utility.h"
#include "zevent.h"
#include "zlog.h"
#include "ztimer.h"

namespace timer_test {

namespace {

std::atomic<uint64_t> g_now{0};  // also read by the timer-making thread of one test
uint64_t fake_clock() { return g_now; }

std::vector<std::pair<uint16_t, uint64_t>> g_fired;  // (id, time)
void record(uint16_t id, uintptr_t) { g_fired.emplace_back(id, g_now); }
void remove_self(uint16_t id, uintptr_t)
{
    g_fired.emplace_back(id, g_now);
    ZTIMER_vRemove(id);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(fake_clock);
        g_now = 1000;
        g_fired.clear();
    }
    void TearDown() override
    {
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
    }
    // Advances the clock in 10 ms ticks, like the loop's tick event.
    void run_ms(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
        }
    }
    int count_of(uint16_t id)
    {
        int n = 0;
        for (auto &f : g_fired) n += f.first == id;
        return n;
    }
};

TEST_F(TimerTest, CountedTimersFireTheirCountAndVanish)
{
    struct {
        uint32_t interval;
        uint16_t count;
        uint64_t run;
        int fires;
    } cases[] = {
        {1000, 1, 5000, 1},
        {100, 3, 1000, 3},
        {500, 2, 900, 1},  // second firing not due yet
    };
    for (const auto &c : cases) {
        SetUp();
        uint16_t id = ZTIMER_vCreat(c.interval, c.count, 0, record, 0);
        ASSERT_NE(id, 0);
        run_ms(c.run);
        EXPECT_EQ(count_of(id), c.fires) << c.interval << "/" << c.count;
        if (c.fires == c.count) {
            EXPECT_EQ(ZTIMER_iCount(), 0);
        }
    }
}

TEST_F(TimerTest, FiresOnTheFirstTickAtOrAfterItsDueTime)
{
    uint16_t id = ZTIMER_vCreat(1000, 1, 0, record, 0);
    run_ms(990);
    EXPECT_EQ(count_of(id), 0);
    run_ms(10);
    ASSERT_EQ(count_of(id), 1);
    EXPECT_EQ(g_fired[0].second, 2000u);
}

TEST_F(TimerTest, LateTickFiresOnce)
{
    uint16_t id = ZTIMER_vCreat(100, 5, 0, record, 0);
    g_now += 1000;  // the loop was blocked for ten intervals
    ZTIMER_vTick();
    EXPECT_EQ(count_of(id), 1);
}

TEST_F(TimerTest, CountZeroFires65536Times)
{
    uint16_t id = ZTIMER_vCreat(10, 0, 0, record, 0);
    run_ms(65536 * 10);
    EXPECT_EQ(count_of(id), 65536);
    EXPECT_EQ(ZTIMER_iCount(), 0);
}

TEST_F(TimerTest, AutoResetRepeatsUntilRemoved)
{
    uint16_t id = ZTIMER_vCreat(500, 1, 1, record, 0);
    run_ms(2500);
    ASSERT_EQ(count_of(id), 5);
    for (size_t i = 0; i < g_fired.size(); i++) EXPECT_EQ(g_fired[i].second, 1000 + 500 * (i + 1));
    ZTIMER_vRemove(id);
    run_ms(2000);
    EXPECT_EQ(count_of(id), 5);
    EXPECT_EQ(ZTIMER_iCount(), 0);
}

TEST_F(TimerTest, RemovedInsideOwnCallbackIsFreedAtNextTick)
{
    uint16_t id = ZTIMER_vCreat(100, 1, 1, remove_self, 0);
    uint16_t other = ZTIMER_vCreat(100, 1, 1, record, 0);
    run_ms(100);
    EXPECT_EQ(count_of(id), 1);
    EXPECT_EQ(ZTIMER_iCount(), 2);  // marked, not yet freed
    EXPECT_FALSE(ZTIMER_bIsLive(id));
    run_ms(10);
    EXPECT_EQ(ZTIMER_iCount(), 1);
    run_ms(500);
    EXPECT_EQ(count_of(id), 1);
    EXPECT_GE(count_of(other), 5);
}

TEST_F(TimerTest, CallbackMayRemoveAnotherTimerDueInTheSameTick)
{
    static uint16_t victim;
    auto killer = [](uint16_t id, uintptr_t) {
        g_fired.emplace_back(id, g_now);
        ZTIMER_vRemove(victim);
    };
    uint16_t k = ZTIMER_vCreat(100, 1, 0, killer, 0);
    victim = ZTIMER_vCreat(100, 1, 0, record, 0);
    run_ms(200);
    EXPECT_EQ(count_of(k), 1);
    EXPECT_EQ(count_of(victim), 0);
}

TEST_F(TimerTest, RestartPostponesByAWholeInterval)
{
    uint16_t id = ZTIMER_vCreat(1000, 1, 0, record, 0);
    run_ms(500);
    ZTIMER_vRestart(id);
    run_ms(990);
    EXPECT_EQ(count_of(id), 0);
    run_ms(10);
    ASSERT_EQ(count_of(id), 1);
    EXPECT_EQ(g_fired[0].second, 2500u);
}

TEST_F(TimerTest, RemoveOrRestartOfUnknownIdsDoesNothing)
{
    uint16_t id = ZTIMER_vCreat(100, 2, 0, record, 0);
    ZTIMER_vRemove(0);
    ZTIMER_vRemove(999);
    ZTIMER_vRestart(0);
    ZTIMER_vRestart(999);
    run_ms(200);
    EXPECT_EQ(count_of(id), 2);
}

TEST_F(TimerTest, IdsCountUpFromTheLastEntry)
{
    EXPECT_EQ(ZTIMER_vCreat(100, 1, 0, record, 0), 1);
    EXPECT_EQ(ZTIMER_vCreat(100, 1, 0, record, 0), 2);
    EXPECT_EQ(ZTIMER_vCreat(100, 1, 0, record, 0), 3);
    run_ms(100);  // all fired and freed
    EXPECT_EQ(ZTIMER_iCount(), 0);
    EXPECT_EQ(ZTIMER_vCreat(100, 1, 0, record, 0), 1);
}

TEST_F(TimerTest, WrappedIdsSkipLiveTimers)
{
    // A long-lived timer with id 1, then enough short ones to walk the counter round.
    uint16_t keep = ZTIMER_vCreat(1000000, 1, 1, record, 0);
    ASSERT_EQ(keep, 1);
    uint16_t last = 0;
    for (int i = 0; i < 65534; i++) {
        last = ZTIMER_vCreat(1000000, 1, 0, record, 0);
        ASSERT_NE(last, 0);
    }
    EXPECT_EQ(last, 65535);
    // Every id is taken now.
    EXPECT_EQ(ZTIMER_vCreat(10, 1, 0, record, 0), 0);
    // Free id 2: the next id wraps past 65535 and skips the live id 1.
    ZTIMER_vRemove(2);
    ZTIMER_vTick();
    uint16_t next = ZTIMER_vCreat(10, 1, 0, record, 0);
    EXPECT_EQ(next, 2);
    ZTIMER_vRemove(next);
    ZTIMER_vRemove(keep);
    ZTIMER_vTick();
    EXPECT_FALSE(ZTIMER_bIsLive(keep));
    EXPECT_TRUE(ZTIMER_bIsLive(3));
}

TEST_F(TimerTest, RemovedButNotFreedIdIsNotReused)
{
    uint16_t a = ZTIMER_vCreat(100, 1, 1, record, 0);
    uint16_t b = ZTIMER_vCreat(100, 1, 1, record, 0);
    ZTIMER_vRemove(b);  // still in the list until the next tick
    ZTIMER_vRemove(a);
    uint16_t c = ZTIMER_vCreat(100, 1, 1, record, 0);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    ZTIMER_vRemove(c);  // must hit c, not the removed b
    run_ms(200);
    EXPECT_EQ(count_of(c), 0);
}

std::atomic<int> g_onceFired{0};
void fired_once(uint16_t, uintptr_t) { g_onceFired++; }

// The coordinator-upgrade thread makes and removes timers while the loop ticks and runs callbacks:
// the list stays sound (a freed entry in use shows under AddressSanitizer) and none is lost.
TEST_F(TimerTest, AnotherThreadMakesAndRemovesTimersWhileTheLoopTicks)
{
    const int kRounds = 2000;
    g_onceFired = 0;
    std::atomic<bool> done{false};
    std::thread maker([&] {
        for (int i = 0; i < kRounds; i++) {
            ASSERT_NE(ZTIMER_vCreat(10, 1, 0, fired_once, 0), 0);
            // The loop may tick freely while this thread waits for a core: the longest interval
            // keeps the doomed timer from coming due before it is removed.
            uint16_t doomed = ZTIMER_vCreat(UINT32_MAX, 1, 1, record, 0);
            ZTIMER_vRestart(doomed);
            ZTIMER_vRemove(doomed);
        }
        done = true;
    });
    while (!done) {
        run_ms(10);
    }
    maker.join();
    run_ms(20);
    EXPECT_EQ(g_onceFired, kRounds);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(ZTIMER_iCount(), 0);
}

TEST_F(TimerTest, TheLoopIsArmedForTheEarliestPendingTimerOnly)
{
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    uint16_t slow = ZTIMER_vCreat(300, 1, 0, record, 0);
    EXPECT_EQ(ZTIMER_u64NextDue(), 1300u);
    uint16_t fast = ZTIMER_vCreat(100, 1, 0, record, 0);
    EXPECT_EQ(ZTIMER_u64NextDue(), 1100u);
    uint16_t poller = ZTIMER_vCreat(50, 0, 1, record, 0);
    ZTIMER_vSleep(poller);
    ZTIMER_vRemove(fast);
    // The walk at the armed time finds nothing due and moves on to the next live timer; the sleeping
    // one and the removed one are not waited for.
    g_now = 1100;
    ZTIMER_vTick();
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(ZTIMER_u64NextDue(), 1300u);
    // Woken, the poller counts its interval from now and comes first.
    g_now = 1200;
    ZTIMER_vWake(poller);
    EXPECT_EQ(ZTIMER_u64NextDue(), 1250u);
    ZTIMER_vWake(poller);  // awake already: its interval keeps running
    g_now = 1240;
    ZTIMER_vWake(poller);
    EXPECT_EQ(ZTIMER_u64NextDue(), 1250u);
    g_now = 1250;
    ZTIMER_vTick();
    EXPECT_EQ(count_of(poller), 1);
    EXPECT_EQ(ZTIMER_u64NextDue(), 1300u);
    ZTIMER_vSleep(poller);
    g_now = 1300;
    ZTIMER_vTick();
    EXPECT_EQ(count_of(slow), 1);
    EXPECT_EQ(count_of(poller), 1);
    // Only the sleeping poller is left: nothing to wake the loop for.
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    EXPECT_EQ(ZTIMER_iCount(), 1);
}

// Walked only when the armed time comes, as the loop does: every timer fires on its own
// millisecond, not on a coarser step, equal deadlines in the order the timers were made, and the
// loop wakes once per distinct deadline.
TEST_F(TimerTest, DrivenAtItsArmedTimesEveryTimerFiresOnItsMillisecondInDeadlineOrder)
{
    uint16_t a = ZTIMER_vCreat(7, 3, 0, record, 0);
    uint16_t late = ZTIMER_vCreat(30, 1, 0, record, 0);
    uint16_t b = ZTIMER_vCreat(7, 1, 0, record, 0);
    uint16_t rep = ZTIMER_vCreat(13, 1, 1, record, 0);
    int walks = 0;
    std::set<uint64_t> deadlines;
    while (ZTIMER_u64NextDue() <= 1040) {
        g_now = ZTIMER_u64NextDue();
        deadlines.insert(g_now);
        ZTIMER_vTick();
        walks++;
    }
    std::vector<std::pair<uint16_t, uint64_t>> want = {
        {a, 1007}, {b, 1007}, {rep, 1013}, {a, 1014}, {a, 1021}, {rep, 1026}, {late, 1030}, {rep, 1039},
    };
    EXPECT_EQ(g_fired, want);
    EXPECT_EQ(walks, (int)deadlines.size());
    EXPECT_EQ(ZTIMER_u64NextDue(), 1052u);  // only the repeating one is left
}

std::atomic<int> g_loopFired{0};
std::vector<std::pair<uint64_t, uint64_t>> g_dueAndFired;  // loop thread only
std::mutex g_handLock;
std::condition_variable g_handCv;
bool g_handOff = false;
uint16_t g_guard = 0;

void loop_record(uint16_t, uintptr_t due)
{
    g_dueAndFired.emplace_back((uint64_t)due, ZTIMER_u64Now());
    g_loopFired++;
}

void hand_to_thread(uint16_t id, uintptr_t due)
{
    loop_record(id, due);
    std::lock_guard<std::mutex> lock(g_handLock);
    g_handOff = true;
    g_handCv.notify_all();
}

void from_thread(uint16_t id, uintptr_t due)
{
    loop_record(id, due);
    ZTIMER_vRemove(g_guard);
}

void guard_fired(uint16_t, uintptr_t) { ADD_FAILURE() << "the loop slept through a timer another thread made"; }

// On the real loop and clock: no timer fires before its millisecond, a timer made on another thread wakes the sleeping loop, and with no timer left nothing keeps the
// loop awake: it runs out of events and returns.
TEST(TimerLoopTest, TheRealLoopWakesForDueTimersOnlyAndReturnsWhenNoneIsLeft)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
    ZTIMER_vClearAll();
    // The monotonic clock, held still while the timers are made so that each one's due time is known.
    static std::atomic<uint64_t> pinned{0};
    ZTIMER_vSetClock([]() -> uint64_t { return pinned != 0 ? pinned.load() : UTLT_u64GetMonotonicMs(); });
    ZEVENT_vInit();
    ASSERT_EQ(vTimerInit(), 0);
    uint64_t t0 = UTLT_u64GetMonotonicMs();
    pinned = t0;
    ZTIMER_vCreat(9, 1, 0, hand_to_thread, t0 + 9);
    ZTIMER_vCreat(3, 1, 0, loop_record, t0 + 3);
    ZTIMER_vCreat(1, 1, 0, loop_record, t0 + 1);
    ZTIMER_vCreat(6, 1, 0, loop_record, t0 + 6);
    g_guard = ZTIMER_vCreat(60000, 1, 0, guard_fired, 0);
    pinned = 0;
    std::thread maker([] {
        std::unique_lock<std::mutex> lock(g_handLock);
        g_handCv.wait(lock, [] { return g_handOff; });
        lock.unlock();
        uint64_t now = ZTIMER_u64Now();
        ZTIMER_vCreat(2, 1, 0, from_thread, now + 2);
    });
    ZEVENT_vDispatch();
    maker.join();
    ASSERT_EQ(g_loopFired, 5);
    // (A busy machine may run the loop late, and timers due by then fire in list order, so the
    // order of deadlines is checked on the driven clock above.)
    for (size_t i = 0; i < g_dueAndFired.size(); i++) EXPECT_GE(g_dueAndFired[i].second, g_dueAndFired[i].first) << i;
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    EXPECT_FALSE(ZTIMER_bIsLive(g_guard));
    ZTIMER_vClearAll();
    ZTIMER_vSetClock(nullptr);
}

}  // namespace

}  // namespace timer_test
