/*
 * Turns lock reports into cloud events and properties, with exceptions for particular models, and
 * uploads the lock's user-id list in pieces. handleOnResIdAndValue sorts the reports: verification
 * codes become unlock events, some properties are rerouted or mirrored, and the rest goes to the
 * base class. A user-id list is split into pendingGroups_, the cloud's copy is reset at once, and
 * uidTimer_ later sends the groups with their count last. The reset has to go first, because it
 * blanks the same fields that the groups fill.
 */
#include "device/z12_devices/acc_lock.h"

#include <exception>

#include "contracts/isender.h"
#include "device/z12_devices/control_params.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kVerifyRes = "13.1.85";
constexpr const char* kEncryptStateRes = "13.17.85";

const accessory::RpcRow<Z12LockDevice> kLockRows[] = {
    {"set_spk_vol", Z12LockDevice::HandleSetSpkVol},
    {"set_door_vol", Z12LockDevice::HandleSetDoorVol},
};

// Events of the unlock methods, by the high 16 bits of a verification code.
const char* const kVerifyEvents[] = {"", "fing_verified", "psw_verified", "card_verified", "key_verified",
                                     "app_verified"};

// A translated value as the single argument of an event.
json EventArgs(const Value& value) {
  // A value of another kind leaves the array empty, so the event goes up without an argument.
  json args = json::array();
  switch (value.kind()) {
    case Value::kString: args.push_back(value.asString()); break;
    case Value::kInt:
    case Value::kUint: args.push_back(value.toJson()); break;
    case Value::kBool: args.push_back(value.asBool()); break;
    case Value::kDouble: args.push_back(value.asDouble()); break;
    default: break;
  }
  return args;
}

// The code of a read's answer: -5033 without one, -4004 for another command, else the last
// non-zero error code of its results.
int ReadAnswerCode(int code, const json* answer) {
  // Whatever the non-zero code was, the caller sees it as a timeout.
  if (code != 0 || answer == nullptr) return kTimeout;
  if (answer->value("cmd", "") != "read_rsp") return kInnerError;
  int result = 0;
  auto results = answer->find("results");
  // A read answer without a list of results counts as success.
  if (results == answer->end() || !results->is_array()) return 0;
  for (const json& r : *results) {
    if (!r.is_object()) continue;
    auto err = r.find("error_code");
    if (err != r.end() && err->is_number_integer() && err->get<int>() != 0) result = err->get<int>();
  }
  return result;
}

}  // namespace

// The body takes deviceManager_ because the parameter has already been moved from. The callback
// reads pendingGroups_ when the timer fires, so it sends the list stored last.
Z12LockDevice::Z12LockDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  // The timer belongs to the device, so the delayed group upload never outlives it.
  uidTimer_.initialize(deviceManager_.lock(), kUidDelaySeconds, true, [this] { uploadAllUid(pendingGroups_); });
}

int Z12LockDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kLockRows, *this, from, id, method, params, result);
}

int Z12LockDevice::HandleSetSpkVol(int from, int id, const json& params, json&, Z12LockDevice& device) {
  try {
    // Only a JSON number is accepted: the text "5" makes get throw and the call answers kFail.
    return device.sendSetPropRequestWithUpload(from, id, "spk_vol", Value(params.at(0).get<int64_t>()));
  } catch (const std::exception& e) {
    VLOGW("HandleSetSpkVol Exception: %s", e.what());
    return kFail;
  }
}

int Z12LockDevice::HandleSetDoorVol(int from, int id, const json& params, json&, Z12LockDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "door_vol", Value(params.at(0).get<int64_t>()));
  } catch (const std::exception& e) {
    VLOGW("HandleSetDoorVol Exception: %s", e.what());
    return kFail;
  }
}

int Z12LockDevice::getProps(int reqId, const std::vector<std::string>& names, json& result, bool refresh) {
  for (const std::string& name : names) {
    // One "all_uid" among the names turns the whole request into a query to the lock: the answer
    // is a single empty string and the other names are not looked up. The ids come in as an
    // "all_uid" report, which handleAllUid takes.
    if (name == "all_uid") {
      sendSetPropRequest("all_uid", Value(int64_t(1)));
      result.push_back("");
      return 0;
    }
  }
  return Z12Device::getProps(reqId, names, result, refresh);
}

bool Z12LockDevice::modelIn(const char* list) { return accessory::ModelInList(deviceManager_.lock(), list, model_); }

