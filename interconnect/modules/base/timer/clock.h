// The runtime's clock source. The system clock leaves the timers to libuv's own time line; a
// manual clock, installed by a test, stands in for it: timers expire only when the test advances
// it, and callback durations are measured on it, so timers of minutes run without waiting.
#pragma once

#include <stdint.h>

#include <atomic>

namespace rux {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // True when timers follow this clock instead of the loop's own time.
  virtual bool IsManual() const { return false; }
  // Milliseconds on the timers' time line (read only when IsManual).
  virtual uint64_t NowMs() const { return 0; }
  // Wall-clock nanoseconds, for measuring how long a callback ran.
  virtual int64_t WallNs() const;
};

// The installed clock; the system clock when none is installed.
ClockSource& GetClock();
// Installs a clock (null restores the system clock). Set it before the timers are bound.
void SetClock(ClockSource* clock);

class ManualClock : public ClockSource {
 public:
  ManualClock() { SetClock(this); }
  ~ManualClock() override { SetClock(nullptr); }
  bool IsManual() const override { return true; }
  uint64_t NowMs() const override { return now_ms_; }
  int64_t WallNs() const override { return static_cast<int64_t>(now_ms_.load()) * 1000000; }
  // Moves time forward and lets the timer manager fire what has come due.
  void Advance(uint64_t ms);

 private:
  std::atomic<uint64_t> now_ms_{1000000};
};

}  // namespace rux
