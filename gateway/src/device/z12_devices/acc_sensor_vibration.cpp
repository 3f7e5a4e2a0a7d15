/*
 * Counts quiet minutes on a repeating timer and turns some of them into "no_vibration" events. A
 * live report of value 1 restarts the timer and zeroes the count; each tick raises the count, may
 * send an event, and at the last minute stops the timer.
 */
#include "device/z12_devices/acc_sensor_vibration.h"

#include <exception>

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kVibrationRes = "13.1.85";

bool IsEventMinute(int32_t minute) {
  switch (minute) {
    case 1: case 2: case 5: case 10: case 20: case 30: return true;
    default: return false;
  }
}

}  // namespace

Z12SensorVibrationDevice::Z12SensorVibrationDevice(std::weak_ptr<iDeviceManager> manager,
                                                   std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  // The timer belongs to the device, so its callback never outlives it.
  quietTimer_.initialize(deviceManager_.lock(), kTickSeconds, false, [this] { onQuietTick(); });
}

void Z12SensorVibrationDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                     bool checkChange, const std::string& devSrc) {
  if (!isHeartbeat && resId == kVibrationRes) {
    // A value that cannot be read as an integer is only logged, so the base handling below still
    // gets the report.
    try {
      if (value.asInt() == 1) {
        quietTimer_.restart();
        quietMinutes_ = 0;
      }
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
}

void Z12SensorVibrationDevice::onQuietTick() {
  ++quietMinutes_;
  // The event carries seconds, not minutes: the tenth tick sends 10 * 60 = 600.
  if (IsEventMinute(quietMinutes_)) onTimeoutEvent(quietMinutes_ * kTickSeconds);
  // Tick 31 sends nothing; it only stops the timer until the next vibration.
  if (quietMinutes_ >= kLastMinute) {
    quietTimer_.disable();
    quietMinutes_ = 0;
  }
}

void Z12SensorVibrationDevice::onTimeoutEvent(int seconds) {
  try {
    Z12Device::uploadEvent("no_vibration", json::array({seconds}), false, false);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

}  // namespace velk
