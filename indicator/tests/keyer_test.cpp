// Key gestures on the driven clock: the click and series thresholds, long series, holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyer.h"
#include "testing/support/last_of.h"
#include "virtual_timers.h"

namespace {

struct listener : keyer_event {
    void on_hold(int32_t s) override { events.push_back("hold " + std::to_string(s)); }
    void on_click(int32_t n) override { events.push_back("click"); }
    void on_double_click(int32_t n) override { events.push_back("double " + std::to_string(n)); }
    void on_persist_click(int32_t n) override { events.push_back("series " + std::to_string(n)); }
    std::vector<std::string> events;
};

struct keys : ::testing::Test {
    void SetUp() override { clock.advance(100000); }  // a clock that does not start at 0
    void press(int64_t down_ms)
    {
        key.on_level(0);
        clock.advance(down_ms);
        key.on_level(1);
    }
    virtual_timers clock;
    ticker_service service{clock};
    listener l;
    keyer key{service, 0, &l};
};

TEST_F(keys, first_click_must_be_shorter_than_400_ms)
{
    press(399);
    EXPECT_EQ(l.events, std::vector<std::string>{"click"});
    clock.advance(5000);
    l.events.clear();
    press(400);
    EXPECT_TRUE(l.events.empty());
    clock.advance(100);
    press(100);  // a quick click after the long press starts a new series
    EXPECT_EQ(l.events, std::vector<std::string>{"click"});
}

TEST_F(keys, series_gap_is_600_ms_between_releases)
{
    press(100);
    clock.advance(500);
    press(100);  // releases 600 ms apart
    EXPECT_EQ(l.events, (std::vector<std::string>{"click", "double 2"}));
    clock.advance(5000);
    l.events.clear();
    press(100);
    clock.advance(501);
    press(100);  // 601 ms apart: not a double click, and not reported at all
    EXPECT_EQ(l.events, std::vector<std::string>{"click"});
    EXPECT_EQ(key.click_count(), 0);
}

TEST_F(keys, later_clicks_of_a_series_may_be_long)
{
    press(100);
    clock.advance(50);
    press(550);  // 600 ms after the previous release
    EXPECT_EQ(l.events, (std::vector<std::string>{"click", "double 2"}));
}

TEST_F(keys, ten_clicks_then_a_new_series)
{
    for (int i = 0; i < 11; i++) {
        press(100);
        clock.advance(100);
    }
    std::vector<std::string> want = {"click", "double 2"};
    for (int n = 3; n <= 10; n++) want.push_back("series " + std::to_string(n));
    want.push_back("click");
    EXPECT_EQ(l.events, want);
}

// The loop may take levels long after the reader read them (a shell command blocks it): the
// gaps of a series are those of the reads.
TEST_F(keys, a_series_counts_from_when_each_level_was_read)
{
    int64_t read_at = clock.now_ms();
    for (int i = 0; i < 3; i++) {
        clock.advance(2000);
        key.on_level(0, read_at);
        key.on_level(1, read_at + 100);
        read_at += 200;
    }
    EXPECT_EQ(l.events, (std::vector<std::string>{"click", "double 2", "series 3"}));
}

TEST_F(keys, a_press_more_than_600_ms_after_the_release_starts_afresh)
{
    press(100);
    clock.advance(601);
    key.on_level(0);
    EXPECT_EQ(key.click_count(), 0);
    clock.advance(100);
    key.on_level(1);
    EXPECT_EQ(l.events, (std::vector<std::string>{"click", "click"}));
}

TEST_F(keys, holding_ticks_every_second_and_is_no_click)
{
    key.on_level(0);
    clock.advance(12000);
    key.on_level(1);
    std::vector<std::string> want;
    for (int s = 1; s <= 12; s++) want.push_back("hold " + std::to_string(s));
    EXPECT_EQ(l.events, want);
    clock.advance(5000);
    EXPECT_EQ(l.events.size(), 12u);
    key.on_level(0);  // hold seconds start again from 0
    clock.advance(1000);
    EXPECT_EQ(test::LastOf(l.events), "hold 1");
}

TEST_F(keys, repeated_levels_and_a_release_without_press_are_ignored)
{
    key.on_level(1);
    key.on_level(0);
    key.on_level(0);
    clock.advance(100);
    key.on_level(1);
    key.on_level(1);
    key.on_level(7);
    EXPECT_EQ(l.events, std::vector<std::string>{"click"});
}

}  // namespace
