// Join window, removal, device lists and models, device identification and the coordinator's
// channel, version, description, transmit power and downgrade permission. The join and
// coordinator operations belong to the device model (iJoinCommands); several of them answer the
// request themselves.
#include <string>
#include <vector>

#include "cloud/zeb/receiver/handlers.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/isender.h"
#include "device/basic_device.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Upper limit of devices in one get_device_list reply; the receiver's cursor remembers where the
// next page starts.
constexpr size_t kDevicesPerCloudPage = 8;

// The device model's join and coordinator operations, or null with the warning that says why.
std::shared_ptr<iJoinCommands> JoinCommands(Receiver& r) {
  // The join commands are not asked for without a device manager. Callers have to stop on null,
  // and the request then gets no reply.
  std::shared_ptr<iJoinCommands> commands = r.deviceManager() ? r.joinCommands() : nullptr;
  if (!commands) VLOGW("join and coordinator commands are not available");
  return commands;
}

// Without a sender the reply is dropped silently.
void QueueAdminReply(Receiver& r, const json& msg) {
  if (auto sender = r.sender()) sender->send(msg, false);
}

// A missing key gives "", but a present value of another type throws, which the GuardHandler
// around the caller turns into a warning and no reply.
std::string OptString(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->get<std::string>();
}

int OptInt(const json& params, const char* key, int fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : JsonToInt(*it);
}

void HandleZbStartProvision(Receiver& r, const json& msg) {
  GuardHandler("Exception : ", [&] {
    const int id = Receiver::getMsgId(msg);
    const json& params = msg.at("params");
    // Keeps the low 16 bits, so the result is 0 to 65535: 65546 becomes 10 and -1 becomes 65535.
    // The cast to unsigned makes the masking of negative input well defined.
    const int duration = static_cast<int>(static_cast<unsigned>(OptInt(params, "duration", 0)) & 0xFFFFu);
    const int devType = OptInt(params, "dev_type", 1);
    const int method = OptInt(params, "method", 2);
    const std::string model = OptString(params, "model");
    const std::string mac = OptString(params, "mac");
    const std::string installCode = OptString(params, "install_code");
    std::shared_ptr<iJoinCommands> commands = JoinCommands(r);
    if (!commands) return;
    // The "ok" below follows as soon as this call returns; it does not tell whether a device has
    // joined.
    commands->startDeviceJoin(duration, devType, method, model, mac, installCode);
    QueueAdminReply(r, {{"id", id}, {"result", json::array({"ok"})}});
  });
}

void HandleZbEndProvision(Receiver& r, const json& msg) {
  GuardHandler("Exception : ", [&] {
    const int id = Receiver::getMsgId(msg);
    const json& params = msg.at("params");
    if (!params.is_object()) return;
    auto code = params.find("code");
    // Only the integer -1 ends the join window. A missing code, another number or the text "-1" is
    // ignored without a reply.
    if (code == params.end() || !code->is_number_integer() || JsonToInt(*code) != -1) return;
    std::shared_ptr<iJoinCommands> commands = JoinCommands(r);
    if (!commands) return;
    commands->stopDeviceJoin();
    QueueAdminReply(r, {{"id", id}, {"result", {{"code", -1}}}});
  });
}

void HandleRemoveDevice(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    std::shared_ptr<iJoinCommands> commands = JoinCommands(r);
    if (!commands) return;
    // Devices are removed one at a time. An element that is not a string throws in the middle of
    // the list: the removals before it have been issued, those after it are not, and no reply is
    // sent.
    for (const json& element : msg.at("params")) {
      const std::string did = element.get<std::string>();
      // Every type other than 1 takes the Zigbee 3.0 path, not just type 2.
      if (GetDidType(did) == 1) {
        commands->removeZ12Device(did);
      } else {
        commands->removeZ30Device(did);
      }
    }
    QueueAdminReply(r, {{"id", id}, {"result", json::array({"ok"})}});
  });
}

void HandleGetModel(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    json result = json::array();
    for (const json& element : msg.at("params")) {
      // Elements that are not strings, and dids of a type other than 1 or 2, add nothing to the
      // result. The list can thus be shorter than the request: two dids and a number give two
      // models.
      if (!element.is_string()) continue;
      const std::string did = element.get<std::string>();
      const int type = GetDidType(did);
      // Without a device manager the entry is an empty text, which keeps its place in the list.
      if (type == 1) result.push_back(manager ? manager->getModelByDid(did) : "");
      if (type == 2) result.push_back(manager ? manager->getModelByCloudDid(did) : "");
    }
    json answer = {{"id", id}, {"result", result}};
    // Only a local requester is named in the reply.
    if (IsLocalAddress(from)) answer["_to"] = from;
    QueueAdminReply(r, answer);
  });
}

