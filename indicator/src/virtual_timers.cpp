/*
 * Simulates one-shot timers on a clock that moves when told to. Armed timers sit in a map ordered
 * by due time and then by arming number, so its first element is the next to fire. A record hung
 * on each ticker remembers its map key, which lets disarm() find the element directly.
 */
#include "virtual_timers.h"

namespace {
struct entry {
    bool armed = false;
    std::pair<int64_t, uint64_t> key;
};
}  // namespace

virtual_timers::~virtual_timers()
{
    // Tickers that outlive the backend must not reach back into it.
    for (auto &d : due_) {
        delete static_cast<entry *>(slot(*d.second));
        slot(*d.second) = nullptr;
    }
}

void virtual_timers::arm(ev_ticker &t, int32_t ms)
{
    // A ticker has at most one element in the map; arming it again replaces the earlier due time.
    disarm(t);
    auto *e = static_cast<entry *>(slot(t));
    if (!e) slot(t) = e = new entry;
    e->armed = true;
    e->key = {now_ + ms, seq_++};
    due_[e->key] = &t;
}

void virtual_timers::disarm(ev_ticker &t)
{
    auto *e = static_cast<entry *>(slot(t));
    if (!e || !e->armed) return;
    due_.erase(e->key);
    e->armed = false;
}

bool virtual_timers::armed(const ev_ticker &t) const
{
    auto *e = static_cast<const entry *>(slot(t));
    return e && e->armed;
}

void virtual_timers::release(ev_ticker &t)
{
    disarm(t);
    delete static_cast<entry *>(slot(t));
    slot(t) = nullptr;
}

bool virtual_timers::step()
{
    if (due_.empty()) return false;
    auto first = due_.begin();
    ev_ticker *t = first->second;
    now_ = first->first.first;
    // Taken out and marked idle before expire(), which may arm the same ticker again.
    due_.erase(first);
    static_cast<entry *>(slot(*t))->armed = false;
    if (service()) service()->expire(*t);
    return true;
}

void virtual_timers::advance(int64_t ms)
{
    // With a 100 ms endless ticker started at 0, advance(250) fires at 100 and 200, since re-armed
    // timers are picked up too, and leaves the clock at 250.
    int64_t target = now_ + ms;
    while (!due_.empty() && due_.begin()->first.first <= target) step();
    now_ = target;
}

int64_t virtual_timers::next_due() const
{
    return due_.empty() ? -1 : due_.begin()->first.first - now_;
}
