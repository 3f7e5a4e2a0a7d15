/*
 * Keeps the clock in use in one atomic pointer, preset to the system clock; the release store lets
 * a reader on another thread see an installed clock fully built.
 */
#include "components/base/clock.h"

#include <time.h>

#include <atomic>

namespace velk {
namespace {
const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};
}  // namespace

const Clock& Clock::get() { return *g_clock.load(std::memory_order_acquire); }

void Clock::set(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}

struct timeval SystemClock::wallTime() const {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

int64_t SystemClock::monotonicMs() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions are cut: 2 s and 1999999 ns give 2001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace velk
