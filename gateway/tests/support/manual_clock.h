// A clock that tests drive by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "components/base/clock.h"

namespace velk {
namespace test {

class ManualClock : public Clock {
 public:
  struct timeval wallTime() const override {
    int64_t us = wall_us_.load();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
  }
  int64_t monotonicMs() const override { return mono_ms_.load(); }

  void advanceMs(int64_t ms) {
    mono_ms_ += ms;
    wall_us_ += ms * 1000;
  }
  void setWall(struct timeval tv) { wall_us_ = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

 private:
  std::atomic<int64_t> mono_ms_{1000000};
  std::atomic<int64_t> wall_us_{1700000000LL * 1000000};
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* c) { Clock::set(c); }
  ~ScopedClock() { Clock::set(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace test
}  // namespace velk
