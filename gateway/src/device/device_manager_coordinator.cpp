// The device manager's coordinator and network settings: channel, version, description, transmit
// power, downgrade permission, polling interval, protection against accidental deletion, the
// router's signal, the template and install-code lookups the controller asks the cloud for, and
// the firmware upgrade hooks. Every cloud request is answered with the coordinator's own code;
// a time-out answers "timeout" and an answer that cannot be read answers "inner error".
#include <exception>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/result_code.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Apart from kCoordResPolling, each of these resources is read from or written to kCoordinatorDid.
constexpr const char* kCoordResChannel = "8.0.2024";
constexpr const char* kCoordResVersion = "8.0.2080";
constexpr const char* kCoordResCoordinatorInfo = "8.0.2166";
constexpr const char* kCoordResTransmitPower = "8.0.2012";
constexpr const char* kCoordResPreventDeletion = "8.0.2152";
constexpr const char* kCoordResTemplate = "8.0.2104";
constexpr const char* kCoordResInstallCode = "8.0.2111";
constexpr const char* kCoordResRouterRssi = "200.1.11";
// Written to the sub-device itself: setDevicePolling passes the device's did as the target, not
// kCoordinatorDid.
constexpr const char* kCoordResPolling = "8.0.2171";
constexpr uint16_t kCoordQueryTimeout = 3;
constexpr uint16_t kSettingTimeout = 5;
constexpr uint16_t kWriteResourceTimeout = 3;
// The GetDidType result that marks a did as a cloud one, which has to be translated before the
// Zigbee side can use it.
constexpr int kCloudDidType = 2;
constexpr double kHighPowerFrom = 14.0;

json ErrorObject(int code) { return {{"code", code}, {"message", ErrorCodeToString(code)}}; }

// The first element of the answer's "results"; throws when the answer has none.
const json& FirstResult(const json& reply) { return reply.at("results").at(0); }

// The element's "error_code" (0 when it has none); throws when it is not a number.
int ErrorCodeOf(const json& element) {
  auto it = element.find("error_code");
  return it == element.end() ? 0 : JsonToInt(*it);
}

// Makes the answer's "result" from the value of the coordinator's first result; throws when the
// value is not of the expected kind.
using ValueReader = std::function<json(const json& value)>;

// The answer to cloud request `id` from a coordinator read: without a reply "timeout", with an
// error code in the first result that code, otherwise {"result": valueOf(value)}; an answer that
// cannot be read is "inner error".
json FirstResultAnswer(int id, int code, const json* reply, const ValueReader& valueOf) {
  json answer = {{"id", id}};
  // The transport's own code is not passed on: a nonzero code, and equally a missing reply with
  // code 0, reaches the cloud as kTimeout.
  if (code != 0 || reply == nullptr) {
    answer["error"] = ErrorObject(kTimeout);
    return answer;
  }
  // The reader runs inside this try as well, so a missing "results", an empty list, an absent
  // "value" and a value of the wrong kind all end as kInnerError. A new reader can therefore
  // simply throw on input it does not accept.
  try {
    const json& first = FirstResult(*reply);
    const int err = ErrorCodeOf(first);
    if (err != 0) {
      answer["error"] = ErrorObject(err);
    } else {
      answer["result"] = valueOf(first.at("value"));
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    answer["error"] = ErrorObject(kInnerError);
  }
  return answer;
}

// Reads `resource` of the coordinator and hands `deliver` the answer for cloud request `id`.
void ReadCoordinator(const std::weak_ptr<ZbMsg>& zbMsg, const char* resource, uint16_t timeout, int id,
                     ValueReader valueOf, std::function<void(const json&)> deliver) {
  // When the ZbMsg has gone, deliver is not called at all.
  std::shared_ptr<ZbMsg> zb = zbMsg.lock();
  if (!zb) return;
  // The callback holds its own copies of id, valueOf and deliver, so it does not depend on this
  // call's stack frame if the reply comes later.
  zb->read(
      kCoordinatorDid, resource,
      [id, valueOf, deliver](int code, const json* reply) { deliver(FirstResultAnswer(id, code, reply, valueOf)); },
      timeout);
}

// Wraps the number in an array, so a value of 15 answers "result":[15]. responseGetZigbeeChannel
// relies on that shape when it appends the description as a second element.
json IntValue(const json& value) { return json::array({JsonToInt(value)}); }

// get throws when the value is not a JSON string, which FirstResultAnswer turns into an inner
// error.
json StringValue(const json& value) { return json::array({value.get<std::string>()}); }

// Answers an object rather than an array. The threshold is inclusive: a power of 14.0 gives
// {"power":14.0,"state":1}, while 13.5 gives state 0.
json PowerValue(const json& value) {
  if (!value.is_number()) throw std::invalid_argument("power is not a number");
  const double power = value.get<double>();
  return {{"power", power}, {"state", power >= kHighPowerFrom ? 1 : 0}};
}

}  // namespace

