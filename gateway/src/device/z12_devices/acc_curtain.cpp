/*
 * Keeps the curtain's reported level and its commanded target in step and passes both on. Cloud
 * commands clear followDevice_ and may record a target; level reports then come in through
 * handleOnResIdAndValue, which filters out the no-travel value, derives the on/off state and
 * compares the level with the target. A stop command acts through stopRequested_: the next level
 * report counts as the device's own move and sets followDevice_, which holds until another command
 * clears it. At start the level is read from the device, with the cloud's stored level as the
 * fallback.
 */
#include "device/z12_devices/acc_curtain.h"

#include <algorithm>
#include <exception>
#include <string>

#include "contracts/isender.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kLevelRes = "1.1.85";
constexpr const char* kBatteryRes = "8.0.2001";
constexpr const char* kFirmwareRes = "8.0.2022";
// The source tag of a move the device made by itself, and of a stop by an obstacle.
constexpr const char* kSourceDevice = "3";
constexpr const char* kSourceObstacle = "10";

const accessory::RpcRow<Z12CurtainDevice> kCurtainRows[] = {
    {"toggle_device", Z12CurtainDevice::HandleToggleDevice},
    {"set_curtain_level", Z12CurtainDevice::HandleSetCurtainValue},
    {"ctrl_device_prop", Z12CurtainDevice::HandleCtrlDevice},
    {"adjust_curtain_level", Z12CurtainDevice::HandleAdjustCurtainLevel},
};

// Converts through Value instead of json's own get, so a parameter follows the same conversion
// rules as property values do.
int64_t AsInt(const json& v) {
  Value value;
  value.set(v);
  return value.asInt();
}

}  // namespace

bool Z12CurtainDevice::start() {
  if (!Z12Device::start()) {
    VLOGE("start Z12Device::start() failed!!!");
    return false;
  }
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (loop) {
    // The queued call holds a shared pointer, so the device stays alive until the read has been
    // issued. Without a loop the start still succeeds, only with no initial read.
    std::shared_ptr<Z12CurtainDevice> self = std::static_pointer_cast<Z12CurtainDevice>(shared_from_this());
    loop->runInLoop([self] { self->readCurtainLevel(); });
  }
  return true;
}

void Z12CurtainDevice::readCurtainLevel() {
  std::shared_ptr<iZ12DeviceConfigRead> config = getConfig();
  std::string resId;
  Value out;
  // Only the resource id is wanted here, the translated value is ignored. If the empty value
  // cannot be translated, the id is looked up by name alone.
  if (!config || !config->translatePropNameAndValueToVelk("curtain_level", Value(), resId, out)) {
    if (!config || !config->getResIdByPropName("curtain_level", resId)) return;
  }
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) return;
  // The answer may come after the device is gone, so the callback holds a weak pointer and does
  // nothing when it has expired.
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  auto callback = [weak](int code, const json* answer) {
    auto self = std::static_pointer_cast<Z12CurtainDevice>(weak.lock());
    if (self) self->handleReadRsp(code, answer);
  };
  zb->read(did_, resId, callback, kReadTimeout);
  if (accessory::ModelInList(deviceManager_.lock(), accessory::kCurtainFirmwareModels, model_)) {
    zb->read(did_, kFirmwareRes, callback, kReadTimeout);
  }
}

void Z12CurtainDevice::handleReadRsp(int code, const json* answer) {
  if (code != 0 || answer == nullptr) {
    VLOGW("handleReadRsp read curtain_level from device failed, timeout!");
    return;
  }
  try {
    if (!answer->is_object() || answer->value("cmd", "") != "read_rsp") return;
    for (const json& r : answer->at("results")) {
      // A result without an error code counts as failed, and a failed one is skipped without
      // stopping the rest. A missing name or value throws and ends the loop.
      if (r.value("error_code", -1) != 0) continue;
      const std::string res = r.at("res_name").get<std::string>();
      const Value value = ValueFromZigbeeJson(r.at("value"));
      if (res == kLevelRes) {
        // The no-travel value is caught before the normal report path, so a read at start asks the
        // cloud for the last level and raises no "no_travel" event.
        if (value.asInt() == kNoTravelLevel) {
          getCloudCurtainValue();
        } else {
          handleOnResIdAndValue(kLevelRes, value, false, true, "");
        }
      } else if (res == kFirmwareRes) {
        if (value.asInt() <= 20) handleOnResIdAndValue(kFirmwareRes, value, false, true, "");
      }
    }
  } catch (const std::exception& e) {
    VLOGW("handleReadRsp Exception:%s", e.what());
  }
}

void Z12CurtainDevice::getCloudCurtainValue() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  sender->sendRequest(
      {{"id", sender->nextId()},
       {"method", "_sync.get_sub_prop"},
       {"params", {{"did", did_}, {"props", json::array({"curtain_level"})}}}},
      [weak](int code, const json& answer) {
        auto self = std::static_pointer_cast<Z12CurtainDevice>(weak.lock());
        if (self) self->handleGetCloudCurtainValueRsp(code, answer);
      },
      5, false);
}

