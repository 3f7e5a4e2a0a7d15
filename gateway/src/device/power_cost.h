// The energy accounting of one metering plug, socket or switch: it turns the cumulative energy
// readings the device reports into a short history of consumption deltas and uploads them to the
// cloud store ("_async.store", key "powerCost"). The history is not stored; a restart begins empty.
// Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk {

class ISender;

struct PowerCostSample {
  int64_t time;   // seconds since the epoch
  int32_t delta;  // difference of readings against the base
};

class PowerCostAccumulator {
 public:
  static constexpr int64_t kMaxQuietSeconds = 1800;
  static constexpr int64_t kMinRise = 100;
  static constexpr size_t kUploadSamples = 3;

  PowerCostAccumulator(std::weak_ptr<ISender> sender, std::string sid, std::string model)
      : sender_(std::move(sender)), sid_(std::move(sid)), model_(std::move(model)) {}

  // One cumulative reading, stamped with the current time.
  void add(int64_t reading);

  // Newest first.
  const std::vector<PowerCostSample>& samples() const { return samples_; }

 private:
  void upload();

  std::weak_ptr<ISender> sender_;
  std::string sid_;
  std::string model_;
  std::vector<PowerCostSample> samples_;
  int64_t lastTime_ = 0;
  int64_t lastReading_ = 0;
};

}  // namespace velk
