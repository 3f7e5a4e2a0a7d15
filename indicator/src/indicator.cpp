/*
 * Lights one LED through the AalLed calls and keeps the look it should return to. led does the
 * switching and, as a ticker, the blinking; rgb sets the colour channels and picks the pattern.
 * set_solid, blink_fast and blink_slow store their look with remember, while flash and flash_even
 * leave the stored one for restore to bring back. shut_down_ holds restore and
 * blink_slow_unless_off dark until reopen or a newly stored look clears it.
 */
#include "indicator.h"

#include "silent_mode.h"

namespace {
const int32_t FAST_OFF = 100, FAST_ON = 200;
const int32_t SLOW_OFF = 200, SLOW_ON = 800;
const int32_t EVEN_OFF = 500, EVEN_ON = 500;
}  // namespace

led::led(ticker_service &timers, int32_t id, rgb *owner)
    : node(id), timers_(timers), owner_(owner), handle_(AalLed_Open(id))
{
}

led::~led()
{
    timers_.stop_ticker(*this);
    if (handle_) AalLed_Close(handle_);
}

void led::set_channel(int channel, int32_t value)
{
    AalLed_SetChannel(handle_, channel, static_cast<uint16_t>(value));
}

void led::turn_on()
{
    // Silent mode drops only the switch call; channel writes and the blink ticker go on.
    if (!silent_mode()) AalLed_Switch(handle_, 1);
}

void led::turn_off()
{
    if (!silent_mode()) AalLed_Switch(handle_, 0);
}

void led::toggle()
{
    if (AalLed_IsOn(handle_) == 1)
        turn_off();
    else
        turn_on();
}

void led::blink(int32_t off_ms, int32_t on_ms, int32_t count)
{
    off_ms_ = off_ms;
    on_ms_ = on_ms;
    turn_off();
    interval = on_ms;
    // Each flash takes two toggles: count 3 gives limit 6, so a light that starts dark also ends
    // dark.
    limit = count < 1 ? 0 : 2 * count;
    timers_.start_ticker(*this);
}

void led::stop_blink()
{
    timers_.stop_ticker(*this);
    turn_off();
}

void led::on_clock()
{
    toggle();
    // Chosen after the toggle, from the real state: a fast blink waits 200 ms if now lit, 100 ms
    // if now dark.
    interval = AalLed_IsOn(handle_) == 1 ? on_ms_ : off_ms_;
}

void led::on_time_over()
{
    // Nothing is restored here; bringing the standing look back is left to the listener.
    if (owner_ && owner_->listener()) owner_->listener()->on_blink_over();
}

rgb::rgb(ticker_service &timers, led_event *listener) : list(true), listener_(listener)
{
    add(new led(timers, 0, this));
}

rgb::~rgb()
{
    light().stop_blink();
}

void rgb::write(colour c)
{
    light().set_channel(0, c.c0);
    light().set_channel(1, c.c1);
    light().set_channel(2, c.c2);
}

void rgb::remember(colour c, bool blinking, bool fast)
{
    standing_ = c;
    blinking_ = blinking;
    fast_ = fast;
    shut_down_ = false;
}

void rgb::go_dark()
{
    light().stop_blink();
    light().turn_off();
}

void rgb::set_solid(colour c)
{
    go_dark();
    write(c);
    light().turn_on();
    remember(c, false, false);
}

void rgb::blink_fast(colour c)
{
    go_dark();
    write(c);
    light().blink(FAST_OFF, FAST_ON, 0);
    remember(c, true, true);
}

void rgb::blink_slow(colour c)
{
    go_dark();
    write(c);
    light().blink(SLOW_OFF, SLOW_ON, 0);
    remember(c, true, false);
}

// shut_down_ is neither read nor cleared: the flash runs even then, and a later restore goes dark.
void rgb::flash(colour c, int32_t count)
{
    go_dark();
    write(c);
    light().blink(FAST_OFF, FAST_ON, count);
}

void rgb::flash_even(colour c, int32_t count)
{
    go_dark();
    write(c);
    light().blink(EVEN_OFF, EVEN_ON, count);
}

void rgb::blink_slow_unless_off(colour c)
{
    if (shut_down_)
        go_dark();
    else
        blink_slow(c);
}

void rgb::reopen()
{
    go_dark();
    write(standing_);
    if (blinking_) {
        if (fast_)
            light().blink(FAST_OFF, FAST_ON, 0);
        else
            light().blink(SLOW_OFF, SLOW_ON, 0);
    } else {
        light().turn_on();
    }
    shut_down_ = false;
}

void rgb::restore()
{
    if (shut_down_)
        go_dark();
    else
        reopen();
}

void rgb::shut_down()
{
    shut_down_ = true;
    go_dark();
}
