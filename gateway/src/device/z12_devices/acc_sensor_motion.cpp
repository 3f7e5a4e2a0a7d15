/*
 * Builds a motion timeline from a sensor that reports only motion. A motion report schedules a
 * check two seconds later and then goes to the base class; the check raises "motion" itself if no
 * such event was noted meanwhile. Motion restarts a minute counter, whose ticks raise "no_motion"
 * at fixed marks. Both events pass through uploadEvent, which stores the security state, and for
 * listed models also uploads the per-mark properties and informs the central service if it has
 * subscribed.
 */
#include "device/z12_devices/acc_sensor_motion.h"

#include <exception>
#include <string>

#include "contracts/isender.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kMotionRes = "0.4.85";
// Minutes after the last motion at which "no_motion" is raised.
constexpr int kNoMotionMarks[] = {1, 2, 5, 10, 20, 30};
constexpr int kLastMark = 30;

}  // namespace

void SendCentralMessage(const std::shared_ptr<iDeviceManager>& manager, const std::string& method,
                        const std::string& did, const std::string& model, const json& params) {
  // Without a manager or a sender the message is dropped silently.
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) return;
  sender->send({{"id", sender->nextId()},
                {"_to", accessory::kCentralAddress},
                {"method", method},
                {"sid", did},
                {"model", model},
                {"params", params}},
               true);
}

Z12SensorMotionDevice::Z12SensorMotionDevice(std::weak_ptr<iDeviceManager> manager,
                                             std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  noMotionTimer_.initialize(deviceManager_.lock(), kTickSeconds, false, [this] { onNoMotionTick(); });
}

void Z12SensorMotionDevice::onNoMotionTick() {
  ++noMotionMinutes_;
  for (int mark : kNoMotionMarks) {
    // Marks are in minutes and events in seconds: the fifth tick matches mark 5 and raises
    // "no_motion" with 300.
    if (mark == noMotionMinutes_) onTimeoutEvent(noMotionMinutes_ * 60);
  }
  // The comparison is strict, so tick 30 still raises its event and tick 31 stops the timer and
  // clears the count.
  if (noMotionMinutes_ > kLastMark) {
    noMotionTimer_.disable();
    noMotionMinutes_ = 0;
  }
}

void Z12SensorMotionDevice::onTimeoutEvent(int seconds) {
  try {
    uploadEvent("no_motion", json::array({seconds}), false, false);
  } catch (const std::exception& e) {
    VLOGW("onTimeoutEvent Exception: %s", e.what());
  }
}

void Z12SensorMotionDevice::restartTimeline() {
  // The count must return to zero with the timer, or the marks would be measured from an earlier
  // motion.
  noMotionTimer_.disable();
  noMotionMinutes_ = 0;
  noMotionTimer_.restart();
}

void Z12SensorMotionDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                  bool checkChange, const std::string&) {
  if (resId == kMotionRes) {
    // Every motion report is uploaded, even with an unchanged value.
    checkChange = false;
    if (!isHeartbeat) {
      // The delayed call holds only a weak pointer, so it does not keep a removed device alive and
      // does nothing once the device is gone.
      std::weak_ptr<BasicDevice> weak = shared_from_this();
      motionChecks_.after(deviceManager_.lock(), kMotionCheckSeconds, [weak] {
        auto self = std::static_pointer_cast<Z12SensorMotionDevice>(weak.lock());
        if (self) self->onMotionCheck();
      });
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

// A motion report that did not become a listed model's "motion" event still gives one.
void Z12SensorMotionDevice::onMotionCheck() {
  // The flag is set by uploadEvent for listed models only. The restart below is what begins the
  // timeline for the others.
  if (!motionSeen_) {
    uploadEvent("motion", json::array(), false, false);
    restartTimeline();
  }
  // Cleared last because the uploadEvent call above can set the flag again; left set, it would
  // suppress the next check's event.
  motionSeen_ = false;
}

void Z12SensorMotionDevice::uploadEvent(const std::string& name, const json& args, bool isHeartbeat,
                                        bool noDeviceKeys) {
  try {
    Z12Device::uploadEvent(name, args, isHeartbeat, false);
    (void)noDeviceKeys;
    if (name == "motion") {
      updateProperty("security_state", Value(false), false);
    } else if (name == "no_motion") {
      updateProperty("security_state", Value(true), false);
    }
    // Unlisted models stop here, with the event sent and the security state already stored.
    if (!accessory::ModelInList(deviceManager_.lock(), accessory::kMotionTimelineModels, model_)) return;
    if (name == "motion") {
      motionSeen_ = true;
      // New motion clears the whole set, "no_motion_60" to "no_motion_1800", before the timeline
      // starts again.
      for (int mark : kNoMotionMarks) {
        Z12SensorMotionDevice::uploadProp("no_motion_" + std::to_string(mark * 60), Value(int64_t(0)), isHeartbeat);
      }
      restartTimeline();
      if (centralSubscribed()) sendCentralProp("no_motion", 0);
    } else if (name == "no_motion" && args.is_array()) {
      const json& seconds = args.at(0);
      const int64_t n = seconds.get<int64_t>();
      // Only the mark just reached is set: an argument of 120 sets "no_motion_120" to 1, and
      // earlier marks keep their 1 until the next motion.
      Z12SensorMotionDevice::uploadProp("no_motion_" + std::to_string(n), Value(int64_t(1)), isHeartbeat);
      if (centralSubscribed()) sendCentralProp("no_motion", seconds);
    }
  } catch (const std::exception& e) {
    VLOGW("uploadEvent Exception: %s", e.what());
  }
}

void Z12SensorMotionDevice::uploadProp(const std::string& name, const Value& value, bool isHeartbeat) {
  Z12Device::uploadProp(name, value, isHeartbeat);
  // Illumination goes to the central service as an event, after the normal upload, whereas the
  // no-motion state goes as a property.
  if (name == "illumination" && centralSubscribed()) sendCentralEvent("illumination", json::array({value.toJson()}));
}

bool Z12SensorMotionDevice::centralSubscribed() {
  return accessory::IsLocalRegistered(did_, model_, accessory::kCentralAddress);
}

void Z12SensorMotionDevice::sendCentralProp(const std::string& name, const json& params) {
  SendCentralMessage(deviceManager_.lock(), "prop." + name, did_, model_, params);
}

void Z12SensorMotionDevice::sendCentralEvent(const std::string& name, const json& params) {
  SendCentralMessage(deviceManager_.lock(), "event." + name, did_, model_, params);
}

}  // namespace velk