// Mind the argument order: this takes the code first and the request id second, while sendResponse
// takes the id before the code. Both are ints, so the compiler does not notice a swap.
void DeviceManager::sendAnswer(int code, int id) {
  if (std::shared_ptr<ISender> sender = wp_sender_.lock()) sender->sendResponse(-1, id, code);
}

void DeviceManager::sendObject(const json& answer) {
  if (std::shared_ptr<ISender> sender = wp_sender_.lock()) sender->send(answer, false);
}

// Only a did of the cloud type is looked up; any other kind is returned unchanged. The lookup's
// result is handed back as it is, without the fallback for an empty one that setDevicePolling has.
std::string DeviceManager::toZigbeeDid(const std::string& did) {
  if (GetDidType(did) != kCloudDidType) return did;
  return getDidByCloudDid(did);
}

// Reads the channel directly instead of through ReadCoordinator, because responseGetZigbeeChannel
// has to add to the answer before it is sent, and does so even when the read failed.
void DeviceManager::getZigbeeChannel(int id) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  // The callback holds the manager weakly, so an outstanding read does not keep it alive and a
  // reply that arrives after its destruction is dropped. The other requests here follow the same
  // pattern.
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->read(
      kCoordinatorDid, kCoordResChannel,
      [weak, id](int code, const json* reply) {
        if (auto self = weak.lock()) self->responseGetZigbeeChannel(id, code, reply);
      },
      kCoordQueryTimeout);
}

// The channel answer also carries the coordinator's description file, when it can be read.
void DeviceManager::responseGetZigbeeChannel(int id, int code, const json* reply) {
  // Builds the answer in two steps: the channel from the reply, then the description file as a
  // JSON text. With channel 15 and a file holding {"a":1} the result is [15,"{\"a\":1}"]. A file
  // that is missing or does not parse is only logged, and the answer goes out without it.
  json answer = FirstResultAnswer(id, code, reply, IntValue);
  std::ifstream in(coordinator_info_path_);
  if (!in.is_open()) {
    VLOGW("open:%s failed.", coordinator_info_path_.c_str());
  } else {
    try {
      const json info = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // After a failed read the answer holds "error" but no "result". The array is created here,
      // so the cloud then gets the error together with a result whose only element is the
      // description.
      if (!answer.contains("result")) answer["result"] = json::array();
      // The description is pushed as one compact string, not as a nested object. The replace
      // handler substitutes invalid UTF-8, where the default handler would throw.
      answer["result"].push_back(info.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception& e) {
      VLOGW("Exception:%s", e.what());
    }
  }
  sendObject(answer);
}

void DeviceManager::getZigbeeVersion(int id) {
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  ReadCoordinator(wp_zb_msg_, kCoordResVersion, kCoordQueryTimeout, id, StringValue, [weak](const json& answer) {
    if (auto self = weak.lock()) self->sendObject(answer);
  });
}

// Reads the resource but passes on only the outcome: the value itself is not forwarded, and the
// cloud gets the first result's error code, or kFail when no reply came.
void DeviceManager::getCoordinatorInfo(int id) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->read(
      kCoordinatorDid, kCoordResCoordinatorInfo,
      [weak, id](int code, const json* reply) {
        if (auto self = weak.lock()) self->sendAnswer(self->settingAnswerCode(code, reply, false, kFail), id);
      },
      kCoordQueryTimeout);
}

// Reduces a reply to one code for sendAnswer. lastResult picks the element that decides: with
// error codes 5 and 0 in that order, false gives 5 and true gives 0. An element without
// "error_code" counts as 0. timeoutCode is what the caller wants reported when no reply came, and
// a reply of another shape gives kInnerError.
int DeviceManager::settingAnswerCode(int code, const json* reply, bool lastResult, int timeoutCode) {
  if (code != 0 || reply == nullptr) return timeoutCode;
  try {
    const json& results = reply->at("results");
    if (!results.is_array()) throw std::invalid_argument("results is not an array");
    if (results.empty()) {
      // An empty list is a success only for callers that judge by the last result. For the others
      // the throw below is caught in this same function and becomes kInnerError.
      if (lastResult) return 0;
      throw std::out_of_range("results is empty");
    }
    return ErrorCodeOf(lastResult ? results.back() : results.front());
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
  return kInnerError;
}

// Success is answered with "result":["ok"] and failure with an error object, so the answer is
// built here and sent with sendObject instead of going through sendAnswer.
void DeviceManager::setTransmitPower(double power, int id) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->rpcWrite(
      kCoordinatorDid, kCoordResTransmitPower, json(power),
      [weak, id](int code, const json* reply) {
        auto self = weak.lock();
        if (!self) return;
        const int result = self->settingAnswerCode(code, reply, false, kTimeout);
        json answer = {{"id", id}};
        if (result == 0) {
          answer["result"] = json::array({"ok"});
        } else {
          answer["error"] = ErrorObject(result);
        }
        self->sendObject(answer);
      },
      kSettingTimeout);
}

