// The RGB indicator: one LED (id 0) with three channels, its blink timer, and the remembered
// standing pattern that solid and blinking steps set and reopen/restore show again. Flashes
// overlay the standing pattern without changing it.
#pragma once

#include <cstdint>

#include "aal.h"
#include "containers.h"
#include "ticker.h"

class rgb;

struct colour {
    int32_t c0, c1, c2;
};

// The listener a counted blink reports its end to.
class led_event {
public:
    virtual ~led_event() = default;
    virtual void on_blink_over() = 0;
};

class led : public ev_ticker, public node {
public:
    // Opens the LED device; without it every later operation does nothing.
    led(ticker_service &timers, int32_t id, rgb *owner);
    ~led() override;

    void set_channel(int channel, int32_t value);
    void turn_on();
    void turn_off();
    void toggle();
    // Starts dark; the first dark phase lasts the on time; count < 1 blinks without end, else the
    // blink ends dark after count flashes and reports the end to the listener.
    void blink(int32_t off_ms, int32_t on_ms, int32_t count);
    void stop_blink();

    void on_clock() override;
    void on_time_over() override;

    AalLedHandle *handle() const { return handle_; }

private:
    ticker_service &timers_;
    rgb *owner_;
    AalLedHandle *handle_;
    int32_t off_ms_ = 0;
    int32_t on_ms_ = 0;
};

class rgb : public list {
public:
    rgb(ticker_service &timers, led_event *listener);
    ~rgb() override;

    void set_solid(colour c);
    void blink_fast(colour c);
    void blink_slow(colour c);
    void flash(colour c, int32_t count);
    void flash_even(colour c, int32_t count);
    void blink_slow_unless_off(colour c);
    void reopen();
    void restore();
    void shut_down();
    void go_dark();

    led_event *listener() const { return listener_; }
    colour standing() const { return standing_; }
    bool blinking() const { return blinking_; }
    bool fast() const { return fast_; }
    bool is_shut_down() const { return shut_down_; }

private:
    led &light() const { return *static_cast<led *>(at(0)); }
    void write(colour c);
    void remember(colour c, bool blinking, bool fast);

    led_event *listener_;
    colour standing_ = {0, 0, 0};
    bool blinking_ = false;
    bool fast_ = false;
    bool shut_down_ = false;
};
