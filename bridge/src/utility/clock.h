// The one source of time for the bridge: a steady seconds count for durations (pending replies)
// and the wall time of day for log stamps. Tests install a clock of their own.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace velk {

class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Seconds on a clock that never jumps when the system time is set.
    virtual int64_t steady_seconds() const = 0;
    // Local time of day with microseconds, for log stamps only.
    virtual timeval wall_time() const = 0;
};

ClockSource& clock();
// Installs a clock (nullptr restores the system clock). Not for use while other threads run.
void set_clock(ClockSource* source);

}  // namespace velk
