/*
 * Carries cloud requests to a Zigbee 1.2 device and its answers and reports back, translating at
 * each crossing. A cloud write goes from setPropRequest through sendWritePropRequest to an
 * asynchronous Zigbee write; handleZigbeeResponse receives the result and picks a handler by its
 * "cmd". Read answers join the path of unsolicited reports: onResourceReport translates a value,
 * stores it and hands it to reportSpecValue. Two members tie the steps together: forceUpload_
 * tells handlePropReport to upload an unchanged value, and answersSent_ shows whether a response
 * has already answered its request.
 */
#include "device/z30_devices/spec_wall_switch_tl.h"

#include <exception>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "contracts/result_code.h"
#include "device/z12_device.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kWallFirmwareVersionRes = "8.0.2022";
constexpr const char* kWallRemoveRequestRes = "8.0.2154";
constexpr const char* kConfigGone = "wp_config_ is nullptr";

}  // namespace

SpecTlWallSwitch::SpecTlWallSwitch(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
    : Z30Device(std::move(manager)), wp_config_(std::move(config)) {
  // The lambdas call virtual methods, so a subclass's override runs although the table is filled
  // in this constructor. Capturing `this` is enough because the table is a member and goes with
  // the object.
  responseHandlers_["read_rsp"] = [this](const std::string& res, const Value& value, int id, bool toggle, int code) {
    handleReadRsp(res, value, id, toggle, code);
  };
  responseHandlers_["write_rsp"] = [this](const std::string& res, const Value& value, int id, bool toggle, int code) {
    handleWriteRsp(res, value, id, toggle, code);
  };
  // Each row starts with the device's piid, not its siid: {1, 2, 1, 11} ties device property 2.1
  // to cloud property 11.1.
  toggleTable_ = {{1, 2, 1, 11}, {1, 3, 1, 12}, {1, 4, 1, 13}, {1, 5, 1, 14}};
}

bool SpecTlWallSwitch::init(const std::string& did, const std::string& model, const std::string& mac,
                            const std::string& version, bool isNewJoin) {
  const bool ok = Z30Device::init(did, model, mac, version, isNewJoin);
  if (!ok) return ok;
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) {
    VLOGE("%s", kConfigGone);
    return false;
  }
  for (const std::string& name : config->getPropNames()) {
    PropInfo info;
    if (isNewJoin) {
      if (!config->getPropInfo(name, info)) continue;
      // A new join starts from the defaults, overwriting a stored value. The read then asks for
      // the real one, but only when the work mode is kAlwayWake and the property is marked for
      // sync.
      updateProperty(name, info.defaultValue, false);
      if (config->getWorkMode() == kAlwayWake && info.sync) sendReadPropRequest(name);
    } else {
      Value cached;
      // Without a new join a stored value wins; the default only fills a gap.
      if (getProperty(name, cached)) continue;
      if (config->getPropInfo(name, info)) updateProperty(name, info.defaultValue, false);
    }
  }
  if (isNewJoin) saveRunData(true);
  return ok;
}

json SpecTlWallSwitch::ValueToJson(const Value& value) {
  switch (value.kind()) {
    case Value::kString:
      return value.asString();
    case Value::kInt:
      return value.asInt();
    case Value::kBool:
      return value.asBool();
    case Value::kDouble:
      return value.asDouble();
    // Any other kind, such as an empty value, becomes JSON null.
    default:
      return json();
  }
}

void SpecTlWallSwitch::reportSpecValue(int siid, int number, bool event, const json& value, int rssi) {
  json element = {{"siid", siid}};
  if (event) {
    element["eiid"] = number;
    element["arguments"] = json::array();
  } else {
    element["piid"] = number;
    element["value"] = value;
  }
  // Raised only around onReport, so that handlePropReport can tell a report made here from one
  // that arrives another way.
  forceUpload_ = true;
  Z30Device::onReport(json::array({element}), rssi);
  forceUpload_ = false;
}

