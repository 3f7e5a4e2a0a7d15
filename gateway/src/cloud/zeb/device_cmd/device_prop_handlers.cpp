/*
 * Turns property and accessory commands into DeviceManager calls. RegisterDevicePropertyHandlers
 * binds a handler to each method name; a handler reads the message id and the asker's address,
 * then calls the manager and answers through the receiver's sender. "set_device_prop" differs: it
 * posts one call per property to the loop and leaves the answer to a CloudZ12SetPropsRequest. An
 * exception from a malformed message is logged and ends the handling there.
 */
#include "cloud/zeb/device_cmd/device_prop_handlers.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/zeb/receiver/cloud_z12_request.h"
#include "cloud/zeb/receiver/method_table.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr int kPropRequestSeconds = 10;
// Table rows of the accessory methods that are passed on to the device.
constexpr size_t kFirstAccessoryRow = 45;

// Any single bit of the low byte: every local program's bind address.
bool IsLowByteBit(int from) { return from > 0 && from <= 128 && (from & (from - 1)) == 0; }

// Code 0: the result; -1: nothing; anything else: the code's error.
bool ComposeAnswer(json& answer, int code, const json& result) {
  if (code == -1) return false;
  if (code == 0) {
    answer["result"] = result;
    answer["code"] = 0;
  } else {
    answer["error"] = {{"code", code}, {"message", ErrorCodeToString(code)}};
  }
  return true;
}

// The answer is taken by value, so adding "_to" for a local program changes this copy and not the
// caller's message.
void SendAnswer(Receiver& r, json answer, int from) {
  std::shared_ptr<ISender> sender = r.sender();
  if (!sender) return;
  if (IsLocalAddress(from)) {
    answer["_to"] = from;
    sender->send(answer, true);
  } else {
    sender->send(answer, false);
  }
}

// Reads the names from position `first` on: ["velk.1", "a", "b"] with first 1 gives a and b. An
// element that is not text throws, which the calling handler catches.
std::vector<std::string> Names(const json& list, size_t first) {
  std::vector<std::string> names;
  for (size_t i = first; i < list.size(); ++i) names.push_back(list.at(i).get<std::string>());
  return names;
}

void HandleSetZ12DeviceProperties(Receiver& r, const json& msg) {
  try {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    auto request = std::make_shared<CloudZ12SetPropsRequest>(r.shared_from_this());
    request->start(from >= 0 ? std::to_string(from) : std::string(), id, kPropRequestSeconds);
    const json& params = msg.at("params");
    if (!params.is_object()) throw std::invalid_argument("params is not an object");
    std::string sid = msg.contains("sid") ? msg.at("sid").get<std::string>() : std::string();
    std::map<std::string, Value> props;
    // The properties are gathered before any is posted: a "sid" inside params replaces the one
    // beside it and has to hold for all of them, whatever its place among the keys. A "sid" that
    // is not text stops the command before any device call is posted.
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.key() == "sid") {
        if (!it.value().is_string()) {
          VLOGW("sid must be string");
          return;
        }
        sid = it.value().get<std::string>();
        continue;
      }
      props[it.key()] = PropertyValueFromJson(it.value());
    }
    std::shared_ptr<event_cpp::Loop> loop = r.loop();
    std::weak_ptr<DeviceManager> manager = r.deviceManager();
    for (const auto& kv : props) {
      request->addEntry(sid, kv.first);
      if (!loop) continue;
      const std::string name = kv.first;
      const Value value = kv.second;
      // The call may run after this handler has returned, so it captures copies, not references
      // into msg, and holds the manager weakly: once the manager is gone it does nothing.
      loop->runInLoop([manager, id, sid, name, value, from] {
        if (auto m = manager.lock()) m->setZ12PropRequest(id, sid, name, value, from);
      });
    }
    r.addZ12SetPropRequest(id, request);
    request->startTimer();
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
}