void Z12CurtainDevice::handleGetCloudCurtainValueRsp(int code, const json& answer) {
  if (code != 0) {
    VLOGW("get cloud curtain value failed, code: %s", std::to_string(code).c_str());
    return;
  }
  try {
    if (!answer.is_object() || !answer.contains("result")) return;
    const json& result = answer.at("result");
    // The level is taken only from an answer for this device and only as text: "42" is stored as
    // 42, while a JSON number throws and leaves the property alone. It is stored without an
    // upload, since it came from the cloud.
    if (result.at("did").get<std::string>() != did_) return;
    const std::string text = result.at("props").at("curtain_level").get<std::string>();
    updateProperty("curtain_level", Value(static_cast<int64_t>(std::stoll(text))), false);
  } catch (const std::exception& e) {
    VLOGW("handleGetCloudCurtainValueRsp Exception:%s", e.what());
  }
}

void Z12CurtainDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                             bool checkChange, const std::string& devSrc) {
  try {
    std::string source = devSrc;
    if (resId == kBatteryRes) {
      handleLowBattery(value);
    } else if (resId == kLevelRes) {
      // Cut to 32 bits and read as signed, so 4294967295 becomes -1.
      const int64_t level = static_cast<int32_t>(static_cast<uint32_t>(value.asInt()));
      if (handleNoTravel(level, isHeartbeat)) return;
      // One stop command marks exactly one level report. The curtain halts somewhere between its
      // old position and the target, and the source tag "3" makes that position the new target.
      if (stopRequested_) {
        stopRequested_ = false;
        source = kSourceDevice;
      }
      updateCurtainState(level, isHeartbeat);
      // Tests the original tag, not `source`, so an obstacle is still reported when a pending stop
      // has just replaced the tag.
      if (devSrc == kSourceObstacle) uploadProp("run_state", Value("hinder_stop"), isHeartbeat);
      // False means the level was shown as the target instead; passing the raw level on to the
      // base class would undo that.
      if (!handleCurtainLevelAndTargetLevel(level, isHeartbeat, source)) return;
    }
    Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
  }
}

bool Z12CurtainDevice::handleNoTravel(int64_t level, bool isHeartbeat) {
  // Returning true ends the handling of the report, so 255 never reaches the state, the level or
  // the target.
  if (level != kNoTravelLevel) return false;
  uploadEvent("no_travel", json::array(), isHeartbeat, false);
  return true;
}

void Z12CurtainDevice::updateCurtainState(int64_t level, bool isHeartbeat) {
  // Up to 5 % open still counts as closed: level 5 gives "off", level 6 gives "on". The state is
  // uploaded only when the stored one changed.
  const Value state(level < 6 ? "off" : "on");
  if (updateProperty("state", state, isHeartbeat)) uploadProp("state", state, isHeartbeat);
}

bool Z12CurtainDevice::handleCurtainLevelAndTargetLevel(int64_t level, bool isHeartbeat, const std::string& source) {
  // The flag outlives this report: later untagged levels are followed too, until a cloud command
  // clears it.
  if (source == kSourceDevice) followDevice_ = true;
  Value runState;
  // Without a stored run state or target there is nothing to compare with, so the result is true
  // and the base class handles the plain report.
  if (!getProperty("run_state", runState)) {
    VLOGW("read 'run_state' property falied.");
    return true;
  }
  Value target;
  if (!getProperty("target_level", target)) {
    VLOGW("read 'target_level' property falied.");
    return true;
  }
  int64_t newTarget;
  bool result;
  if (followDevice_) {
    if (updateProperty("curtain_level", Value(level), isHeartbeat)) {
      uploadProp("curtain_level", Value(level), isHeartbeat);
      uploadProp("target_level", Value(level), isHeartbeat);
    }
    newTarget = level;
    result = true;
  } else {
    const int64_t t = target.asInt();
    // With a target of 50, a report of 43 is 7 away and is shown as 50, with the target kept. A
    // report of 40 is 10 away, so 40 becomes the target and goes on to the base class.
    if (runState.asString() == "hinder_stop" || t - level < -kFollowBand || t - level > kFollowBand) {
      newTarget = level;
      result = true;
    } else {
      if (updateProperty("curtain_level", Value(t), isHeartbeat)) uploadProp("curtain_level", Value(t), isHeartbeat);
      newTarget = t;
      result = false;
    }
  }
  VLOGD("update target level to :%d", static_cast<int>(newTarget));
  updateProperty("target_level", Value(newTarget), isHeartbeat);
  return result;
}

