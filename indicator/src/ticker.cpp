/*
 * Builds repeating and counted tickers out of one-shot timers. The backend calls expire() for a
 * due timer; it counts, runs the ticker's handlers and arms the timer again unless the ticker has
 * run out or was restarted or stopped meanwhile. Each ticker points to the service that last
 * started it, so its destructor can withdraw it.
 */
#include "ticker.h"

ev_ticker::~ev_ticker()
{
    if (service_) service_->forget(*this);
}

class ticker_service::tick : public ev_ticker {
public:
    explicit tick(ticker_service &owner) : ev_ticker(1000, 0), owner_(owner) {}
    void on_clock() override { owner_.on_tick(); }

private:
    ticker_service &owner_;
};

ticker_service::ticker_service(timer_backend &timers) : timers_(timers), tick_(new tick(*this))
{
    timers_.bind(this);
}

ticker_service::~ticker_service()
{
    // Goes first: the tick's destructor calls forget(), which still needs this service and its
    // backend.
    delete tick_;
    if (timers_.service() == this) timers_.bind(nullptr);
}

void ticker_service::start_ticker(ev_ticker &t)
{
    // A ticker has one timer record, so the old service's backend must free its own before this
    // one makes another.
    if (t.service_ && t.service_ != this) t.service_->forget(t);
    t.service_ = this;
    if (timers_.armed(t)) timers_.disarm(t);
    t.count = 0;
    t.generation_++;
    if (t.interval < 1 || t.limit < 0) return;
    timers_.arm(t, t.interval);
}

void ticker_service::stop_ticker(ev_ticker &t)
{
    t.generation_++;
    if (t.service_ != this) return;
    if (timers_.armed(t)) timers_.disarm(t);
    t.count = 0;
}

void ticker_service::start_tick()
{
    start_ticker(*tick_);
}

void ticker_service::expire(ev_ticker &t)
{
    time_is_over = false;
    if (&t == tick_) {
        t.on_clock();
        timers_.arm(t, 1000);
        return;
    }
    bool over = false;
    // With limit 3 the third expiry stops the ticker, which resets count to 0, and sets the flags
    // before on_clock() runs, so the handler already sees them.
    if (t.limit > 0 && ++t.count >= t.limit) {
        stop_ticker(t);
        time_is_over = true;
        is_alarm = false;
        over = true;
    }
    // Read after stop_ticker() has bumped it, so a later difference comes from on_clock(). The
    // ticker is used again below, so on_clock() must not destroy it.
    uint64_t generation = t.generation_;
    t.on_clock();
    if (over) {
        t.on_time_over();
        return;
    }
    // on_clock may have restarted or stopped the ticker itself: that choice stands.
    if (t.generation_ != generation) return;
    if (t.interval >= 1) timers_.arm(t, t.interval);
}

void ticker_service::forget(ev_ticker &t)
{
    if (t.service_ != this) return;
    if (timers_.armed(t)) timers_.disarm(t);
    timers_.release(t);
    t.service_ = nullptr;
}
