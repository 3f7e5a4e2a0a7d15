// Zigbee 3.0 spec sensors with gateway-side timing on top of the generic spec device. The contact
// sensor counts the minutes its contact (2.1) stays false in 2.2 and raises event 2.1 after the
// first minute; the motion sensor reports in 2.2 how long no motion was seen; the vibration sensor
// clears its state properties 6.1 and 6.2 a few seconds after a vibration event. Each timer is
// owned by its device and released with it, so it never fires for a removed device.
#pragma once

#include <cstdint>
#include <memory>

#include "device/z12_devices/accessory_support.h"
#include "device/z30_device.h"

namespace velk {

class SpecMagnetSensor : public Z30Device {
 public:
  static constexpr int kTickSeconds = 60;
  static constexpr uint8_t kLastMinute = 60;

  explicit SpecMagnetSensor(std::weak_ptr<iDeviceManager> manager);

  bool handlePropReport(int siid, int piid, const nlohmann::json& value) override;

  bool isCounting() { return timer_.isPending(); }
  uint8_t minutes() const { return minutes_; }

 private:
  void onTick();

  accessory::OwnedTimer timer_;
  uint8_t minutes_ = 0;
};

class SpecMotionSensor : public Z30Device {
 public:
  static constexpr int kTickSeconds = 60;
  static constexpr int32_t kLastTick = 31;

  explicit SpecMotionSensor(std::weak_ptr<iDeviceManager> manager);

  void handleEventReport(int siid, int eiid, const nlohmann::json& arguments) override;

  bool isCounting() { return timer_.isPending(); }

 private:
  void onTick();

  accessory::OwnedTimer timer_;
  int32_t ticks_ = 0;
};

class SpecVibrationSensor : public Z30Device {
 public:
  static constexpr int kDefaultResetSeconds = 5;

  explicit SpecVibrationSensor(std::weak_ptr<iDeviceManager> manager);

  // Sets the sensitivity 4.3 to 2 unless the device has one stored already.
  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;

  void handleEventReport(int siid, int eiid, const nlohmann::json& arguments) override;

  // Seconds from a vibration to the reset of its state, for the sensitivity stored in 4.3.
  static int ResetDelaySeconds(int64_t sensitivity);
  bool isResetPending() { return timer_.isPending(); }

 private:
  void onReset();

  accessory::OwnedTimer timer_;
};

}  // namespace velk
