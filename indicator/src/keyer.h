// The key's gestures: click, double click, numbered series clicks (3 to 10) and hold seconds,
// from the levels the key reader hands to the loop (0 pressed, 1 released). Press and release
// times are on the ticker service's monotonic clock: when the reader took the level, so a loop
// busy with a shell command or a slow script start does not stretch the gaps of a series.
#pragma once

#include <cstdint>

#include "ticker.h"

class keyer_event {
public:
    virtual ~keyer_event() = default;
    virtual void on_hold(int32_t seconds) = 0;
    virtual void on_click(int32_t count) = 0;
    virtual void on_double_click(int32_t count) = 0;
    virtual void on_persist_click(int32_t count) = 0;
};

class keyer : public ev_ticker {
public:
    // A first click is shorter than this; a later click of a series ends within the series gap
    // of the previous release.
    static const int64_t CLICK_MS = 400;
    static const int64_t SERIES_GAP_MS = 600;

    keyer(ticker_service &timers, int32_t key_id, keyer_event *listener);
    ~keyer() override;

    // A level taken at at_ms (the ticker service's clock); without it, taken now.
    void on_level(int level, int64_t at_ms);
    void on_level(int level) { on_level(level, timers_.now_ms()); }
    virtual void on_press(int64_t at_ms);
    virtual void on_release(int64_t at_ms);
    void on_clock() override;  // the hold ticker: one second more

    int32_t key_id() const { return key_id_; }
    int32_t click_count() const { return click_count_; }
    bool pressed() const { return pressed_; }

protected:
    ticker_service &timers_;

private:
    int32_t key_id_;
    keyer_event *listener_;
    uint8_t last_level_ = 1;
    int32_t hold_seconds_ = 0;
    int64_t press_time_ = 0, release_time_ = 0;
    bool has_press_ = false, has_release_ = false;
    int32_t click_count_ = 0;
    bool pressed_ = false;
};
