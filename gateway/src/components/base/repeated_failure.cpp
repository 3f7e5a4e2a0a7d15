/*
 * Keeps the length of the current run apart from the failures not yet reported, so muted failures
 * reach the next warning.
 */
#include "components/base/repeated_failure.h"

namespace velk {

bool RepeatedFailure::fail(int64_t nowMs, uint64_t* count) {
  ++inARow_;
  ++sinceWarning_;
  // The first failure of a run warns whatever warnedAtMs_ says, since succeed() leaves that time
  // in place.
  if (inARow_ > 1 && nowMs - warnedAtMs_ < intervalMs_) return false;
  warnedAtMs_ = nowMs;
  if (count != nullptr) *count = sinceWarning_;
  sinceWarning_ = 0;
  return true;
}

uint64_t RepeatedFailure::succeed() {
  const uint64_t before = inARow_;
  inARow_ = 0;
  sinceWarning_ = 0;
  return before;
}

}  // namespace velk
