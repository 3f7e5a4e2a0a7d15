// Door and window contacts ("sensor_magnet"): "open"/"close" with a "status" property, and
// "no_close" when a door stays open longer than the stored "no_close_sec" (60 s by default). The
// stored "security_state" (read by the arming lists) is true while closed.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12SensorMagnetDevice : public Z12Device {
 public:
  static constexpr int32_t kDefaultNoCloseSeconds = 60;

  Z12SensorMagnetDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  // The stored delay is read when the timer is made: at construction and again once the
  // device's stored properties are loaded.
  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;

  int32_t noCloseSeconds() const { return noCloseSeconds_; }
  bool isNoCloseRunning() { return noCloseTimer_.isPending(); }

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;
  void uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat, bool noDeviceKeys) override;

 private:
  void initNoCloseTimer();
  void onNoCloseTimeout();

  accessory::OwnedTimer noCloseTimer_;
  int32_t noCloseSeconds_ = kDefaultNoCloseSeconds;
};

}  // namespace velk