void HandleGetDeviceProp(Receiver& r, const json& msg) {
  try {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    const json& params = msg.at("params");
    const std::string sid = params.at(0).get<std::string>();
    const std::vector<std::string> names = Names(params, 1);
    json answer = {{"id", id}};
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    if (manager) {
      json result = json::array();
      const int code = manager->getZ12DeviceProps(id, sid, names, result, true);
      VLOGD("get z12device props , errorcode = %d", code);
      if (!ComposeAnswer(answer, code, result)) return;
    }
    SendAnswer(r, answer, from);
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
}

void HandleGetDevicePropExp(Receiver& r, const json& msg) {
  try {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    const json& params = msg.at("params");
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    // Each inner list is [sid, name, ...] and gets its own answer under the same id, so the cloud
    // can receive several answers to one message. Code -1 ends the loop, and later lists are not
    // read.
    for (const json& inner : params) {
      const std::string sid = inner.at(0).get<std::string>();
      json answer = {{"id", id}};
      if (manager) {
        json result = json::array();
        const int code = manager->getZ12DeviceProps(id, sid, Names(inner, 1), result, false);
        VLOGD("get z12device props , errorcode = %d", code);
        // The values are wrapped once more than in HandleGetDeviceProp: [1, 0] goes out as [[1,
        // 0]].
        if (!ComposeAnswer(answer, code, json::array({result}))) return;
      }
      SendAnswer(r, answer, from);
      // A local program gets the first answer only.
      if (IsLocalAddress(from)) return;
    }
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
}

void HandleAccessoriesMethods(Receiver& r, const json& msg) {
  try {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    const std::string method = msg.at("method").get<std::string>();
    if (!msg.contains("params")) {
      VLOGW("the field : 'params' is not found!");
      return;
    }
    const json& params = msg.at("params");
    std::string sid = msg.contains("sid") ? msg.at("sid").get<std::string>() : std::string();
    // This method may carry its sid as the first element of the first inner list, [["velk.1",
    // ...]]; a sid beside params takes precedence.
    if (sid.empty() && method == "get_prop_ctrl_neutral") sid = params.at(0).at(0).get<std::string>();
    // Compares the first five characters, so an empty or shorter sid is refused here too.
    if (sid.compare(0, 5, "velk.") != 0) {
      VLOGW("sid error!");
      return;
    }
    json answer = {{"id", id}};
    json result;
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    const int code = manager ? manager->cloudRpcInvoke(from, id, sid, method, params, result) : kInnerError;
    if (code == -1) {
      VLOGD("ignore the response of msg id:%d", id);
      return;
    }
    ComposeAnswer(answer, code, result);
    std::shared_ptr<ISender> sender = r.sender();
    if (!sender) return;
    // A power of two shares no bits with the number below it: 8 & 7 is 0, so 8 is answered
    // locally, while 6 & 5 is 4, so 6 goes the cloud way.
    if (IsLowByteBit(from)) {
      // A call that succeeded without filling in a result leaves null; a local program is sent
      // ["OK"] in its place, while the cloud gets the null as it is. An error answer has no
      // "result" and passes unchanged.
      auto it = answer.find("result");
      if (it != answer.end() && it->is_null()) *it = json::array({"OK"});
      answer["_to"] = from;
      sender->send(answer, true);
    } else {
      sender->send(answer, false);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s!", e.what());
  }
}

}  // namespace

// A parsed 5 is stored unsigned and -5 signed; both come out as int64_t. nlohmann::json also
// counts unsigned numbers as integers, but those have returned by the time the integer test is
// reached.
Value PropertyValueFromJson(const json& v) {
  if (v.is_string()) return Value(v.get<std::string>());
  if (v.is_number_float()) return Value(v.get<double>());
  if (v.is_number_unsigned()) return Value(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_integer()) return Value(v.get<int64_t>());
  if (v.is_boolean()) return Value(int64_t{v.get<bool>() ? 1 : 0});
  return Value();
}

// The receiver must already be owned by a shared_ptr, because shared_from_this needs an owner;
// this cannot be called from the receiver's constructor.
void RegisterDevicePropertyHandlers(Receiver& receiver) {
  // The handlers live as long as the receiver's table; they reach the receiver through a weak
  // reference so a handler that outlives it does nothing.
  std::weak_ptr<Receiver> weak = receiver.shared_from_this();
  // Wraps a plain handler function for the table. The lock is held for the whole call, so the
  // receiver cannot be destroyed while the handler runs on it.
  auto bind = [weak](void (*handler)(Receiver&, const json&)) {
    return [weak, handler](const json& msg) {
      if (auto r = weak.lock()) handler(*r, msg);
    };
  };
  // Accessory rows first: three of their names occur earlier in the table, and those earlier rows
  // get their own handlers below.
  for (size_t row = kFirstAccessoryRow; row < MethodTable::kEntries; ++row) {
    receiver.methods().setHandler(MethodTable::name(row), bind(HandleAccessoriesMethods));
  }
  receiver.methods().setHandler("set_device_prop", bind(HandleSetZ12DeviceProperties));
  receiver.methods().setHandler("get_device_prop", bind(HandleGetDeviceProp));
  receiver.methods().setHandler("get_device_prop_exp", bind(HandleGetDevicePropExp));
}

}  // namespace velk
