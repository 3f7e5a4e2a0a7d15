/*
 * Peer interest is kept in three sets and one flag, and addressMask() folds them into the "_to"
 * mask of each device event; a mask of 0 means that nothing is sent. That state is changed by the
 * peers' own requests, through registerDevice() and unregisterDevice(), and by their replies to
 * queryAll(). HomeKit interest goes by product id, so the table read by initialize() has to be
 * loaded before devices can be matched for that peer. The sender, loop, configuration and device
 * manager are held weakly and locked at each use, so work that needs one which has gone is
 * skipped.
 */
#include "cloud/zeb/local/local_modules.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "contracts/config_path.h"
#include "contracts/isender.h"
#include "device/basic_device.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {
// The hub reads at most this many bytes of one packet from a client.
constexpr size_t kHubPacketLimit = 1024;
// The table is one flat object, a single level deep, so this limit refuses only text that could
// not be a valid table.
constexpr size_t kMaxConfigNesting = 8;

// The id under which peers know a device. Registrations are compared with it and device lists are
// filled from it, so both must go through here or a listed id would not match when it is
// registered.
std::string PeerDid(BasicDevice& device) {
  return device.getProtocolType() == kProtocolZ30 ? device.getKorvexDid() : device.getDid();
}
}  // namespace

LocalModules::LocalModules(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop,
                           std::weak_ptr<iConfigRead> config)
    : sender_(std::move(sender)), loop_(std::move(loop)), config_(std::move(config)) {}

// A failure is logged and not passed on: without the table the gateway still runs, and pid()
// answers -1 for the models it lacks. Entries stored before an exception in the loop stay.
void LocalModules::initialize() {
  std::shared_ptr<iConfigRead> config = config_.lock();
  if (!config) return;
  const std::string path = ConfigFilePath(*config, "model_to_pid.conf");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VLOGW("Init homekit model id to pid file falied!,can't open file:%s", path.c_str());
    return;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    if (JsonNestingDepth(text.data(), text.size()) > kMaxConfigNesting) throw std::runtime_error("nested too deep");
    const json table = json::parse(text);
    if (!table.is_object()) throw std::runtime_error("not an object of model to product id");
    for (auto it = table.begin(); it != table.end(); ++it) modelToPid_[it.key()] = JsonToInt(it.value());
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
  if (!modelToPid_.empty()) VLOGD("insert to model -> pid map succeed!");
}

// The -1 for an unknown model also goes out as "pid" in "local.add_dev" and in device lists,
// because the peers registered by device id are told about such devices too.
int LocalModules::pid(const std::string& model) {
  auto it = modelToPid_.find(model);
  if (it == modelToPid_.end()) {
    VLOGW("Can't find pid by model : %s", model.c_str());
    return -1;
  }
  return it->second;
}

// The peer addresses are distinct bits, so they can be joined into one "_to" value. A device
// registered by the automation engine while the central service is subscribed gives 16 | 128 =
// 144.
int LocalModules::addressMask(const std::string& did, const std::string& model) {
  int mask = 0;
  if (pids_.count(pid(model)) > 0) mask |= kPeerHomekit;
  if (automationDids_.count(did) > 0) mask |= kPeerAutomation;
  if (bridgeDids_.count(did) > 0) mask |= kPeerBridge;
  if (centralSubscribed_) mask |= kPeerCentral;
  return mask;
}

// `kind` must be exactly one address. A joined mask such as 24 (8 | 16) falls to the default and
// gives 0, even if both peers are registered.
int LocalModules::isRegistered(const std::string& did, const std::string& model, int kind) {
  switch (kind) {
    case kPeerHomekit:
      return pids_.count(pid(model)) > 0 ? 1 : 0;
    case kPeerAutomation:
      return automationDids_.count(did) > 0 ? 1 : 0;
    case kPeerBridge:
      return bridgeDids_.count(did) > 0 ? 1 : 0;
    case kPeerCentral:
      return centralSubscribed_ ? 1 : 0;
    default:
      return 0;
  }
}

void LocalModules::reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                                   const std::string& zbVersion, const std::string& fwVersion) {
  reportAdd(did, model, mac, zbVersion, fwVersion, true);
}

void LocalModules::reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                                   const std::string& zbVersion, bool alive) {
  reportAdd(did, model, mac, zbVersion, "", alive);
}

