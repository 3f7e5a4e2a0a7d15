/*
 * Keeps a base reading and records later readings as differences from it, newest first. Once a
 * fourth sample arrives the oldest is dropped, the remaining three are uploaded and the base moves
 * to the current reading.
 */
#include "device/power_cost.h"

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "components/base/clock.h"
#include "contracts/isender.h"

namespace velk {

namespace {

// The difference of the low 32 bits, in signed 32-bit arithmetic (wrapping, never overflowing).
int32_t Diff32(int64_t a, int64_t b) {
  // Unsigned subtraction wraps: 4294967301 against 4294967295 gives 5 - 4294967295 = 6.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) -
                              static_cast<uint32_t>(static_cast<uint64_t>(b)));
}

}  // namespace

void PowerCostAccumulator::add(int64_t reading) {
  const int64_t now = static_cast<int64_t>(Clock::get().wallTime().tv_sec);
  if (samples_.empty()) {
    samples_.insert(samples_.begin(), PowerCostSample{now, 0});
    lastTime_ = now;
    lastReading_ = reading;
    return;
  }
  // With base 1000, a reading of 1080 inside the quiet time is ignored, while 1150 is stored as
  // 150.
  if (Diff32(now, lastTime_) <= kMaxQuietSeconds && Diff32(reading, lastReading_) <= kMinRise) return;
  samples_.insert(samples_.begin(), PowerCostSample{now, Diff32(reading, lastReading_)});
  // The base stays put while the history fills, so 1150, 1200 and 1300 give 150, 200 and 300.
  if (samples_.size() <= kUploadSamples) return;
  samples_.pop_back();
  upload();
  lastTime_ = now;
  lastReading_ = reading;
}

void PowerCostAccumulator::upload() {
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  nlohmann::json costs = nlohmann::json::array();
  for (const PowerCostSample& s : samples_) {
    char text[48];
    std::snprintf(text, sizeof(text), "%llu,%d", static_cast<unsigned long long>(s.time), static_cast<int>(s.delta));
    costs.push_back(text);
  }
  nlohmann::json msg = {{"id", static_cast<uint32_t>(sender->nextId())},
                        {"sid", sid_},
                        {"model", model_},
                        {"method", "_async.store"},
                        {"params", {{"powerCost", costs}}}};
  sender->send(msg, false);
}

}  // namespace velk
