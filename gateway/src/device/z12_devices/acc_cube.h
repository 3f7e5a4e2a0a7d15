// The cube controller ("cube"): its rotation angle and time reports and the "rotate" gesture
// become one "rotate" event with [angle, time].
#pragma once

#include <cstdint>

#include "device/z12_device.h"

namespace velk {

class Z12CubeDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;
  static constexpr int32_t kDefaultRotateTime = 500;

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  int32_t rotateAngle_ = 0;
  int32_t rotateTime_ = kDefaultRotateTime;
};

}  // namespace velk
