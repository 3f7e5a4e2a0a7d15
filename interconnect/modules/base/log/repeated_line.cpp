#include "base/log/repeated_line.h"

#include <chrono>

namespace rux {
namespace log {

bool RepeatedLine::Due(uint64_t* skipped) {
  const int64_t now =
      now_ ? now_()
           : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_ms_ >= 0 && now - last_ms_ < interval_ms_) {
    ++skipped_;
    return false;
  }
  last_ms_ = now;
  if (skipped) *skipped = skipped_;
  skipped_ = 0;
  return true;
}

void RepeatedLine::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ms_ = -1;
  skipped_ = 0;
}

}  // namespace log
}  // namespace rux
