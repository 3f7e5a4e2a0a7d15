// A failure that repeats while a peer stays away (a socket that is not there, a broker that is
// down): the first one is worth a warning, the following ones only a debug line, and a warning
// again at most once per interval, with the number of failures since the previous warning. A
// success starts over; the failures since the last warning are then the caller's to say, so the
// count of a run that ends is not lost with it. Times are the caller's monotonic milliseconds, so
// tests can drive them.
#pragma once

#include <cstdint>

namespace velk {

class RepeatedFailure {
 public:
  static constexpr int64_t kWarnIntervalMs = 60000;

  explicit RepeatedFailure(int64_t intervalMs = kWarnIntervalMs) : intervalMs_(intervalMs) {}

  // Counts one failure at `nowMs`. True when it is to be logged as a warning; then *count is the
  // number of failures since the previous warning, this one included (1 for the first).
  bool fail(int64_t nowMs, uint64_t* count);
  // The failures in a row before this success; starts over.
  uint64_t succeed();
  uint64_t failures() const { return inARow_; }
  // Failures since the last warning: counted and not yet said.
  uint64_t unwarned() const { return sinceWarning_; }

 private:
  int64_t intervalMs_;
  int64_t warnedAtMs_ = 0;
  uint64_t inARow_ = 0;
  uint64_t sinceWarning_ = 0;
};

}  // namespace velk
