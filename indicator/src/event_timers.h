// Timer backend over libevent one-shot timer events of one event base.
#pragma once

#include "ticker.h"

struct event_base;

class event_timers : public timer_backend {
public:
    explicit event_timers(event_base *base) : base_(base) {}
    void arm(ev_ticker &t, int32_t ms) override;
    void disarm(ev_ticker &t) override;
    bool armed(const ev_ticker &t) const override;
    void release(ev_ticker &t) override;
    int64_t now_ms() const override;

private:
    event_base *base_;
};
