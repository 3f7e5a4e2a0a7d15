/*
 * Keeps a door contact's stored closed state and raises "no_close" when the door has been open for
 * the configured delay. Raw reports update the state before the base class handles them. Events
 * pass through uploadEvent, which uploads them for listed models and then sets the state and the
 * timer from the event name. The timer's expiry comes back through the same uploadEvent.
 */
#include "device/z12_devices/acc_sensor_magnet.h"

#include <exception>

namespace velk {

using json = nlohmann::json;

Z12SensorMagnetDevice::Z12SensorMagnetDevice(std::weak_ptr<iDeviceManager> manager,
                                             std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  initNoCloseTimer();
}

bool Z12SensorMagnetDevice::init(const std::string& did, const std::string& model, const std::string& mac,
                                 const std::string& version, bool isNewJoin) {
  if (!Z12Device::init(did, model, mac, version, isNewJoin)) return false;
  initNoCloseTimer();
  return true;
}

void Z12SensorMagnetDevice::initNoCloseTimer() {
  // A missing or non-integer stored value leaves the current delay in place, at first the 60
  // second default.
  Value stored;
  if (getProperty("no_close_sec", stored) && (stored.kind() == Value::kInt || stored.kind() == Value::kUint)) {
    noCloseSeconds_ = static_cast<int32_t>(stored.asInt());
  }
  noCloseTimer_.initialize(deviceManager_.lock(), noCloseSeconds_, true, [this] { onNoCloseTimeout(); });
}

void Z12SensorMagnetDevice::onNoCloseTimeout() {
  // The delay travels as the only argument, for example [60], and uploadEvent reads it back as the
  // value of the "no_close" property.
  uploadEvent("no_close", json::array({noCloseSeconds_}), false, false);
}

void Z12SensorMagnetDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                  bool checkChange, const std::string&) {
  try {
    if (resId == "3.1.85") updateProperty("security_state", Value(value.asInt() == 0), isHeartbeat);
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

void Z12SensorMagnetDevice::uploadEvent(const std::string& name, const json& args, bool isHeartbeat, bool) {
  try {
    if (accessory::ModelInList(deviceManager_.lock(), accessory::kMagnetStatusModels, model_)) {
      if (name == "open" || name == "close") {
        Z12Device::uploadProp("status", Value(name), isHeartbeat);
        // Both opening and closing reset the property, so an elapsed delay from the previous
        // opening does not linger.
        Z12Device::uploadProp("no_close", Value(int64_t(0)), isHeartbeat);
        Z12Device::uploadEvent(name, args, isHeartbeat, false);
      } else if (name == "no_close" && args.is_array()) {
        Z12Device::uploadProp("no_close", Value(args.at(0).get<int64_t>()), isHeartbeat);
        Z12Device::uploadEvent(name, args, isHeartbeat, false);
      } else {
        Z12Device::uploadEvent(name, args, isHeartbeat, false);
      }
    }
    // From here on the steps apply to listed and unlisted models alike.
    updateProperty("security_state", Value(name == "close"), isHeartbeat);
    if (name == "open") {
      noCloseTimer_.restart();
    } else {
      // Names other than "open" stop the timer, including its own "no_close", so one opening gives
      // one timeout event.
      noCloseTimer_.disable();
    }
  } catch (const std::exception& e) {
    VLOGW("uploadEvent Exception: %s", e.what());
  }
}

}  // namespace velk
