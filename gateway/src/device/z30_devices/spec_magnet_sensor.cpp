/*
 * Adds timed follow-ups to three sensors built on Z30Device. Their report handlers let the base
 * class process a report first and then control a timer. The contact and motion sensors count
 * ticks and feed the count back through handlePropReport as property 2.2, as if the device had
 * reported it; the vibration sensor clears its state after a delay.
 */
#include "device/z30_devices/spec_magnet_sensor.h"

#include <exception>

#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

// ---- contact ----

SpecMagnetSensor::SpecMagnetSensor(std::weak_ptr<iDeviceManager> manager) : Z30Device(std::move(manager)) {
  timer_.initialize(deviceManager_.lock(), kTickSeconds, false, [this] { onTick(); });
}

bool SpecMagnetSensor::handlePropReport(int siid, int piid, const json& value) {
  const bool changed = Z30Device::handlePropReport(siid, piid, value);
  if (siid != 2 || !changed) return changed;
  if (piid != 1) return true;
  try {
    // Either new value ends the count in progress. True then publishes zero through this same
    // method, which returns early for 2.2 and leaves the timer alone; false starts counting.
    timer_.disable();
    Value contact;
    contact.set(value);
    if (contact.asBool()) {
      minutes_ = 0;
      return handlePropReport(2, 2, 0);
    }
    timer_.restart();
  } catch (const std::exception& e) {
    VLOGW("handlePropReport Exception:%s", e.what());
  }
  return true;
}

// Event 2.1 goes out once per count, on the first tick, because minutes_ returns to zero only when
// the contact reads true.
void SpecMagnetSensor::onTick() {
  minutes_ = static_cast<uint8_t>(minutes_ + 1);
  if (minutes_ <= kLastMinute) handlePropReport(2, 2, static_cast<unsigned>(minutes_));
  if (minutes_ == 1) handleEventReport(2, 1, json::array());
  if (minutes_ >= kLastMinute) timer_.disable();
}

// ---- motion ----

SpecMotionSensor::SpecMotionSensor(std::weak_ptr<iDeviceManager> manager) : Z30Device(std::move(manager)) {
  timer_.initialize(deviceManager_.lock(), kTickSeconds, false, [this] { onTick(); });
}

void SpecMotionSensor::handleEventReport(int siid, int eiid, const json& arguments) {
  Z30Device::handleEventReport(siid, eiid, arguments);
  if (siid != 2 || eiid != 1) return;
  // Motion during a count discards the elapsed time: ticks_ and 2.2 both return to zero.
  ticks_ = 0;
  timer_.restart();
  handlePropReport(2, 2, 0);
}

void SpecMotionSensor::onTick() {
  ++ticks_;
  // Only these ticks are published, as ticks_ times 60: tick 5 gives 300, while ticks 3 and 4 send
  // nothing.
  switch (ticks_) {
    case 1:
    case 2:
    case 5:
    case 10:
    case 20:
    case 30:
      handlePropReport(2, 2, ticks_ * 60);
      break;
    default:
      break;
  }
  if (ticks_ >= kLastTick) {
    timer_.disable();
    ticks_ = 0;
  }
}

// ---- vibration ----

SpecVibrationSensor::SpecVibrationSensor(std::weak_ptr<iDeviceManager> manager) : Z30Device(std::move(manager)) {
  timer_.initialize(deviceManager_.lock(), kDefaultResetSeconds, true, [this] { onReset(); });
}

bool SpecVibrationSensor::init(const std::string& did, const std::string& model, const std::string& mac,
                               const std::string& version, bool isNewJoin) {
  if (!Z30Device::init(did, model, mac, version, isNewJoin)) return false;
  Value stored;
  // Seeds the sensitivity only when none is stored, so an earlier choice survives.
  if (!getProperty("4.3", stored)) updateProperty("4.3", Value(int64_t(2)), false);
  return true;
}

int SpecVibrationSensor::ResetDelaySeconds(int64_t sensitivity) {
  switch (sensitivity) {
    case 1: return 1;
    case 2: return 5;
    case 3: return 10;
    case 4: return 0;
    default: return kDefaultResetSeconds;
  }
}

void SpecVibrationSensor::handleEventReport(int siid, int eiid, const json& arguments) {
  Z30Device::handleEventReport(siid, eiid, arguments);
  if (siid != 6 || (eiid != 1 && eiid != 2)) return;
  Value stored;
  // Zero is not a listed level, so a missing sensitivity gets the default delay.
  int64_t sensitivity = 0;
  try {
    if (getProperty("4.3", stored)) sensitivity = stored.asInt();
  } catch (const std::exception& e) {
    // A sensitivity that is not a number keeps the default delay.
    VLOGW("handleEventReport Exception:%s", e.what());
  }
  // Set up again for each event because the sensitivity may have changed: level 3 resets after 10
  // seconds, level 4 after 0.
  timer_.initialize(deviceManager_.lock(), ResetDelaySeconds(sensitivity), true, [this] { onReset(); });
  timer_.restart();
}

void SpecVibrationSensor::onReset() {
  updateProperty("6.1", Value(int64_t(0)), false);
  updateProperty("6.2", Value(int64_t(0)), false);
}

}  // namespace velk
