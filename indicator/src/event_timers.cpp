/*
 * Backs each ticker with a one-shot libevent timer whose state hangs in the ticker's slot. arm
 * creates that state on first use and reuses it afterwards, and an expiry hands the ticker to the
 * owner's service. disarm only stops the timer; release frees it and empties the slot, so a later
 * arm starts afresh.
 */
#include "event_timers.h"

#include <event2/event.h>
#include <time.h>

namespace {
struct timer_slot {
    struct event *ev;
    event_timers *owner;
    ev_ticker *ticker;
};

void fired(evutil_socket_t, short, void *arg)
{
    auto *s = static_cast<timer_slot *>(arg);
    if (s->owner->service()) s->owner->service()->expire(*s->ticker);
}
}  // namespace

void event_timers::arm(ev_ticker &t, int32_t ms)
{
    auto *s = static_cast<timer_slot *>(slot(t));
    if (!s) {
        s = new timer_slot{nullptr, this, &t};
        s->ev = evtimer_new(base_, fired, s);
        slot(t) = s;
    }
    // 2500 ms becomes 2 s and 500000 us.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    evtimer_add(s->ev, &tv);
}

void event_timers::disarm(ev_ticker &t)
{
    auto *s = static_cast<timer_slot *>(slot(t));
    if (s) evtimer_del(s->ev);
}

bool event_timers::armed(const ev_ticker &t) const
{
    auto *s = static_cast<timer_slot *>(slot(t));
    return s && evtimer_pending(s->ev, nullptr);
}

void event_timers::release(ev_ticker &t)
{
    auto *s = static_cast<timer_slot *>(slot(t));
    if (!s) return;
    event_free(s->ev);
    delete s;
    slot(t) = nullptr;
}

int64_t event_timers::now_ms() const
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
