// The buzzer: short beeps, long whistles and the alarm, each a pattern of tones on a ticker.
// Every pattern first stops the one that runs and ends silent.
#pragma once

#include <cstdint>

#include "aal.h"
#include "ticker.h"

class beeper : public ev_ticker {
public:
    explicit beeper(ticker_service &timers) : timers_(timers) {}
    ~beeper() override;

    void open();
    void close();
    // n tones of 300 ms with 200 ms gaps; n < 1: without end.
    void beep(int32_t n);
    // n tones of 800 ms with 400 ms gaps; n < 1: without end.
    void whistle(int32_t n);
    // 2t tones of 300 ms with 200 ms gaps at the volume's tone; t < 1: without end.
    void alarmSet(int32_t seconds, int32_t volume);
    void silence();

    void on_clock() override;

    bool is_open() const { return handle_ != nullptr; }
    uint32_t tone() const { return tone_; }

private:
    void sound(int64_t value);

    ticker_service &timers_;
    AalBuzzerHandle *handle_ = nullptr;
    bool on_ = false;
    bool fast_ = false;
    uint32_t tone_ = 0;
};
