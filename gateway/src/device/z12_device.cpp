/*
 * Translates between a Zigbee 1.2 device's resource ids and the named properties, events and logs
 * used by the cloud. Reports, heartbeats and read answers meet in handleOnResIdAndValue, which
 * updates the property store first and then uploads according to the kind the type's configuration
 * returns. Writes go the other way through the sendSetPropRequest overloads, which differ in who
 * learns the outcome. Configuration, message layer and device manager are mostly reached through
 * weak pointers locked per call, and asynchronous callbacks hold the device weakly too, so a
 * pending exchange does not keep a removed device alive.
 */
#include "device/z12_device.h"

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"
#include "zigbee_msg/zb_msg.h"
#include "zigbee_msg/zb_msg_sender.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Resources every Zigbee 1.2 device may report about its radio and power; they bypass the type's
// configuration and are stored and uploaded under fixed names.
const std::map<std::string, std::string>& DiagnosticResources() {
  // Built on the first call and shared by all devices, so it must stay read-only.
  static const std::map<std::string, std::string> table = {
      {"8.0.2002", "reset_cnt"},    {"8.0.2003", "send_all_cnt"},     {"8.0.2004", "send_fail_cnt"},
      {"8.0.2005", "send_retry_cnt"}, {"8.0.2006", "chip_temperature"}, {"8.0.2007", "lqi"},
      {"8.0.2008", "voltage"},      {"8.0.2009", "pv_state"},         {"8.0.2010", "cur_state"},
      {"8.0.2011", "pre_state"},    {"8.0.2012", "power_tx"},         {"8.0.2013", "CCA"},
      {"8.0.2036", "parent"},
  };
  return table;
}

// These resources have handling of their own in this class besides the type's configuration:
// version text, removal event, battery check and the offline answer.
constexpr const char* kFirmwareVersionRes = "8.0.2022";
constexpr const char* kRemoveRequestRes = "8.0.2154";
constexpr const char* kVoltageRes = "8.0.2008";
constexpr const char* kOnlineRes = "8.0.2102";
// What the controller's "device offline" answer to a read means for the online resource.
constexpr const char* kOfflineStatusText = "{\"status\":\"offline\", \"time\":6000}";

// The numbers must match the kind that translateResIdAndValueToKorvex fills in, because
// uploadByKind switches on that plain int.
enum UploadKind { kKindProp = 1, kKindEvent = 2, kKindLog = 3 };

// Wall-clock seconds, so setting the system time also shifts the keepalive and low-battery
// intervals measured with it.
int64_t Z12NowSeconds() { return static_cast<int64_t>(Clock::get().wallTime().tv_sec); }

}  // namespace

// Strings and numbers keep their type and an object becomes its JSON text; whatever else arrives,
// such as an array or null, yields a default-constructed Value.
Value ValueFromZigbeeJson(const json& v) {
  if (v.is_string()) return Value(v.get<std::string>());
  if (v.is_number_integer()) {
    // The library counts unsigned numbers as integers too, so they are split off here. A value
    // such as 9223372036854775808 does not fit int64_t and is kept as a double, at the cost of
    // exact digits.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    return Value(v.get<int64_t>());
  }
  if (v.is_number_float()) return Value(v.get<double>());
  if (v.is_object()) return Value(v.dump());
  return Value();
}

// Pads the number to at least four digits: 23 becomes "1.0.0_0023". The width is only a minimum,
// so 12345 is logged as too big but still gives "1.0.0_12345" untruncated.
std::string Z12FirmwareVersionText(int64_t n) {
  if (n > 9999) VLOGW("The subdev version is too big.");
  char text[40];
  std::snprintf(text, sizeof(text), "1.0.0_%04lld", static_cast<long long>(n));
  return text;
}

