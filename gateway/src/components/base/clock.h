// The one source of time of the gateway application. Production code reads time only through
// Clock::get(); unit tests install their own clock with Clock::set() to drive long timers.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace velk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time with microseconds (for log stamps and calendar use).
  virtual struct timeval wallTime() const = 0;
  // Monotonic milliseconds since an arbitrary origin (for deadlines and idle times).
  virtual int64_t monotonicMs() const = 0;

  // The clock in use: the system clock unless a test installed another one.
  static const Clock& get();
  // Installs `clock` (not owned, must outlive its use); nullptr restores the system clock.
  static void set(const Clock* clock);
};

class SystemClock : public Clock {
 public:
  struct timeval wallTime() const override;
  int64_t monotonicMs() const override;
};

}  // namespace velk
