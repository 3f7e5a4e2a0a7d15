// Vibration sensors ("vibration"): after each vibration report a minute counter restarts, and
// "no_vibration" events follow 1, 2, 5, 10, 20 and 30 minutes later while no new vibration comes;
// the counter stops after 31 quiet minutes.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12SensorVibrationDevice : public Z12Device {
 public:
  static constexpr int kTickSeconds = 60;
  static constexpr int32_t kLastMinute = 31;

  Z12SensorVibrationDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  bool isCounting() { return quietTimer_.isPending(); }

 protected:
  // A vibration (not a heartbeat) restarts the quiet minutes; the base handling follows always.
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  void onQuietTick();
  void onTimeoutEvent(int seconds);

  accessory::OwnedTimer quietTimer_;
  int32_t quietMinutes_ = 0;
};

}  // namespace velk
