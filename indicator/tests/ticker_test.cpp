// Ticker bookkeeping on virtual milliseconds: counts, limits, restarts, interval changes, the
// two alarm flags and the one-second tick.
#include <gtest/gtest.h>

#include <vector>

#include "ticker.h"
#include "virtual_timers.h"

namespace {

// Records the virtual time of each callback. Through next_interval and stop_self it can also
// change or stop itself from inside on_clock, where the service is still handling the expiry;
// stop_self needs service to be set.
struct probe : ev_ticker {
    probe(virtual_timers &clock, int32_t interval, int32_t limit) : ev_ticker(interval, limit), clock(clock) {}
    void on_clock() override
    {
        clocks.push_back(clock.now_ms());
        if (next_interval) interval = next_interval;
        if (stop_self) service->stop_ticker(*this);
    }
    void on_time_over() override { overs.push_back(clock.now_ms()); }
    virtual_timers &clock;
    ticker_service *service = nullptr;
    std::vector<int64_t> clocks, overs;
    int32_t next_interval = 0;
    bool stop_self = false;
};

struct tickers : ::testing::Test {
    virtual_timers clock;
    ticker_service service{clock};
};

// The second start comes at 1000, so the next expiry is at 1100. The count has to return to 0 on a
// start, or the limit of 1 would already be used up.
TEST_F(tickers, limit_one_fires_once_then_reports_and_restarts_from_zero)
{
    probe p(clock, 100, 1);
    service.start_ticker(p);
    clock.advance(1000);
    EXPECT_EQ(p.clocks, (std::vector<int64_t>{100}));
    EXPECT_EQ(p.overs, (std::vector<int64_t>{100}));
    EXPECT_FALSE(service.running(p));
    service.start_ticker(p);
    EXPECT_EQ(p.count, 0);
    clock.advance(1000);
    EXPECT_EQ(p.clocks, (std::vector<int64_t>{100, 1100}));
    EXPECT_EQ(p.overs.size(), 2u);
}

// Four expiries 50 ms apart end at 200, and on_time_over comes in the same millisecond as the last
// on_clock.
TEST_F(tickers, counted_ticker_runs_limit_times)
{
    probe p(clock, 50, 4);
    service.start_ticker(p);
    clock.advance(1000);
    EXPECT_EQ(p.clocks, (std::vector<int64_t>{50, 100, 150, 200}));
    EXPECT_EQ(p.overs, (std::vector<int64_t>{200}));
}

// The service must read the interval after on_clock returns: the first expiry is at 100, then 130,
// 160 and 190, with 220 beyond the end.
TEST_F(tickers, interval_changed_in_on_clock_takes_effect_for_the_next_expiry)
{
    probe p(clock, 100, 0);
    p.next_interval = 30;
    service.start_ticker(p);
    clock.advance(200);
    EXPECT_EQ(p.clocks, (std::vector<int64_t>{100, 130, 160, 190}));
}

// The restart at 60 drops the deadline at 100 and sets a new one at 160.
TEST_F(tickers, starting_a_running_ticker_restarts_it)
{
    probe p(clock, 100, 0);
    service.start_ticker(p);
    clock.advance(60);
    service.start_ticker(p);
    clock.advance(100);
    EXPECT_EQ(p.clocks, (std::vector<int64_t>{160}));
}

TEST_F(tickers, zero_interval_or_negative_limit_never_fires)
{
    probe zero(clock, 0, 0), negative(clock, 10, -1);
    service.start_ticker(zero);
    service.start_ticker(negative);
    clock.advance(5000);
    EXPECT_TRUE(zero.clocks.empty());
    EXPECT_TRUE(negative.clocks.empty());
}

// The service must not arm the ticker again after on_clock when the callback has stopped it.
TEST_F(tickers, stop_inside_on_clock_is_not_undone)
{
    probe p(clock, 100, 0);
    p.service = &service;
    p.stop_self = true;
    service.start_ticker(p);
    clock.advance(1000);
    EXPECT_EQ(p.clocks.size(), 1u);
    EXPECT_FALSE(service.running(p));
}

// Started as b, a, c, so the tags come as 2, 1, 3 and not in order of construction.
TEST_F(tickers, equal_deadlines_fire_in_start_order)
{
    std::vector<int> order;
    struct tagged : ev_ticker {
        tagged(int tag, std::vector<int> &order) : ev_ticker(100, 1), tag(tag), order(order) {}
        void on_clock() override { order.push_back(tag); }
        int tag;
        std::vector<int> &order;
    } a(1, order), b(2, order), c(3, order);
    service.start_ticker(b);
    service.start_ticker(a);
    service.start_ticker(c);
    clock.advance(100);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

// The counted run-out at 250 + 300 = 550 sets time_is_over and clears is_alarm. At 999 nothing
// else has expired, so time_is_over still holds; the tick at 1000 clears it but leaves the alarm
// that was set again.
TEST_F(tickers, counted_run_out_sets_time_over_and_ends_the_alarm_until_the_next_expiry)
{
    service.start_tick();
    probe p(clock, 300, 1);
    service.is_alarm = true;
    clock.advance(250);
    service.start_ticker(p);  // due at 550
    clock.advance(300);
    EXPECT_TRUE(service.time_is_over);
    EXPECT_FALSE(service.is_alarm);
    service.is_alarm = true;
    clock.advance(449);  // the tick at 1000 is the next expiry
    EXPECT_TRUE(service.time_is_over);
    clock.advance(1);
    EXPECT_FALSE(service.time_is_over);
    EXPECT_TRUE(service.is_alarm);  // only a counted run-out clears it
}

// With limit 0 there is no run-out: an expiry clears time_is_over, as any plain expiry does, and
// leaves is_alarm alone.
TEST_F(tickers, endless_ticker_leaves_the_flags)
{
    probe p(clock, 100, 0);
    service.is_alarm = true;
    service.time_is_over = true;
    service.start_ticker(p);
    clock.advance(100);
    EXPECT_TRUE(service.is_alarm);
    EXPECT_FALSE(service.time_is_over);
}

// Ticks fall at 1000, 2000 and 3000, and the remaining 500 ms add none.
TEST_F(tickers, tick_calls_on_tick_every_second)
{
    struct counting : ticker_service {
        using ticker_service::ticker_service;
        void on_tick() override { ticks++; }
        int ticks = 0;
    };
    virtual_timers own;
    counting s(own);
    s.start_tick();
    own.advance(3500);
    EXPECT_EQ(s.ticks, 3);
}

TEST_F(tickers, destroyed_ticker_leaves_no_timer_behind)
{
    {
        probe p(clock, 100, 0);
        service.start_ticker(p);
    }
    // The fixture does not start the tick, so the probe's timer was the only one and -1 means that
    // none is pending. A timer left behind would call into the destroyed probe during the advance
    // below.
    EXPECT_EQ(clock.next_due(), -1);
    clock.advance(1000);
}

}  // namespace