// A new join overwrites every configured property with its default and then asks the device for
// real values; a restored device keeps what is stored and only has gaps filled. The object must
// already be owned by a shared_ptr, since the reads sent from here call shared_from_this.
bool Z12Device::init(const std::string& did, const std::string& model, const std::string& mac,
                     const std::string& version, bool isNewJoin) {
  if (!BasicDevice::init(did, model, mac, version, isNewJoin)) return false;
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  if (isNewJoin) {
    // A joining device is accepted without a configuration, merely without defaults; a restored
    // one is refused further down.
    if (!config) return true;
    for (const std::string& name : config->getPropNames()) {
      PropInfo info;
      if (!config->getPropInfo(name, info)) continue;
      updateProperty(name, info.defaultValue, false);
      // Only types that are always awake are read, and only for properties marked for sync; for
      // the others the default stands until the device reports.
      if (config->getWorkMode() == kAlwayWake && info.sync) sendReadPropRequest(name);
    }
    saveRunData(true);
    return true;
  }
  if (!config) return false;
  for (const std::string& name : config->getPropNames()) {
    Value stored;
    PropInfo info;
    // A stored value wins over the default, so a restart does not reset known state. This also
    // picks up properties added to the configuration since the data was saved.
    if (BasicDevice::getProperty(name, stored) || !config->getPropInfo(name, info)) continue;
    updateProperty(name, info.defaultValue, false);
  }
  Value fw;
  // A placeholder that gives the version a value until the device reports its firmware resource.
  if (!BasicDevice::getProperty("fw_ver", fw)) updateProperty("fw_ver", Value("0.0.0_0000"), false);
  return true;
}

// Returns whether the stored value changed, which callers use to decide on an upload. With the
// sync flag set, automation gets the value before the comparison, so it also sees repeated values;
// if the manager is gone, nothing is stored and the result is false.
bool Z12Device::updateProperty(const std::string& name, const Value& value, bool syncToAutomation) {
  if (syncToAutomation) {
    std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
    if (!manager) return false;
    manager->syncZ12PropsToAutomation(did_, model_, name, value);
  }
  const bool changed = BasicDevice::updateProperty(name, value, false);
  // A changed firmware version triggers a save at once, which other properties do not do here.
  if (name == "fw_ver" && changed) saveRunData(false);
  return changed;
}

void Z12Device::onReport(const ResValueMap& props, int rssi, const std::string& devSrc) {
  handleResourceValues(props, false, rssi, devSrc);
}

void Z12Device::onHeartbeat(const ResValueMap& props, int rssi) {
  handleResourceValues(props, true, rssi, "");
  // Marked alive after the values are handled, and only on a transition, so setAlive is not called
  // for every heartbeat.
  if (!isAlive()) setAlive(true);
}

// Sorts each resource into one of three paths: removal request, diagnostics, or the type's
// configuration. The signal strength is taken over first, and a keepalive may follow whatever the
// resources were, even for an empty map.
void Z12Device::handleResourceValues(const ResValueMap& props, bool isHeartbeat, int rssi, const std::string& devSrc) {
  rssi_ = rssi;
  const auto& diagnostics = DiagnosticResources();
  for (const auto& kv : props) {
    const std::string& resId = kv.first;
    if (resId == kRemoveRequestRes) {
      // The request is only passed on as an event; it is not stored, and the remaining resources
      // are still processed.
      uploadEvent("rm_req", json::array(), isHeartbeat, false);
      continue;
    }
    auto diag = diagnostics.find(resId);
    if (diag != diagnostics.end()) {
      // Diagnostics go up only when changed and are kept out of the device log. The heartbeat flag
      // doubles as the automation flag, so values from heartbeats are passed to automation here
      // and values from reports are not.
      if (updateProperty(diag->second, kv.second, isHeartbeat)) uploadProp(diag->second, kv.second, true);
      if (resId == kVoltageRes) handleBatteryVoltage(kv.second, isHeartbeat);
      continue;
    }
    handleOnResIdAndValue(resId, kv.second, isHeartbeat, true, devSrc);
  }
  const int64_t now = Z12NowSeconds();
  // Limits keepalives to one per interval however often the device talks. The comparison is
  // strict, so a message exactly kKeepaliveSeconds after the last one sends none.
  if (now - lastKeepalive_ > kKeepaliveSeconds) {
    uploadKeepalive();
    lastKeepalive_ = now;
  }
}

