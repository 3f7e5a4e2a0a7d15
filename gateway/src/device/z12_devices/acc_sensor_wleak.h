// Water-leak sensors ("sensor_wleak"): a "no_leak" event that only repeats a heartbeat's state is
// not uploaded; every other event goes up as usual.
#pragma once

#include "device/z12_device.h"

namespace velk {

class Z12SensorWleakDevice : public Z12Device {
 public:
  Z12SensorWleakDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : Z12Device(std::move(manager), std::move(config)) {}

 protected:
  void uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat, bool noDeviceKeys) override;
};

}  // namespace velk