bool SpecTlWallSwitch::handlePropReport(int siid, int piid, const json& value) {
  // The base class's verdict is returned as it is: the extra upload below does not turn
  // "unchanged" into "changed". Property 1.4 is left out of that upload, so repeating the same
  // firmware version does not force another one.
  const bool changed = Z30Device::handlePropReport(siid, piid, value);
  // Held back while authenticating: the replay uploads it then.
  if (!changed && forceUpload_ && !isAuthenticating() && pendingCount() == 0 && !(siid == 1 && piid == 4)) {
    reportProps(siid, piid, value);
  }
  return changed;
}

void SpecTlWallSwitch::reportFirmwareVersion(const Value& value, int rssi) {
  const int64_t n = value.asInt();  // a value that is no number ends the report's handling
  std::string text;
  // A version that cannot be converted is logged and still reported, with an empty text. The asInt
  // call stays outside this try, so its exception reaches the catch in onResourceReport instead.
  try {
    text = Z12FirmwareVersionText(n);
  } catch (const std::exception& e) {
    VLOGW("ConvertVersion Exception: %s", e.what());
  }
  reportSpecValue(1, 4, false, text, rssi);
}

void SpecTlWallSwitch::onResourceReport(const ResValueMap& values, int rssi, bool heartbeat) {
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) {
    VLOGE("%s", kConfigGone);
    return;
  }
  // One try covers the whole loop: an exception at one resource drops those after it and the
  // keep-alive as well. A failed translation only skips its own resource.
  try {
    for (const auto& kv : values) {
      const std::string& res = kv.first;
      if (res == kWallFirmwareVersionRes) {
        reportFirmwareVersion(kv.second, rssi);
        continue;
      }
      if (res == kWallRemoveRequestRes) {
        reportSpecValue(10, 1, false, 1, rssi);
        continue;
      }
      int kind = 0;
      std::string key;
      Value out;
      if (!config->translateResIdAndValueToKorvex(res, kv.second, kind, key, out)) {
        VLOGW("tran resource value to property -> upload failed.");
        continue;
      }
      const std::pair<int, int> ids = parsePropKey(key);
      switch (kind) {
        case proto_trans::kTransProperty:
          // Stored in every case, also when nothing is reported: a heartbeat refreshes the stored
          // values silently, and 1.2 is stored but not reported from here.
          updateProperty(key, out, false);
          if (key != "1.2" && !heartbeat) reportSpecValue(ids.first, ids.second, false, ValueToJson(out), rssi);
          break;
        case proto_trans::kTransEvent:
          if (!heartbeat) reportSpecValue(ids.first, ids.second, true, json::array(), 0);
          break;
        default:
          VLOGW("!!! Undo !!!");
          break;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return;
  }
  // Sent once per heartbeat, after its values are stored, however many resources it carried.
  if (heartbeat) reportSpecValue(10, 2, false, "keepalive", rssi);
}

int SpecTlWallSwitch::setPropRequest(int requestId, int siid, int piid, const json& value) {
  try {
    // Answered and echoed in the gateway; no Zigbee write is made.
    if (siid == 10 && piid == 1) {
      answerWrite(requestId, siid, piid, 0);
      reportSpecValue(10, 1, false, value, 0);
      return 0;
    }
    // Only the JSON integer 2 on a cloud property in the toggle table is a toggle. A 2 on another
    // property falls through to the ordinary write below.
    if (value.is_number_integer() && value.get<int64_t>() == kToggleValue) {
      for (const ToggleRow& row : toggleTable_) {
        if (row.cloudSiid != siid || row.cloudPiid != piid) continue;
        const std::string deviceKey = makePropKey(row.deviceSiid, row.devicePiid);
        Value cached;
        if (!getProperty(deviceKey, cached)) {
          // Nothing stored to invert: answered as a missing property at once, so the cloud's
          // request does not wait out its time for an answer that would never come.
          VLOGW("no stored %s to toggle", deviceKey.c_str());
          answerWrite(requestId, siid, piid, kPropOrActionNotExist);
          return 0;
        }
        // The write goes to the device property, but the target stays the cloud one. With 2.1
        // stored as true, writing 2 to 11.1 sends false to 2.1, and a failure is answered for
        // 11.1.
        sendWritePropRequest(requestId, deviceKey, Value(!cached.asBool()), true, {siid, piid});
        return 0;
      }
    }
    Value v;
    v.set(value);
    sendWritePropRequest(requestId, makePropKey(siid, piid), v, false, {siid, piid});
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    answerWrite(requestId, siid, piid, kFail);
  }
  return 0;
}

int SpecTlWallSwitch::getPropRequest(int requestId, int siid, int piid, bool) {
  const std::string key = makePropKey(siid, piid);
  Value cached;
  if (getProperty(key, cached)) {
    // The cloud gets the stored value as text at once, without waiting for the device.
    respondGet(requestId, siid, piid, 0, cached.asString());
  } else {
    respondGet(requestId, siid, piid, kPropOrActionNotExist, "");
  }
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  PropInfo info;
  // Refreshes the value after the answer has gone out. The result arrives later as a report
  // through handleReadRsp, not as a second answer to this request.
  if (config && config->getPropInfo(key, info) && info.sync) sendReadPropRequest(key);
  return 0;
}

int SpecTlWallSwitch::doActionRequest(int requestId, int siid, int aiid, const json&) {
  VLOGW("!!! Undo !!!");
  respondAction(requestId, siid, aiid, kPropOrActionNotExist, json::array());
  return 0;
}

void SpecTlWallSwitch::sendReadPropRequest(const std::string& key) {
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) return;
  std::string res;
  if (!config->getResIdByPropName(key, res)) return;
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) return;
  // A weak reference, so a pending read does not keep a removed device alive; its late answer is
  // dropped.
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  zb->read(
      did_, res,
      [weak](int code, const json* message) {
        if (auto self = std::static_pointer_cast<SpecTlWallSwitch>(weak.lock())) {
          // A read has no cloud request to answer. Id 0 turns each answerWrite call on the failure
          // paths into a no-op.
          self->handleZigbeeResponse(0, code, message, false, {0, 0});
        }
      },
      kZigbeeTimeoutSeconds);
}

