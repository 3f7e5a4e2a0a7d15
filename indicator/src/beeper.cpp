/*
 * Plays timed patterns on the buzzer by alternating a tone with silence. Starting a pattern
 * silences the previous one, picks the tone, sounds it at once and sets the ticker's interval and
 * limit; the expiries then flip between gap and tone. The on/off flag, the fast flag and the tone
 * carry the pattern from one expiry to the next.
 */
#include "beeper.h"

#include <climits>

#include "logger.h"

namespace {
// 2n - 1 expiries: n tones and the n - 1 gaps between them; 0 (endless) for n below 1.
int32_t tone_limit(int64_t tones)
{
    if (tones < 1) return 0;
    // Three tones give 5 expiries: off, on, off, on, off, so the last one leaves silence.
    int64_t limit = 2 * tones - 1;
    return limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
}
}  // namespace

beeper::~beeper()
{
    // The ticker stops first, so no expiry reaches this object while it is torn down.
    timers_.stop_ticker(*this);
    close();
}

void beeper::open()
{
    if (!handle_) handle_ = AalBuzzer_Open();
}

void beeper::close()
{
    if (!handle_) return;
    AalBuzzer_Close(handle_);
    handle_ = nullptr;
}

void beeper::sound(int64_t value)
{
    if (!handle_ || value < 0) return;
    if (value == 0)
        AalBuzzer_Stop(handle_);
    else
        AalBuzzer_Set(handle_, static_cast<uint32_t>(value));
}

void beeper::silence()
{
    on_ = false;
    fast_ = false;
    timers_.stop_ticker(*this);
    sound(0);
}

void beeper::beep(int32_t n)
{
    silence();
    tone_ = TONE_BEEP;
    sound(tone_);
    on_ = true;
    fast_ = true;
    interval = 300;
    limit = tone_limit(n);
    timers_.start_ticker(*this);
}

void beeper::whistle(int32_t n)
{
    silence();
    tone_ = TONE_BEEP;
    sound(tone_);
    fast_ = false;
    on_ = true;
    log(LOG_DEBUG, "%s:repeat=%d\n", "whistle", n);
    interval = 800;
    limit = tone_limit(n);
    timers_.start_ticker(*this);
}

void beeper::alarmSet(int32_t seconds, int32_t volume)
{
    // A tone and its gap take 500 ms, so 5 seconds become 10 tones; widening before doubling
    // avoids overflow.
    int64_t tones = 2 * static_cast<int64_t>(seconds);
    log(LOG_DEBUG, "%s:repeat=%lld,vol=%d\n", "alarmSet", static_cast<long long>(tones), volume);
    silence();
    switch (volume) {
    // Volume 0 still runs the ticker pattern, only with silence in place of the tone.
    case 0: tone_ = 0; break;
    case 1: tone_ = TONE_ALARM_LOW; break;
    case 2: tone_ = TONE_BEEP; break;
    default: tone_ = TONE_ALARM_OTHER; break;
    }
    sound(tone_);
    on_ = true;
    fast_ = true;
    interval = 300;
    limit = tone_limit(tones);
    timers_.start_ticker(*this);
}

void beeper::on_clock()
{
    // The flag tells which phase just ended; the interval chosen is the length of the one now
    // beginning.
    if (on_) {
        sound(0);
        interval = fast_ ? 200 : 400;
    } else {
        sound(tone_);
        interval = fast_ ? 300 : 800;
    }
    on_ = !on_;
}