void Z12LockDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                          bool checkChange, const std::string& devSrc) {
  try {
    // Only a live report raises an unlock event. A heartbeat repeats a state, so it takes the
    // ordinary path below.
    if (!isHeartbeat && resId == kVerifyRes) {
      uploadVerifyEvent(control::DecimalTextAsInt64(value.asString()));
      return;
    }
    std::shared_ptr<iZ12DeviceConfigRead> config = getConfig();
    int kind = 0;
    std::string name;
    Value cloudValue;
    // A resource that the configuration cannot translate has no name to sort by, so the base class
    // gets the raw report.
    if (!config || !config->translateResIdAndValueToKorvex(resId, value, kind, name, cloudValue)) {
      Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
      return;
    }
    if (!isHeartbeat) {
      if (name == "reverse_locked") {
        // The two model lists send the same report up in different forms, and the event list is
        // asked first. A model in neither list goes on to the ordinary path.
        if (modelIn(kLockReverseEventModels)) {
          uploadEvent("reverse_locked", EventArgs(cloudValue), false, false);
          return;
        }
        if (modelIn(kLockReversePropModels)) {
          uploadProp("reverse_locked", cloudValue, false);
          return;
        }
      } else if (name == "ele_key_nums") {
        uploadProp(name, cloudValue, true);
        return;
      } else if (name == "square_locked" && modelIn(kLockSquareEventModels)) {
        // There is no return here: the event is sent in addition to the ordinary handling of the
        // property.
        uploadEvent("square_locked", EventArgs(cloudValue), false, false);
      }
    }
    // Runs before the heartbeat branch, so the log copies are made for heartbeats as well as live
    // reports.
    mirrorLogProperty(name, cloudValue, isHeartbeat);
    // Heartbeats end here, so they neither start a user-id upload nor send "open_door".
    if (isHeartbeat) {
      Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
      return;
    }
    if (name == "all_uid") {
      handleAllUid(cloudValue.asString());
      return;
    }
    if (name == "lock_control" && cloudValue.asString() == "in_unlocked" && modelIn(kLockOpenDoorModels)) {
      uploadProp("open_door", Value(int64_t(0)), false);
    }
    // Alarms and the key switches go up on every report, changed or not.
    if (name == "alarm" || name == "ele_key_enable" || name == "pry_enable") checkChange = false;
    Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception:%s", e.what());
  }
}

