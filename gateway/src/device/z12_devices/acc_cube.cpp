/*
 * Gathers the rotation angle and time from two separate reports and joins them into one event when
 * the gesture report arrives, so the readings have to come before the gesture.
 */
#include "device/z12_devices/acc_cube.h"

#include <exception>

#include "components/base/logger.h"

namespace velk {

void Z12CubeDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool,
                                          const std::string&) {
  if (!isHeartbeat) {
    try {
      if (resId == "0.3.85") {
        rotateAngle_ = static_cast<int32_t>(value.asInt());
      } else if (resId == "0.2.85") {
        rotateTime_ = static_cast<int32_t>(value.asInt());
      } else if (resId == "13.1.85" && value.asString() == "rotate") {
        // A gesture without a fresh angle raises no event, and both readings are reset after an
        // event, so a repeated gesture cannot reuse them.
        if (rotateAngle_ != 0) {
          uploadEvent("rotate", nlohmann::json::array({rotateAngle_, rotateTime_}), false, false);
          rotateAngle_ = 0;
          rotateTime_ = kDefaultRotateTime;
        }
        return;
      }
    } catch (const std::exception& e) {
      VLOGW("handleOnResIdAndValue Exception: %s", e.what());
      return;
    }
  }
  // The cube uploads properties only when they changed, whatever its caller asked.
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, true, "");
}

}  // namespace velk