// Sends one page per request and moves the cursor on. With 20 devices the replies hold numbers 1
// to 8, 9 to 16 and 17 to 20, after which the cursor is 0 again. The cursor belongs to the
// receiver, so all requesters share it and two that page at the same time each see only part of
// the list.
void HandleGetDeviceList(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    if (!manager) return;
    const std::vector<std::weak_ptr<BasicDevice>> devices = manager->getAllDevices();
    const int total = static_cast<int>(devices.size());
    // Devices have gone since the last page: start again from the first.
    if (r.deviceListCursor >= total) r.deviceListCursor = 0;
    json answer = {{"id", id}, {"code", 0}};
    json result = json::array();
    int num = 0;
    for (const auto& weak : devices) {
      // Counts expired devices too, so `num` is the position in the full list and can be compared
      // with the cursor. A page may therefore show gaps in its numbers.
      ++num;
      if (num <= r.deviceListCursor) continue;
      std::shared_ptr<BasicDevice> device = weak.lock();
      if (!device) continue;
      // Zigbee 3.0 devices are listed under their Korvex did, all others under their own.
      const std::string did = device->getProtocolType() == kProtocolZ30 ? device->getKorvexDid() : device->getDid();
      result.push_back({{"model", device->getModel()}, {"did", did}, {"num", num}, {"total", total}});
      if (result.size() >= kDevicesPerCloudPage) {
        // A full page that ends exactly at the last device wraps at once; with 16 devices the
        // second page sets 0, not 16.
        r.deviceListCursor = num >= total ? 0 : num;
        break;
      }
    }
    // Covers the last page when it has fewer than eight devices and the loop runs out without
    // reaching the break.
    if (num >= total) r.deviceListCursor = 0;
    // With no device to list, the reply has only the id and code 0, without a "result" key.
    if (!result.empty()) answer["result"] = result;
    QueueAdminReply(r, answer);
  });
}

void HandleLocalIdentifyDev(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    // A missing "params" or "did" throws here, before anything is sent to the device, and the
    // request ends without a reply.
    const std::string did = msg.at("params").at("did").get<std::string>();
    std::shared_ptr<iJoinCommands> commands = JoinCommands(r);
    if (!commands) return;
    commands->identifyDevice(did);
    json answer = {{"id", id}, {"result", json::array({"OK"})}};
    if (IsLocalAddress(from)) answer["_to"] = from;
    QueueAdminReply(r, answer);
  });
}

void HandleSetDevicePolling(Receiver& r, const json& msg) {
  GuardHandler("Exception: ", [&] {
    const int id = Receiver::getMsgId(msg);
    const json& params = msg.at("params");
    const std::string did = params.at("did").get<std::string>();
    const int seconds = JsonToInt(params.at("time"));
    // The request id goes along with the command, and this handler queues no reply of its own.
    if (auto commands = JoinCommands(r)) commands->setDevicePolling(id, did, seconds);
  });
}

void HandleSetSubdevDowngrade(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    auto params = msg.find("params");
    if (params == msg.end() || !params->is_array()) return;
    // Expects [did, flag]. An array with fewer than two elements throws from at() before the
    // command is issued; any flag other than 0 means true.
    const std::string did = params->at(0).get<std::string>();
    const int flag = JsonToInt(params->at(1));
    if (auto commands = JoinCommands(r)) commands->setSubdevDowngrade(id, did, flag != 0);
  });
}

void HandleSetTransmitPower(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    auto params = msg.find("params");
    if (params == msg.end()) return;
    const json& power = params->at("power");
    // Integers and decimals are both accepted and passed on as double. The throw ends in
    // GuardHandler as a logged warning.
    if (!power.is_number()) throw std::invalid_argument("power is not a number");
    if (auto commands = JoinCommands(r)) commands->setTransmitPower(power.get<double>(), id);
  });
}

// The queries that the device model answers itself, with only the request id.
template <void (iJoinCommands::*Query)(int)>
void HandleCoordinatorQuery(Receiver& r, const json& msg) {
  // The query is a template argument, so each instance is an ordinary function with the signature
  // that the row table needs, and a new query takes just one more row.
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    if (auto commands = JoinCommands(r)) ((*commands).*Query)(id);
  });
}

}  // namespace

void RegisterDeviceAdminHandlers(Receiver& receiver) {
  // The stored handlers keep this pointer, so the receiver must outlive every call made through
  // its method table.
  Receiver* r = &receiver;
  struct Row {
    const char* method;
    void (*handler)(Receiver&, const json&);
  };
  static const Row kRows[] = {
      {"hoVO.zb_start_provision", HandleZbStartProvision},
      {"hoVO.zb_end_provision", HandleZbEndProvision},
      {"remove_device", HandleRemoveDevice},
      {"get_model_id", HandleGetModel},
      {"get_device_list", HandleGetDeviceList},
      {"local.identify_dev", HandleLocalIdentifyDev},
      {"set_device_polling", HandleSetDevicePolling},
      {"set_subdev_downgrade", HandleSetSubdevDowngrade},
      {"set_transmit_power", HandleSetTransmitPower},
      {"get_transmit_power", HandleCoordinatorQuery<&iJoinCommands::getTransmitPower>},
      {"get_zigbee_channel", HandleCoordinatorQuery<&iJoinCommands::getZigbeeChannel>},
      {"get_zigbee_version", HandleCoordinatorQuery<&iJoinCommands::getZigbeeVersion>},
      {"get_coordinator_info", HandleCoordinatorQuery<&iJoinCommands::getCoordinatorInfo>},
  };
  for (const Row& row : kRows) {
    // The function pointer is copied so that the stored lambda does not refer to the loop
    // variable.
    auto handler = row.handler;
    receiver.methods().setHandler(row.method, [r, handler](const json& msg) { handler(*r, msg); });
  }
}

}  // namespace velk
