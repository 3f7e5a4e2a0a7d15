// Motion sensors ("sensor_motion"): the single motion report becomes a timeline, a "motion"
// event and then "no_motion" events and properties 1, 2, 5, 10, 20 and 30 minutes after the last
// motion. The stored "security_state" (read by the arming lists) is false after motion and true
// once quiet. Listed models also mirror their no-motion state and illumination to the central
// service while it has subscribed to every device.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12SensorMotionDevice : public Z12Device {
 public:
  static constexpr int kMotionCheckSeconds = 2;
  static constexpr int kTickSeconds = 60;

  Z12SensorMotionDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  bool isTimelineRunning() { return noMotionTimer_.isPending(); }

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;
  void uploadProp(const std::string& name, const Value& value, bool isHeartbeat) override;
  void uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat, bool noDeviceKeys) override;

 private:
  void onNoMotionTick();
  void onTimeoutEvent(int seconds);
  void onMotionCheck();
  void restartTimeline();
  void sendCentralProp(const std::string& name, const nlohmann::json& params);
  void sendCentralEvent(const std::string& name, const nlohmann::json& params);
  bool centralSubscribed();

  accessory::OwnedTimer noMotionTimer_;
  int32_t noMotionMinutes_ = 0;
  bool motionSeen_ = false;
  accessory::OwnedDelays motionChecks_;
};

// Sends {"id", "_to": 128, "method": prefix + name, "sid", "model", "params"} at once.
void SendCentralMessage(const std::shared_ptr<iDeviceManager>& manager, const std::string& method,
                        const std::string& did, const std::string& model, const nlohmann::json& params);

}  // namespace velk