void Z12LockDevice::uploadEvent(const std::string& name, const json& args, bool isHeartbeat, bool noDeviceKeys) {
  try {
    // For these models the event is doubled by a property holding its first argument. With no
    // argument there is nothing to mirror, and the event still goes up.
    if (name == "reverse_locked" && modelIn(kLockReverseMirrorModels) && args.is_array() && !args.empty()) {
      Value first;
      first.set(args.at(0));
      uploadProp("reverse_locked", first, isHeartbeat);
    }
    Z12Device::uploadEvent(name, args, isHeartbeat, noDeviceKeys);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Z12LockDevice::mirrorLogProperty(const std::string& name, const Value& value, bool isHeartbeat) {
  if (name == "lock_control") {
    // All lock states but "out_unlocked" are copied to the log property; of the door states only
    // "open" and "close" are.
    if (value.asString() != "out_unlocked") uploadProp("lock_control_log", value, isHeartbeat);
  } else if (name == "door_state") {
    const std::string text = value.asString();
    if (text == "open" || text == "close") uploadProp("door_state_log", value, isHeartbeat);
  }
}

const char* Z12LockDevice::VerifyEventName(uint32_t code) {
  const uint32_t method = code >> 16;
  // Code 131077 is 2 * 65536 + 5, so its method is 2 and the event "psw_verified". Method 0 and
  // numbers past the table give an empty name, never a null pointer.
  if (method == 0 || method >= sizeof(kVerifyEvents) / sizeof(kVerifyEvents[0])) return "";
  return kVerifyEvents[method];
}

void Z12LockDevice::uploadVerifyEvent(int64_t code) {
  const uint32_t bits = static_cast<uint32_t>(code);
  const char* event = VerifyEventName(bits);
  if (*event == '\0') {
    VLOGW("no unlock method in verification code %u", bits);
    return;
  }
  // The event carries the whole 32-bit code, not just the method, so the low 16 bits reach the
  // cloud too. The base class is called directly, past the mirroring in this class's uploadEvent.
  Z12Device::uploadEvent(event, json::array({bits}), false, false);
}

void Z12LockDevice::handleAllUid(const std::string& text) {
  try {
    VLOGD("prop_value: %s", text.c_str());
    // Text that does not parse throws here, before the reset, so the cloud's list and the pending
    // groups stay as they were. Valid JSON that is no array counts as an empty list: the reset
    // goes up, later followed by a count of 0.
    const json list = json::parse(text);
    std::map<int, json> groups;
    if (list.is_array()) {
      int position = 0;
      int group = 0;
      json current = json::array();
      for (const json& entry : list) {
        ++position;  // skipped elements take their place too
        if (!entry.is_array() || entry.size() < 2) continue;
        if (entry[0] == 0 && entry[1] == 0) continue;
        // If the group size were 4, entries 1 to 3 would form the first group, and the fourth
        // would open the second, which then runs to entry 7.
        if (position >= kUidGroupSize) {
          // The entry that opens a new group is its first entry, so no user id is lost.
          ++group;
          current = json::array();
          position = 0;
        }
        current.push_back(entry);
        // Stored again after each entry, so the last, partly filled group needs no extra step
        // after the loop.
        groups[group] = current;
      }
    }
    // The new groups replace any that still wait for the timer, so an outdated list is not sent
    // after a newer one has come in.
    pendingGroups_ = std::move(groups);
    uidTimer_.restart();
    uploadResetAllUid();
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

std::shared_ptr<ISender> Z12LockDevice::cloudSender() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) VLOGW("cloud zeb was expired!");
  return sender;
}

json Z12LockDevice::propsMessage(ISender& sender, const json& params) {
  // Each message takes its own id from the sender, also when one upload is split over several.
  return {{"id", sender.nextId()}, {"sid", did_}, {"model", model_}, {"method", "props"}, {"params", params}};
}

void Z12LockDevice::sendProps(const json& params) {
  if (std::shared_ptr<ISender> sender = cloudSender()) sender->send(propsMessage(*sender, params), false);
}

void Z12LockDevice::uploadResetAllUid() {
  try {
    json params = {{"uid_group_num", -1}};
    // All slots are blanked, not just those in use, so a list that has shrunk from five groups to
    // three leaves no old ids in the last two. The count of -1 stands until the real one is sent.
    for (int n = 0; n < kUidGroupSlots; ++n) params["uid_group_" + std::to_string(n)] = "";
    sendProps(params);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

bool Z12LockDevice::FitsHubPacket(const json& message) {
  // Measures the serialised message with its envelope, since quotes and escapes in the fields add
  // to the length.
  return ISender::Serialise(message).size() <= ISender::kHubPacketLimit;
}

void Z12LockDevice::uploadAllUid(const std::map<int, json>& groups) {
  try {
    std::shared_ptr<ISender> sender = cloudSender();
    if (!sender) return;
    // The hub drops a packet longer than it takes, with every id in it. So the fields go in as
    // many "props" messages as they need, in order, each field whole in one of them; the count
    // goes last, once every group is up.
    json message = propsMessage(*sender, json::object());
    // Tries the field in the message being filled. If that gets too long, the field is taken out,
    // the message is sent and the field is tried in a fresh one. False means it does not fit even
    // alone; the message is then left without it and can take the next field.
    const auto put = [&](const std::string& key, const json& value) {
      message["params"][key] = value;
      if (FitsHubPacket(message)) return true;
      message["params"].erase(key);
      if (!message["params"].empty()) {
        sender->send(message, false);
        message = propsMessage(*sender, json::object());
      }
      message["params"][key] = value;
      if (FitsHubPacket(message)) return true;
      message["params"].erase(key);
      return false;
    };
    int index = 0;
    int lost = 0;
    for (const auto& kv : groups) {
      // Numbered by a running index, not by the map key: when the first places of the list were
      // all skipped, group 0 does not exist, and the fields must still start at 0 without gaps.
      const std::string key = "uid_group_" + std::to_string(index++);
      // A group travels as JSON text inside a string field, such as "[[1,2],[1,3]]", not as a
      // nested array.
      const std::string text = kv.second.dump();
      if (!put(key, text)) {
        ++lost;
        VLOGE("lock %s: user-id group %s (%zu ids, %zu bytes) does not fit in one hub packet of %zu bytes, "
              "not uploaded",
              did_.c_str(), key.c_str(), kv.second.size(), text.size(), ISender::kHubPacketLimit);
      }
    }
    // The count is tried only when no group was lost. It lands in the last message, either beside
    // the final groups or alone after them.
    if (lost == 0 && put("uid_group_num", index)) {
      sender->send(message, false);
      return;
    }
    // Without the count the cloud keeps the list as the reset left it, so a partial list is never
    // taken for the whole one.
    VLOGE("lock %s: %d of %d user-id groups could not be uploaded, uid_group_num not sent", did_.c_str(), lost, index);
    // Groups still waiting in the message are sent even though the count is withheld.
    if (!message["params"].empty()) sender->send(message, false);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Z12LockDevice::handleGetEncryptState(int id) {
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) {
    VLOGW("zigbee msg was expired!");
    return;
  }
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  zb->read(
      did_, kEncryptStateRes,
      [weak, id](int code, const json* answer) {
        // A device removed before the answer is never called.
        auto self = std::static_pointer_cast<Z12LockDevice>(weak.lock());
        if (!self) return;
        try {
          // The answer is processed before the property is read back, so a state it stores is the
          // one replied. Without a stored state the reply uses 0.
          self->handleReadPropResponse(code, answer);
          Value state;
          const int cached = self->getProperty("encrypt_state", state) ? static_cast<int>(state.asInt()) : 0;
          self->replyEncryptState(ReadAnswerCode(code, answer), id, cached);
        } catch (const std::exception& e) {
          VLOGW("operator() Exception:%s", e.what());
        }
      },
      kReadTimeout);
}

void Z12LockDevice::replyEncryptState(int code, int id, int state) {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) return;
  // The reply repeats the caller's id and holds either a result or an error. State 1 for id 7
  // gives result [1] with code 0; a failed read sends the code and its text, and the cached state
  // is left out.
  json answer = code == 0 ? json{{"id", id}, {"result", json::array({state})}, {"code", 0}}
                          : json{{"id", id}, {"error", {{"code", code}, {"message", ErrorCodeToString(code)}}}};
  sender->send(answer, false);
}

}  // namespace velk