// Shared by both public overloads: the one with a firmware version passes `alive` as true and so
// sends "ttl" 0. Exceptions end here, so a message that can't be built does not disturb the
// caller's handling of the device.
void LocalModules::reportAdd(const std::string& did, const std::string& model, const std::string& mac,
                             const std::string& zbVersion, const std::string& fwVersion, bool alive) {
  try {
    std::shared_ptr<ISender> sender = sender_.lock();
    if (!sender) return;
    // Checked before the message is built, so a device that interests nobody uses up no message
    // id.
    const int mask = addressMask(did, model);
    if (mask == 0) return;
    const json params = {{"did", did},       {"pid", pid(model)},          {"mac", mac},
                         {"group_did", ""},  {"ttl", alive ? 0 : 1},       {"zb_ver", zbVersion},
                         {"fw_ver", fwVersion}};
    sender->send({{"id", sender->nextId()}, {"_to", mask}, {"method", "local.add_dev"}, {"params", params}}, true);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// Only announces the deletion. The device id stays in the peers' sets, so a device that comes back
// under the same id is reported again without a new registration.
void LocalModules::reportDeleteDevice(const std::string& did, const std::string& model) {
  try {
    const int mask = addressMask(did, model);
    std::shared_ptr<ISender> sender = sender_.lock();
    if (mask == 0 || !sender) return;
    sender->send({{"id", sender->nextId()}, {"_to", mask}, {"method", "local.delete_dev"}, {"params", {{"did", did}}}},
                 true);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void LocalModules::onReport(const std::string& did, const std::string& model, const json& msg, bool) {
  try {
    std::shared_ptr<ISender> sender = sender_.lock();
    if (!sender) return;
    const int mask = addressMask(did, model);
    if (mask == 0) return;
    // The caller's message is const and may go elsewhere under its own id, so only the copy gets a
    // new "id" and "_to"; the other members stay as they were. A message that is neither an object
    // nor null throws at the next line and is dropped with a warning.
    json copy = msg;
    copy["id"] = sender->nextId();
    copy["_to"] = mask;
    sender->send(copy, true);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// The queries are independent, and each reply is handled in its own callback, so they may be
// answered in any order.
void LocalModules::queryAll() {
  queryPid();
  queryDid(kPeerAutomation);
  queryDid(kPeerBridge);
  queryCentralStatus();
}

void LocalModules::queryPid() {
  // Once any product id is known the HomeKit peer is not asked again, so a reconnection sends this
  // query only while the set is empty. The device-id queries have no such check and are repeated
  // each time.
  if (!pids_.empty()) return;
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  try {
    // The callback holds the registry weakly, so a pending request neither keeps it alive nor
    // reaches it after destruction. shared_from_this() requires that the object is owned by a
    // shared_ptr.
    std::weak_ptr<LocalModules> weak = shared_from_this();
    sender->sendRequest(
        {{"id", sender->nextId()}, {"_to", kPeerHomekit}, {"method", "local.query_pid"}, {"params", json::object()}},
        [weak](int code, const json& reply) {
          if (auto self = weak.lock()) self->handleQueryPidRsp(code, reply);
        },
        kQueryTimeout, true);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// `address` only directs the request. The set that receives the answer is chosen in
// handleQueryDidRsp() from the "_from" of the reply.
void LocalModules::queryDid(int address) {
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  try {
    std::weak_ptr<LocalModules> weak = shared_from_this();
    sender->sendRequest(
        {{"id", sender->nextId()}, {"_to", address}, {"method", "local.query_dev"}, {"params", json::object()}},
        [weak](int code, const json& reply) {
          if (auto self = weak.lock()) self->handleQueryDidRsp(code, reply);
        },
        kQueryTimeout, true);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void LocalModules::queryCentralStatus() {
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  try {
    std::weak_ptr<LocalModules> weak = shared_from_this();
    sender->sendRequest({{"id", sender->nextId()},
                         {"_to", kPeerCentral},
                         {"method", "local.query_central_status"},
                         {"params", json::object()}},
                        [weak](int code, const json& reply) {
                          if (auto self = weak.lock()) self->handleQueryCentralStatusRsp(code, reply);
                        },
                        kCentralQueryTimeout, false);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void LocalModules::handleQueryPidRsp(int code, const json& reply) {
  if (code != 0) return;
  try {
    // Collected apart first, so an element that throws leaves pids_ unchanged. The result is then
    // merged and not assigned, which keeps registrations that arrived while the query was under
    // way.
    std::set<int> got;
    for (const json& p : reply.at("result").at("pid")) got.insert(JsonToInt(p));
    pids_.insert(got.begin(), got.end());
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void LocalModules::handleQueryDidRsp(int code, const json& reply) {
  if (code != 0) return;
  try {
    const int from = JsonToInt(reply.at("_from"));
    const json& result = reply.at("result");
    // A reply without a "did" list adds nothing and is passed over without a warning.
    if (!result.is_object() || !result.contains("did")) return;
    // "_from" 16 selects the automation set and 32 the bridge set; a reply from any other address
    // is ignored.
    std::set<std::string>* target = from == kPeerAutomation ? &automationDids_ : from == kPeerBridge ? &bridgeDids_
                                                                                                      : nullptr;
    if (target == nullptr) return;
    std::set<std::string> got;
    for (const json& d : result.at("did")) got.insert(d.get<std::string>());
    target->insert(got.begin(), got.end());
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// The answer is told by its "method", and it works both ways: a method other than
// "local.subscribe_all_dev" clears the subscription. A failed query, a reply from another address
// or one without a method leaves the flag as it was.
void LocalModules::handleQueryCentralStatusRsp(int code, const json& reply) {
  if (code != 0) {
    VLOGW("query central status failed!");
    return;
  }
  try {
    if (JsonToInt(reply.at("_from")) != kPeerCentral) return;
    centralSubscribed_ = reply.at("method").get<std::string>() == "local.subscribe_all_dev";
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// Sends the result under the id of the request, which is how the peer matches the two. Without a
// sender the answer is dropped.
void LocalModules::answer(int id, int address, const json& result) {
  if (auto sender = sender_.lock()) sender->send({{"id", id}, {"_to", address}, {"result", result}}, true);
}

// The asking address decides which registry changes and whether "pid" or "did" is read from the
// parameters. An absent address (-1) falls to the default, where nothing changes and no answer is
// sent.
void LocalModules::registerDevice(int id, int address, const json& params) {
  switch (address) {
    case kPeerHomekit:
      registerPid(id, address, params, true);
      break;
    case kPeerAutomation:
    case kPeerBridge:
      registerDid(id, address, params, true);
      break;
    case kPeerCentral:
      subscribeAll(id, address, params, true);
      break;
    default:
      VLOGW("unsupported address:%d for register device.", address);
  }
}

void LocalModules::unregisterDevice(int id, int address, const json& params) {
  switch (address) {
    case kPeerHomekit:
      registerPid(id, address, params, false);
      break;
    case kPeerAutomation:
    case kPeerBridge:
      registerDid(id, address, params, false);
      break;
    case kPeerCentral:
      subscribeAll(id, address, params, false);
      break;
    default:
      VLOGW("unsupported address:%d for unregister device.", address);
  }
}

void LocalModules::registerPid(int id, int address, const json& params, bool add) {
  try {
    if (!params.is_object()) return;
    auto list = params.find("pid");
    if (list == params.end() || !list->is_array()) return;
    // The whole list is converted before pids_ is touched, so one bad element rejects the request
    // without a partial change, and also without an answer. An empty list changes nothing and is
    // still answered "OK".
    std::set<int> listed;
    for (const json& p : *list) listed.insert(JsonToInt(p));
    for (int p : listed) {
      if (add) {
        pids_.insert(p);
      } else {
        pids_.erase(p);
      }
    }
    answer(id, address, json::array({"OK"}));
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// A registration is answered with those listed devices that exist now. If "a" and "b" are
// registered and only "a" is known, the result is [{"did": "a", "ttl": 0}], but "b" stays
// registered and is reported once it joins.
void LocalModules::registerDid(int id, int address, const json& params, bool add) {
  try {
    if (!params.is_object()) return;
    auto list = params.find("did");
    if (list == params.end() || !list->is_array()) return;
    std::vector<std::string> listed;
    for (const json& d : *list) listed.push_back(d.get<std::string>());
    // registerDevice() and unregisterDevice() pass only the automation and bridge addresses here,
    // so the second choice stands for the bridge alone.
    std::set<std::string>& dids = address == kPeerAutomation ? automationDids_ : bridgeDids_;
    if (!add) {
      for (const std::string& d : listed) dids.erase(d);
      // Answered like the product-id unregistration; the peers do not wait for it.
      answer(id, address, json::array({"OK"}));
      return;
    }
    dids.insert(listed.begin(), listed.end());
    json result = json::array();
    std::shared_ptr<DeviceManager> manager = deviceManager();
    for (const std::string& d : listed) {
      // Without a device manager the registration above still holds; the peer just gets an empty
      // list.
      if (!manager) break;
      for (auto& weak : manager->getAllDevices()) {
        auto device = weak.lock();
        if (device && PeerDid(*device) == d) {
          result.push_back({{"did", d}, {"ttl", 0}});
          break;
        }
      }
    }
    answer(id, address, result);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void LocalModules::subscribeAll(int id, int address, const json& params, bool subscribe) {
  if (!params.is_object()) {
    VLOGW("params is not json object!");
    return;
  }
  // Only the kind of `params` is checked; its content has no influence.
  centralSubscribed_ = subscribe;
  answer(id, address, {{"code", 0}});
}

// The page and the posted event change together: a device that has gone, or one whose product id
// the HomeKit peer did not register, gives false and neither. Other askers get every live device,
// whatever they registered.
bool LocalModules::appendDeviceInfo(json& page, const std::weak_ptr<BasicDevice>& weak, int address) {
  std::shared_ptr<BasicDevice> device = weak.lock();
  if (!device) return false;
  const std::string did = PeerDid(*device);
  const std::string mac = device->getMac();
  const std::string model = device->getModel();
  const bool alive = device->isAlive();
  const int productId = pid(model);
  if (address == kPeerHomekit && pids_.count(productId) == 0) return false;
  if (auto loop = loop_.lock()) {
    std::weak_ptr<LocalModules> self = shared_from_this();
    // The event gets copies of the texts because the device may be gone by the time it runs. It
    // goes to all peers interested in the device, not just to the one that asked for the list.
    loop->runInLoop([self, did, model, mac, alive] {
      if (auto modules = self.lock()) modules->reportAddDevice(did, model, mac, "0", alive);
    });
  }
  page.push_back({{"did", did}, {"group_did", ""}, {"mac", mac}, {"pid", productId}});
  return true;
}

// All pages are built before the first is sent, since only then is it known which one carries
// "last_package" true; an exception while collecting therefore sends no page at all. With 23
// devices and small entries the pages hold 10, 10 and 3.
void LocalModules::getDeviceList(int id, int address) {
  try {
    std::shared_ptr<DeviceManager> manager = deviceManager();
    std::shared_ptr<ISender> sender = sender_.lock();
    if (!manager || !sender) return;
    const std::vector<std::weak_ptr<BasicDevice>> devices = manager->getAllDevices();
    json envelope = {{"id", id}, {"last_package", false}, {"result", json::array()}};
    if (address != -1) envelope["_to"] = address;
    // Pages hold at most ten devices and never more bytes than the hub takes from a client.
    std::vector<json> pages;
    json page = json::array();
    size_t inPage = 0;
    for (const auto& weak : devices) {
      // The entry is built in an array of its own, so the page break can be decided before it
      // joins a page.
      json entry = json::array();
      if (!appendDeviceInfo(entry, weak, address)) continue;
      // The size is measured on the complete message, envelope included. "last_package" is false
      // here, and the true of the last page is one byte shorter, so the sent text is never longer
      // than the measured one.
      json trial = envelope;
      trial["result"] = page;
      trial["result"].push_back(entry[0]);
      // The check for a non-empty page keeps an empty one from being stored when the very first
      // entry is already over the limit.
      if (inPage > 0 && (inPage == kDevicesPerPage || trial.dump().size() > kHubPacketLimit)) {
        pages.push_back(page);
        page = json::array();
        inPage = 0;
      }
      page.push_back(entry[0]);
      ++inPage;
    }
    // Stored even when empty, so a peer with no matching devices still receives one message with
    // "last_package" true and knows that the list has ended.
    pages.push_back(page);
    for (size_t j = 0; j < pages.size(); ++j) {
      json msg = envelope;
      msg["result"] = pages[j];
      msg["last_package"] = j + 1 == pages.size();
      sender->send(msg, true);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

}  // namespace velk
