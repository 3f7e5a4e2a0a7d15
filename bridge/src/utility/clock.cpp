/*
 * Keeps one pointer to the clock in use, the system's own until set_clock swaps it; the pointer
 * does not own its target, so an installed clock must outlive its use.
 */
#include "utility/clock.h"

#include <time.h>

namespace velk {
namespace {

class SystemClock : public ClockSource {
public:
    int64_t steady_seconds() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec;
    }
    timeval wall_time() const override
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
};

SystemClock system_clock;
ClockSource* current = &system_clock;

}  // namespace

ClockSource& clock() { return *current; }

void set_clock(ClockSource* source) { current = source ? source : &system_clock; }

}  // namespace velk