void DeviceManager::getTransmitPower(int id) {
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  ReadCoordinator(wp_zb_msg_, kCoordResTransmitPower, kSettingTimeout, id, PowerValue, [weak](const json& answer) {
    if (auto self = weak.lock()) self->sendObject(answer);
  });
}

void DeviceManager::setSubdevDowngrade(int id, const std::string& did, bool allow) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  // The did is translated first, since the caller may pass a cloud did, and the flag travels as 1
  // or 0.
  zb->setSubdevDowngrade(toZigbeeDid(did), allow ? 1 : 0, [weak, id](int code, const json* reply) {
    if (auto self = weak.lock()) self->sendAnswer(self->settingAnswerCode(code, reply, false, kFail), id);
  });
}

void DeviceManager::setDevicePolling(int id, const std::string& did, int seconds) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) {
    VLOGE("wp_zb_msg_ is nullptr");
    return;
  }
  std::string target = did;
  if (GetDidType(did) == kCloudDidType) {
    const std::string zigbeeDid = getDidByCloudDid(did);
    // The cloud did is replaced only when the lookup finds something. Otherwise the write goes out
    // with the did as it was given, not with an empty target.
    if (!zigbeeDid.empty()) target = zigbeeDid;
  }
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->rpcWrite(
      target, kCoordResPolling, json(static_cast<int64_t>(seconds)),
      [weak, id](int code, const json* reply) {
        if (auto self = weak.lock()) self->sendAnswer(self->settingAnswerCode(code, reply, false, kTimeout), id);
      },
      kSettingTimeout);
}

// Expects the cloud did, since it compares with getKorvexDid; a translated Zigbee did would not
// match there. The decision rests on the type name that belongs to the model, and an unknown did
// gives false.
bool DeviceManager::isBacnetSwitch(const std::string& cloudDid) {
  for (auto& kv : devices_) {
    if (kv.second->getKorvexDid() != cloudDid) continue;
    const std::string type = getTypeNameByModel(kv.second->getModel());
    if (type == "z30_tesko_switch_tl" || type == "z30_tesko_sence_switch_tl") return true;
  }
  return false;
}

void DeviceManager::setSubdevPreventAccidentalDeletion(const json& list, int id) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  // The new list is completed before anything is written, so an element without "did", or one with
  // "zeb_spec" but no "mode", stops the whole write and no partial list reaches the coordinator.
  json out = json::array();
  try {
    for (const json& element : list) {
      const std::string did = element.at("did").get<std::string>();
      // An element without "zeb_spec" is passed on untouched, so its did is not translated either.
      if (!element.contains("zeb_spec")) {
        out.push_back(element);
        continue;
      }
      // The entry is built afresh: only did, mode and possibly zeb_spec go on, and other keys of
      // the element are dropped.
      json entry = {{"did", toZigbeeDid(did)}, {"mode", element.at("mode")}};
      // For the two switch types zeb_spec is left out. The check uses did as received, because
      // isBacnetSwitch looks for the cloud did.
      if (!isBacnetSwitch(did)) entry["zeb_spec"] = element.at("zeb_spec");
      out.push_back(entry);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return;
  }
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->rpcWrite(
      kCoordinatorDid, kCoordResPreventDeletion, out,
      [weak, id](int code, const json* reply) {
        // Here the last result decides, and an empty result list counts as success.
        if (auto self = weak.lock()) self->sendAnswer(self->settingAnswerCode(code, reply, true, kTimeout), id);
      },
      kSettingTimeout);
}

