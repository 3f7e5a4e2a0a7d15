// A line that repeats while a condition lasts (a peer that stays away, a retry that keeps failing):
// the first is written, the next ones are counted and written at most once an interval, with the
// count of those left out; Clear when the condition ends, so its next start is written at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <utility>

namespace rux {
namespace log {

class RepeatedLine {
 public:
  // now: milliseconds of a monotonic clock (the steady clock when empty; tests give their own).
  explicit RepeatedLine(int64_t interval_ms = 60000, std::function<int64_t()> now = nullptr)
      : interval_ms_(interval_ms), now_(std::move(now)) {}
  // True when the line is to be written now; *skipped: the occurrences left out since the last one.
  bool Due(uint64_t* skipped);
  void Clear();

 private:
  std::mutex mutex_;
  const int64_t interval_ms_;
  const std::function<int64_t()> now_;
  int64_t last_ms_ = -1;
  uint64_t skipped_ = 0;
};

}  // namespace log
}  // namespace rux