// Stores before uploading, because the store's answer decides whether a property upload is needed.
// With checkChange false the upload goes out even for an unchanged value. Conversion errors are
// caught here, so one bad value does not stop the other resources of the same message.
void Z12Device::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                      bool checkChange, const std::string&) {
  try {
    if (resId == kFirmwareVersionRes) {
      // The raw number is turned into version text before storing, and it is uploaded whether or
      // not it changed.
      const std::string text = Z12FirmwareVersionText(value.asInt());
      updateProperty("fw_ver", Value(text), isHeartbeat);
      uploadProp("fw_ver", Value(text), isHeartbeat);
      return;
    }
    const bool changed = isNeedUploadAfterTransResidAndValueStore(resId, value, isHeartbeat);
    transResIdAndValueToUpload(resId, value, isHeartbeat, checkChange ? changed : true);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

bool Z12Device::isNeedUploadAfterTransResidAndValueStore(const std::string& resId, const Value& value,
                                                         bool isHeartbeat) {
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  std::string name;
  Value stored;
  // A resource without a storable property, such as one that only stands for an event, counts as
  // needing upload; otherwise it would never get past the change check.
  if (!config || !config->translateResIdAndValueToKorvexProp(resId, value, name, stored)) return true;
  if (!updateProperty(name, stored, isHeartbeat)) return false;
  VLOGD("store new value:[%s]:[%s]", name.c_str(), stored.asString().c_str());
  return true;
}

void Z12Device::transResIdAndValueToUpload(const std::string& resId, const Value& value, bool isHeartbeat,
                                           bool needUpload) {
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  int kind = 0;
  std::string name;
  Value cloudValue;
  // This translation is separate from the one used for storing, since the cloud value and its kind
  // may differ from the stored property.
  if (!config || !config->translateResIdAndValueToKorvex(resId, value, kind, name, cloudValue)) {
    VLOGW("tran resource value to property -> upload failed.");
    return;
  }
  uploadByKind(name, cloudValue, kind, isHeartbeat, needUpload);
}

// The change check applies to properties alone: two equal events in a row are two events, and logs
// are passed on each time.
void Z12Device::uploadByKind(const std::string& name, const Value& value, int kind, bool isHeartbeat,
                             bool needUpload) {
  switch (kind) {
    case kKindProp:
      if (needUpload) uploadProp(name, value, isHeartbeat);
      break;
    case kKindEvent: {
      // Events carry their value as a one-element list, so the string "click" becomes ["click"]; a
      // value of another kind leaves the list empty.
      json args = json::array();
      switch (value.kind()) {
        case Value::kString: args.push_back(value.asString()); break;
        case Value::kInt: args.push_back(value.asInt()); break;
        case Value::kBool: args.push_back(value.asBool()); break;
        case Value::kDouble: args.push_back(value.asDouble()); break;
        default: break;
      }
      // A heartbeat raises no event, so a value it carries is not announced as something that just
      // happened.
      if (!isHeartbeat) uploadEvent(name, args, false, false);
      break;
    }
    case kKindLog:
      uploadLog(name, value);
      break;
    default:
      break;
  }
}

// The heartbeat flag arrives at the manager as noLog, which keeps periodic values out of the
// device log.
void Z12Device::uploadProp(const std::string& name, const Value& value, bool isHeartbeat) {
  getDeviceManager()->reportZ12Props(did_, model_, name, value, isHeartbeat, mac_);
}

void Z12Device::uploadEvent(const std::string& name, const json& args, bool isHeartbeat, bool noDeviceKeys) {
  getDeviceManager()->reportZ12Event(did_, model_, name, args, isHeartbeat, mac_, noDeviceKeys);
}

void Z12Device::uploadLog(const std::string& name, const Value& value) {
  getDeviceManager()->reportZ12Log(did_, model_, name, value);
}

void Z12Device::uploadKeepalive() {
  getDeviceManager()->reportZ12Event(did_, model_, "keepalive", json::array(), true, mac_, false);
}

void Z12Device::handleBatteryVoltage(const Value& value, bool) {
  try {
    const double voltage = value.asDouble();
    Value battery;
    // Until the device has reported a battery level, 100 is assumed for the event's argument; the
    // decision itself rests on the voltage.
    const int64_t level = BasicDevice::getProperty("battery", battery) ? battery.asInt() : 100;
    checkBatteryEndOfLife(voltage, level);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// Reports a worn battery only after the voltage has stayed low for longer than kLowBatterySeconds.
// The first low reading starts the period, one taken exactly at its end is still silent, and each
// low reading after that notifies again. A single reading at or above the limit starts everything
// over. No timer is involved, so nothing happens between readings.
void Z12Device::checkBatteryEndOfLife(double voltage, int64_t battery) {
  // The cast drops the fraction, so 2599.9 is compared as 2599.
  const int64_t v = static_cast<int64_t>(voltage);
  const int64_t now = Z12NowSeconds();
  if (v >= kLowBatteryMillivolts) {
    lowBatteryPending_ = false;
    // Sent on every good reading, not just after a low period, so the receiver's flag is cleared
    // even if this object has no memory of setting it.
    clearBatteryEndOfLife();
    return;
  }
  if (!lowBatteryPending_) {
    lowBatterySince_ = now;
    lowBatteryPending_ = true;
    return;
  }
  if (now - lowBatterySince_ > kLowBatterySeconds) {
    notifyBatteryEndOfLife(true);
    uploadEvent("battery_end_of_life", json::array({battery}), false, false);
  }
}

void Z12Device::clearBatteryEndOfLife() { notifyBatteryEndOfLife(false); }

void Z12Device::notifyBatteryEndOfLife(bool endOfLife) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  if (!manager) return;
  std::shared_ptr<ISender> sender = manager->getSender();
  if (!sender) return;
  // Bind address 8: the HomeKit server, which shows the battery state.
  sender->send({{"id", sender->nextId()},
                {"method", "props"},
                {"params", {{"battery_end_of_life", endOfLife}}},
                {"sid", did_},
                {"model", model_},
                {"_to", 8}},
               true);
}

void Z12Device::sendReadPropRequest(const std::string& name, int retries) {
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  std::string resId;
  if (!config || !config->getResIdByPropName(name, resId)) {
    VLOGW("Could not transfer property:%s to resource id!", name.c_str());
    return;
  }
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) {
    VLOGW("zigbee msg was expired!");
    return;
  }
  // The answer may come after the device was removed; the weak pointer lets the callback notice
  // that instead of extending the device's life.
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  zb->read(
      did_, resId,
      [weak, name, retries](int code, const json* answer) {
        auto self = std::static_pointer_cast<Z12Device>(weak.lock());
        if (!self) return;
        // Only a timeout is retried, each time with one retry fewer: with retries at 2 the read is
        // sent at most three times. Other failures go to the handler, which ignores them.
        if (code == kZbTimedOut && retries > 0) {
          self->sendReadPropRequest(name, retries - 1);
          return;
        }
        self->handleReadPropResponse(code, answer);
      },
      kReadTimeout);
}

// Feeds each value through the same path as a report, so a read also updates the store and uploads
// changes. Fields are fetched with at(), so a malformed entry throws and ends the loop; entries
// before it have already taken effect.
void Z12Device::handleReadPropResponse(int code, const json* answer) {
  if (code != 0 || answer == nullptr) return;
  try {
    const std::string cmd = answer->at("cmd").get<std::string>();
    if (cmd != "read_rsp") {
      VLOGW("cmd error");
      return;
    }
    for (const json& result : answer->at("results")) {
      const int err = result.at("error_code").get<int>();
      if (err == 0) {
        const std::string res = result.at("res_name").get<std::string>();
        handleOnResIdAndValue(res, ValueFromZigbeeJson(result.at("value")), false, true, "");
      } else if (err == kDeviceOffline) {
        // An offline answer carries no value, so it is presented as a report of the online
        // resource and the type's configuration translates it like any other.
        handleOnResIdAndValue(kOnlineRes, Value(kOfflineStatusText), false, true, "");
      } else {
        VLOGW("zigbee_msg %s err, error code:%d, message:%s", cmd.c_str(), err, ErrorCodeToString(err));
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// Hands the read to the device's loop instead of sending it in the caller's context. The device is
// looked up again when the task runs, and without a manager or loop the read is dropped.
void Z12Device::postRead(const std::string& name, int retries) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (!loop) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  loop->runInLoop([weak, name, retries] {
    auto self = std::static_pointer_cast<Z12Device>(weak.lock());
    if (self) self->sendReadPropRequest(name, retries);
  });
}

// For callers that do not wait for an outcome: the empty callback means the device's answer is not
// looked at, and failures before sending are only logged.
void Z12Device::sendSetPropRequest(const std::string& name, const Value& value) {
  try {
    std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
    std::string resId;
    Value out;
    if (!config || !config->translatePropNameAndValueToVelk(name, value, resId, out)) {
      VLOGW("Could not transfer property:%s to resource id!", name.c_str());
      return;
    }
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) return;
    zb->rpcWrite(did_, resId, out, ZbMsg::Callback(), kWriteTimeout);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// Returns 0 once the write is handed over, after which the outcome arrives through the callback. A
// non-zero result is an error code the caller must deal with itself.
int Z12Device::sendSetPropRequest(const std::string& name, const Value& value, WriteCallback callback) {
  try {
    std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
    std::string resId;
    Value out;
    if (!config || !config->translatePropNameAndValueToVelk(name, value, resId, out)) {
      VLOGW("Could not transfer property:%s to resource id!", name.c_str());
      return untranslatableCode(name);
    }
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) {
      VLOGW("zigbee_msg was expired!");
      return kInnerError;
    }
    zb->rpcWrite(did_, resId, out, std::move(callback), kCallbackWriteTimeout);
    return 0;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return kInnerError;
}

int Z12Device::untranslatableCode(const std::string& name) {
  // A property the type does not have, or a value that does not convert.
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  std::string known;
  // If the name maps to a resource, the value must have been the problem; an unknown name or an
  // absent configuration gives the not-exist code.
  return config && config->getResIdByPropName(name, known) ? kPropValueError : kPropOrActionNotExist;
}

// The variant for cloud write requests: the result for each property goes back to the manager
// under the request id.
void Z12Device::sendSetPropRequest(int reqId, const std::string& name, const Value& value) {
  try {
    std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
    std::string resId;
    Value out;
    if (!config || !config->translatePropNameAndValueToVelk(name, value, resId, out)) {
      VLOGW("Could not transfer property:%s to resource id!", name.c_str());
      // Answered at once rather than left to time out (never written as an empty value).
      respondSetProp(reqId, did_, name, untranslatableCode(name));
      return;
    }
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) {
      VLOGW("zigbee_msg was expired!");
      return;
    }
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    const std::string did = did_;
    zb->rpcWrite(
        did_, resId, out,
        [weak, reqId, did, name](int code, const json* answer) {
          auto self = std::static_pointer_cast<Z12Device>(weak.lock());
          if (self) self->handleSetPropRsp(reqId, did, name, code, answer);
        },
        kWriteTimeout);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// Returns -1, which tells the caller that the answer follows later; it is then sent to the
// requester through uploadGeneralRsp with the same address and id.
int Z12Device::sendSetPropRequestWithUpload(int from, int id, const std::string& name, const Value& value) {
  try {
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    const int notSent = sendSetPropRequest(name, value, [weak, from, id](int code, const json* answer) {
      auto self = std::static_pointer_cast<Z12Device>(weak.lock());
      if (self) self->uploadGeneralRsp(from, id, getSdkRspErrcode(code, answer));
    });
    // The caller was told the answer comes later: a write never sent is answered now.
    if (notSent != 0) uploadGeneralRsp(from, id, notSent);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return -1;
}

void Z12Device::handleSetPropRsp(int reqId, const std::string& did, const std::string& name, int code,
                                 const json* answer) {
  try {
    respondSetProp(reqId, did, name, getSdkRspErrcode(code, answer));
  } catch (const std::exception& e) {
    VLOGW("Exception:%s!", e.what());
  }
}

// Reduces a write answer to one code. A failed exchange counts as a timeout whatever its code, and
// an answer without a result list counts as success. Otherwise the last non-zero error wins: 0, 7,
// 0 gives 7, while 7, 9 gives 9.
int Z12Device::getSdkRspErrcode(int code, const json* answer) {
  if (code != 0 || answer == nullptr) return kTimeout;
  int result = 0;
  try {
    if (answer->at("cmd") != "write_rsp") return kInnerError;
    answer->at("did").get<std::string>();
    auto results = answer->find("results");
    if (results == answer->end()) return 0;
    for (const json& r : *results) {
      const int err = r.at("error_code").get<int>();
      if (err != 0) result = err;
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return result;
}

void Z12Device::uploadGeneralRsp(int from, int id, int code) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  if (!manager) {
    VLOGW("device manager was expired!");
    return;
  }
  std::shared_ptr<ISender> sender = manager->getSender();
  if (!sender) {
    VLOGW("cloud zeb was expired!");
    return;
  }
  sender->sendResponse(from, id, code);
}

void Z12Device::respondSetProp(int reqId, const std::string& did, const std::string& name, int code) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  if (manager) manager->respondZ12SetProp(reqId, did, name, code);
}

void Z12Device::setPropRequest(int reqId, const std::string& name, const Value& value) {
  sendSetPropRequest(reqId, name, value);
}

// Sends the writes in name order, as the map is sorted, and answers at once. The "ok" therefore
// says nothing about what the device did with them.
int Z12Device::setProps(int, const PropValueMap& props, json& result) {
  for (const auto& kv : props) sendSetPropRequest(kv.first, kv.second);
  result.push_back("ok");
  return 0;
}

int Z12Device::getProps(int, const std::vector<std::string>& names, json& result, bool refresh) {
  int status = -1;
  for (const std::string& name : names) {
    Value value;
    if (BasicDevice::getProperty(name, value)) {
      try {
        // A value with no direct JSON form makes toJson throw out_of_range and is returned as text
        // instead.
        result.push_back(value.toJson());
      } catch (const std::out_of_range&) {
        result.push_back(value.asString());
      } catch (const std::exception& e) {
        VLOGW("Exception:%s", e.what());
      }
      status = 0;
    } else {
      VLOGW("prop is not exist: %s", name.c_str());
      status = kPropOrActionNotExist;
    }
  }
  if (refresh) {
    // The result already holds the stored values; whatever these reads bring in reaches the cloud
    // later as ordinary uploads.
    for (const std::string& name : names) postRead(name);
  }
  return status;
}

int Z12Device::onCloudRpc(int, int, const std::string& method, const json& params, json&) {
  // Invalid UTF-8 in the parameters is replaced, because dump would otherwise throw while merely
  // building a log line.
  VLOGW("unhandle, velk_did:%s, method:%s, js_params:%s", did_.c_str(), method.c_str(),
        params.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return -1;
}

// Reads the sync properties again when the controller link comes up, since changes made while it
// was down may have been missed. Types that are not always awake are skipped, as in init.
void Z12Device::onSdkConnected() {
  std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock();
  if (!config || config->getWorkMode() != kAlwayWake) return;
  for (const std::string& name : config->getPropNames()) {
    PropInfo info;
    if (config->getPropInfo(name, info) && info.sync) postRead(name, kLinkUpReadRetries);
  }
}

void Z12Device::onSdkDisconnected() { VLOGW("!!! Undo !!!"); }
void Z12Device::onCloudConnected() { VLOGW("!!! Undo !!!"); }
void Z12Device::onCloudDisconnected() { VLOGW("!!! Undo !!!"); }

void Z12Device::dumpDeviceInfo(json& out) {
  BasicDevice::dumpDeviceInfo(out);
  // Seconds since the last keepalive was uploaded, not since the device was last heard, so it can
  // grow to about one interval on a device that reports constantly.
  out["keepalive_diff"] = Z12NowSeconds() - lastKeepalive_;
  out["rssi"] = rssi_;
  // The type is left out when the configuration is gone, so readers of the dump must not count on
  // it.
  if (std::shared_ptr<iZ12DeviceConfigRead> config = config_.lock()) out["type"] = config->getType();
}

}  // namespace velk
