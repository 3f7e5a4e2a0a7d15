/*
 * Turns key levels into click, series and hold reports. A level change goes through on_level to
 * on_press, which starts the one-second hold ticker, or to on_release, which judges the click by
 * the times passed in and stops that ticker. The series count carries over from one release to the
 * next.
 */
#include "keyer.h"

keyer::keyer(ticker_service &timers, int32_t key_id, keyer_event *listener)
    : ev_ticker(1000, 0), timers_(timers), key_id_(key_id), listener_(listener)
{
}

keyer::~keyer()
{
    timers_.stop_ticker(*this);
}

void keyer::on_level(int level, int64_t at_ms)
{
    if (level != 0 && level != 1) return;
    // last_level_ starts at 1, so a release seen before any press is dropped here.
    if (level == last_level_) return;
    hold_seconds_ = 0;
    if (level == 0)
        on_press(at_ms);
    else
        on_release(at_ms);
    last_level_ = static_cast<uint8_t>(level);
}

void keyer::on_press(int64_t now)
{
    pressed_ = true;
    press_time_ = now;
    has_press_ = true;
    if (has_release_ && now - release_time_ > SERIES_GAP_MS) click_count_ = 0;
    interval = 1000;
    limit = 0;
    timers_.start_ticker(*this);
}

void keyer::on_release(int64_t now)
{
    if (!has_press_) return;
    pressed_ = false;
    bool had_release = has_release_;
    int64_t previous = release_time_;
    release_time_ = now;
    has_release_ = true;
    if (click_count_ <= 0) {
        if (now - press_time_ < CLICK_MS) {
            click_count_ = 1;
            if (listener_) listener_->on_click(1);
        }
    } else if (had_release && now - previous <= SERIES_GAP_MS) {
        click_count_++;
        int32_t n = click_count_;
        // Restarts the count after the tenth, so the next short click is reported as a single one.
        if (n == 10) click_count_ = 0;
        if (listener_) {
            if (n == 2)
                listener_->on_double_click(2);
            else if (n >= 3 && n <= 10)
                listener_->on_persist_click(n);
        }
    } else {
        // A press within the gap but a release past it, such as releases at 100 and 750 ms, ends
        // the series without a report.
        click_count_ = 0;
    }
    timers_.stop_ticker(*this);
}

void keyer::on_clock()
{
    hold_seconds_++;
    if (listener_) listener_->on_hold(hold_seconds_);
}
