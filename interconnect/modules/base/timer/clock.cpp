/*
 * Keeps the one installed clock pointer and falls back to the system clock when it is null.
 */
#include "base/timer/clock.h"

#include <time.h>

#include "base/timer/timer.h"

namespace rux {

namespace {
ClockSource system_clock;
std::atomic<ClockSource*> installed{nullptr};
}  // namespace

int64_t ClockSource::WallNs() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ClockSource& GetClock() {
  ClockSource* c = installed.load();
  return c ? *c : system_clock;
}

void SetClock(ClockSource* clock) { installed.store(clock); }

void ManualClock::Advance(uint64_t ms) {
  // Time moves before the wake-up, since the loop thread reads NowMs when it handles the signal.
  now_ms_ += ms;
  TimerManager::GetInstance().OnClockAdvanced();
}

}  // namespace rux