void SpecTlWallSwitch::sendWritePropRequest(int requestId, const std::string& key, const Value& value, bool toggle,
                                            WriteTarget target) {
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) {
    VLOGE("%s", kConfigGone);
    answerWrite(requestId, target.siid, target.piid, kInnerError);
    return;
  }
  try {
    std::string res;
    Value deviceValue;
    if (!config->translatePropNameAndValueToVelk(key, value, res, deviceValue)) {
      VLOGW("Could not transfer property:%s to resource id!", key.c_str());
      answerWrite(requestId, target.siid, target.piid, kPropOrActionNotExist);
      return;
    }
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) {
      answerWrite(requestId, target.siid, target.piid, kInnerError);
      return;
    }
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    zb->rpcWrite(
        did_, res, deviceValue,
        [weak, requestId, toggle, target](int code, const json* message) {
          // This runs later, when the try around rpcWrite has been left, so the callback needs its
          // own.
          try {
            if (auto self = std::static_pointer_cast<SpecTlWallSwitch>(weak.lock())) {
              self->handleZigbeeResponse(requestId, code, message, toggle, target);
            }
          } catch (const std::exception& e) {
            VLOGW("operator() Exception:%s", e.what());
          }
        },
        kZigbeeTimeoutSeconds);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    answerWrite(requestId, target.siid, target.piid, kFail);
  }
}

void SpecTlWallSwitch::answerWrite(int requestId, int siid, int piid, int code) {
  if (requestId == 0) return;
  // Counted only for a real request. handleZigbeeResponse compares the count before and after its
  // handlers, so an answer that bypasses this method would be followed by a second one.
  ++answersSent_;
  respondSet(requestId, siid, piid, code);
}

