// Timer backend on virtual milliseconds: nothing comes due until advance() moves the clock.
// Timers due at the same moment fire in the order they were armed.
#pragma once

#include <map>
#include <utility>

#include "ticker.h"

class virtual_timers : public timer_backend {
public:
    ~virtual_timers() override;
    void arm(ev_ticker &t, int32_t ms) override;
    void disarm(ev_ticker &t) override;
    bool armed(const ev_ticker &t) const override;
    void release(ev_ticker &t) override;
    int64_t now_ms() const override { return now_; }

    // Moves the clock forward by ms, firing every timer that comes due on the way.
    void advance(int64_t ms);
    // Moves the clock to the next due timer and fires it; false when none is armed.
    bool step();
    // Milliseconds to the next due timer, or -1.
    int64_t next_due() const;

private:
    using key = std::pair<int64_t, uint64_t>;
    std::map<key, ev_ticker *> due_;
    uint64_t seq_ = 0;
    int64_t now_ = 0;
};