void DeviceManager::getSubdevPreventAccidentalDeletion(const json& list, int id) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  json out = json::array();
  if (list.is_array()) {
    for (const json& x : list) {
      for (auto& kv : devices_) {
        // A device can be named by either of its dids, but its Zigbee did is what gets asked for.
        // Wrapping the dids in json lets an element that is not a string compare as unequal
        // instead of throwing. Unknown ids are skipped, and a device listed under both dids is
        // asked for twice.
        if (x == json(kv.second->getDid()) || x == json(kv.second->getKorvexDid())) out.push_back(kv.second->getDid());
      }
    }
  }
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->read(
      kCoordinatorDid, kCoordResPreventDeletion, out,
      [weak, id](int code, const json* reply) {
        auto self = weak.lock();
        if (!self) return;
        if (code != 0 || reply == nullptr) {
          self->sendAnswer(kTimeout, id);
          return;
        }
        try {
          // Starts as null, so an empty "results" answers "result":null. With several results the
          // value of the last one is kept.
          json result;
          for (const json& r : reply->at("results")) {
            ErrorCodeOf(r);
            // A single result for another resource rejects the whole reply, even if earlier ones
            // matched.
            if (r.at("res_name").get<std::string>() != kCoordResPreventDeletion) {
              VLOGW("res_name is not correct.");
              self->sendAnswer(kInnerError, id);
              return;
            }
            result = r.at("value");
          }
          self->sendObject({{"id", id}, {"result", result}});
        } catch (const std::exception& e) {
          VLOGW("Exception:%s", e.what());
          self->sendAnswer(kInnerError, id);
        }
      },
      kSettingTimeout);
}

void DeviceManager::routerSignal(int64_t rssi) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) {
    VLOGE("wp_zb_msg_ is nullptr");
    return;
  }
  // Written without a callback, so nothing here learns whether the coordinator took the value.
  zb->write(kCoordinatorDid, kCoordResRouterRssi, json(rssi));
}

void DeviceManager::onTemplateRequest(const std::string& text) {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  if (!sender) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  sender->requestTemplateId(
      text, [weak](int code, const std::string& model, int64_t pdid, const std::string& templateId) {
        if (code != 0) {
          VLOGW("get template falied. err:%d, message: %s", code, ErrorCodeToString(code));
          return;
        }
        auto self = weak.lock();
        // The ZbMsg is looked up when the cloud's answer arrives, not when the request is made,
        // because either it or the manager may have gone in between.
        std::shared_ptr<ZbMsg> zb = self ? self->wp_zb_msg_.lock() : nullptr;
        if (!zb) return;
        zb->write(kCoordinatorDid, kCoordResTemplate, json{{"model", model}, {"pdid", pdid}, {"template_id", templateId}});
      });
}

void DeviceManager::onInstallCodeRequest(const std::string& text) {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  if (!sender) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  sender->requestInstallCode(text, [weak](int code, const std::string& installCode, const std::string& mac, int,
                                          const std::string& message) {
    if (code != 0) {
      VLOGW("get install code falied. err:%d, message: %s", code, message.c_str());
      return;
    }
    auto self = weak.lock();
    std::shared_ptr<ZbMsg> zb = self ? self->wp_zb_msg_.lock() : nullptr;
    if (!zb) return;
    // The code is fixed at 0 because failures have already returned above: the coordinator is
    // written to only after a successful lookup. The message is added only when there is one.
    json value = {{"mac", mac}, {"install_code", installCode}, {"code", 0}};
    if (!message.empty()) value["message"] = message;
    zb->write(kCoordinatorDid, kCoordResInstallCode, value);
  });
}

// Stores a Zigbee did, since isOtaDeviceRemoved compares it with one when a device leaves. An
// empty id ends the tracking.
void DeviceManager::setOtaDevice(const std::string& id) {
  if (id.empty()) {
    ota_device_did_.clear();
    return;
  }
  // An id with this prefix is taken as it stands, without checking that the device is in devices_.
  if (id.compare(0, 5, "velk.") == 0) {
    ota_device_did_ = id;
    return;
  }
  for (auto& kv : devices_) {
    if (kv.second->getProtocolType() == kProtocolZ30 && kv.second->getKorvexDid() == id) {
      // The caller gave a cloud did here; the key of devices_ is the matching Zigbee did.
      ota_device_did_ = kv.first;
      return;
    }
  }
}

void DeviceManager::writeResource(const std::string& did, const std::string& resource, const json& value,
                                  std::function<void(int code)> cb) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) {
    // Called before writeResource returns, so the caller must be ready for its callback to run
    // inside the call. The callback may also be empty.
    if (cb) cb(kTimeout);
    return;
  }
  zb->rpcWrite(
      did, resource, value,
      [cb](int code, const json* reply) {
        if (!cb) return;
        if (code != 0 || reply == nullptr) {
          cb(kTimeout);
          return;
        }
        try {
          cb(FirstResult(*reply).at("error_code").get<int>());
        } catch (const std::exception& e) {
          VLOGW("Exceptrion:%s", e.what());
        }
      },
      kWriteResourceTimeout);
}

}  // namespace velk