void SpecTlWallSwitch::handleZigbeeResponse(int requestId, int code, const json* message, bool toggle,
                                            WriteTarget target) {
  // Any outcome other than an answer with a JSON object is treated as a timeout.
  if (code != kZbAnswered || message == nullptr || !message->is_object()) {
    VLOGW("Read/write property from zigbee failed!");
    answerWrite(requestId, target.siid, target.piid, kTimeout);
    return;
  }
  // Checked before the handlers run because handleWriteRsp returns silently without a
  // configuration. The fallback at the end would then answer a confirmed write with 0.
  if (!wp_config_.lock()) {
    VLOGW("%s", kConfigGone);
    answerWrite(requestId, target.siid, target.piid, kInnerError);
    return;
  }
  // Taken before the loop, so the checks below see only answers sent for this response.
  const uint64_t before = answersSent_;
  try {
    const std::string cmd = message->at("cmd").get<std::string>();
    auto handler = responseHandlers_.find(cmd);
    if (handler == responseHandlers_.end()) return;
    for (const json& element : message->at("results")) {
      auto err = element.find("error_code");
      // A missing or non-integer error_code counts as success.
      const int elementCode = err != element.end() && err->is_number_integer() ? err->get<int>() : 0;
      if (elementCode != 0) {
        VLOGW("zigbee_msg%s err, error code:%d, message:%s", cmd.c_str(), elementCode, ErrorCodeToString(elementCode));
        // A failed element is answered for the carried target, which for a toggle is already the
        // cloud property, so no translation is needed.
        if (cmd == "write_rsp") answerWrite(requestId, target.siid, target.piid, elementCode);
        continue;
      }
      auto value = element.find("value");
      handler->second(element.at("res_name").get<std::string>(),
                      value != element.end() ? ValueFromZigbeeJson(*value) : Value(), requestId, toggle, 0);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    // Only when nothing was answered yet: an exception after the first answer must not cause
    // another.
    if (answersSent_ == before) answerWrite(requestId, target.siid, target.piid, kFail);
    return;
  }
  // A write the device confirmed without an answer this class could name still gets one.
  if (answersSent_ == before && message->value("cmd", "") == "write_rsp") {
    answerWrite(requestId, target.siid, target.piid, 0);
  }
}

void SpecTlWallSwitch::handleReadRsp(const std::string& res, const Value& value, int, bool, int) {
  // Treated as a report of one resource outside a heartbeat, so the value is both stored and
  // reported.
  onResourceReport({{res, value}}, 0, false);
}

void SpecTlWallSwitch::handleWriteRsp(const std::string& res, const Value& value, int requestId, bool toggle,
                                      int code) {
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) return;
  int kind = 0;
  std::string key;
  Value out;
  if (!config->translateResIdAndValueToKorvex(res, value, kind, key, out)) return;
  const std::pair<int, int> ids = parsePropKey(key);
  if (!toggle) {
    answerWrite(requestId, ids.first, ids.second, code);
    // Of the ordinary writes confirmed here, only 8.1 is reported back, with the translated value.
    if (ids.first == 8 && ids.second == 1) reportSpecValue(8, 1, false, ValueToJson(out), 0);
    return;
  }
  int cloudSiid = 0;
  int cloudPiid = 0;
  // Maps the device property back to the cloud one: an answer for 2.1 is sent as 11.1.
  for (const ToggleRow& row : toggleTable_) {
    if (row.deviceSiid == ids.first && row.devicePiid == ids.second) {
      cloudSiid = row.cloudSiid;
      cloudPiid = row.cloudPiid;
    }
  }
  answerWrite(requestId, cloudSiid, cloudPiid, code);
  // The switch property falls back to "toggle" after the answer, so the next toggle is a change.
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  // The answer has gone out by now; without a loop only the fall-back report is lost.
  if (!loop) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  loop->runInLoop([weak, cloudSiid, cloudPiid] {
    if (auto self = std::static_pointer_cast<SpecTlWallSwitch>(weak.lock())) {
      self->reportSpecValue(cloudSiid, cloudPiid, false, kToggleValue, 0);
    }
  });
}

}  // namespace velk