void Z12CurtainDevice::handleLowBattery(const Value& value) {
  Value mode;
  if (!getProperty("power_mode", mode)) {
    VLOGW("handleLowBattery read power_mode failed!");
    return;
  }
  // Power mode 1 never raises the event, and neither does an unknown mode. A value of 9 counts as
  // low, 10 does not.
  if (mode.asInt() != 1 && value.asInt() < kLowBatteryValue) uploadLowBattery();
}

void Z12CurtainDevice::uploadLowBattery() {
  const int64_t now = accessory::NowSeconds();
  // The unsigned comparison also covers a clock that went back: with now 1000 and the last event
  // at 2000, the difference wraps to a huge number and the event goes up instead of being held
  // until the clock catches up.
  if (static_cast<uint64_t>(now - lastLowBatteryTime_) > static_cast<uint64_t>(kLowBatterySpacing)) {
    uploadEvent("low_battery", json::array(), false, false);
    lastLowBatteryTime_ = now;
  }
}

void Z12CurtainDevice::notifyTargetLevel(int64_t value) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) return;
  sender->send({{"id", sender->nextId()},
                {"_to", accessory::kHomekitAddress},
                {"method", "props"},
                {"sid", did_},
                {"model", model_},
                {"params", {{"target_level", value}}}},
               false);
}

int Z12CurtainDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kCurtainRows, *this, from, id, method, params, result);
}

int Z12CurtainDevice::HandleToggleDevice(int from, int id, const json& params, json&, Z12CurtainDevice& device) {
  // Cleared before the parameters are read, so even a malformed call ends following.
  device.followDevice_ = false;
  try {
    Value v;
    v.set(params.at(0));
    const std::string command = v.asString();
    if (command == "open" || command == "close") {
      const int64_t target = command == "open" ? 100 : 0;
      device.updateProperty("target_level", Value(target), false);
      device.notifyTargetLevel(target);
    } else if (command == "stop") {
      // A stop has no target to record, as the resting place is unknown until the next level
      // report. Open and close store theirs before the write, so reports during the move are
      // compared with the new target.
      device.stopRequested_ = true;
    }
    return device.sendSetPropRequestWithUpload(from, id, "toggle_device", v);
  } catch (const std::exception& e) {
    VLOGW("HandleToggleDevice Exception:%s", e.what());
    return kFail;
  }
}

int Z12CurtainDevice::HandleSetCurtainValue(int from, int id, const json& params, json&, Z12CurtainDevice& device) {
  device.followDevice_ = false;
  try {
    const int64_t n = AsInt(params.at(0));
    // The peer is told before the write is sent, whatever the outcome of the write.
    device.notifyTargetLevel(n);
    return device.sendSetPropRequestWithUpload(from, id, "curtain_level", Value(n));
  } catch (const std::exception& e) {
    VLOGW("HandleSetCurtainValue Exception:%s", e.what());
    return kFail;
  }
}

int Z12CurtainDevice::HandleCtrlDevice(int from, int id, const json& params, json&, Z12CurtainDevice& device) {
  device.followDevice_ = false;
  try {
    std::string name;
    json raw;
    // When both keys are present the later one wins: a level of 30 with a target of 70 writes only
    // the target, 70.
    for (const char* key : {"curtain_level", "target_level"}) {
      if (params.contains(key)) {
        name = key;
        raw = params.at(key);
      }
    }
    // An object with neither key names nothing to write.
    if (name.empty()) return kFail;
    Value value;
    value.set(raw);
    device.updateProperty(name, value, false);
    device.notifyTargetLevel(value.asInt());
    return device.sendSetPropRequestWithUpload(from, id, name, value);
  } catch (const std::exception& e) {
    VLOGW("HandleCtrlDevice Exception:%s", e.what());
    return kFail;
  }
}

int Z12CurtainDevice::HandleAdjustCurtainLevel(int from, int id, const json& params, json&, Z12CurtainDevice& device) {
  device.followDevice_ = false;
  try {
    const int64_t delta = AsInt(params.at(0));
    Value stored;
    // Steps count from the target, not from the reported level, so two quick steps add up while
    // the curtain still moves. From 80, a step of 30 gives 110, held to 100. An unknown target
    // counts as 100.
    const int64_t t = device.getProperty("target_level", stored) ? stored.asInt() : 100;
    const int64_t next = std::clamp<int64_t>(delta + t, 0, 100);
    device.updateProperty("target_level", Value(next), false);
    return device.sendSetPropRequestWithUpload(from, id, "curtain_level", Value(next));
  } catch (const std::exception& e) {
    VLOGW("HandleAdjustCurtainLevel Exception:%s", e.what());
    return kFail;
  }
}

void Z12CurtainDevice::setPropRequest(int reqId, const std::string& name, const Value& value) {
  // Stored ahead of the write, so the level reports that follow are measured against the new
  // target.
  if (name == "target_level") updateProperty("target_level", value, false);
  sendSetPropRequest(reqId, name, value);
}

}  // namespace velk
