/*
 * Owns the gateway's Zigbee devices and routes traffic between them, the coordinator, the cloud
 * side and the store. devices_ holds the strong pointers; the upload and control maps hold weak
 * ones, keyed by Zigbee did except for the 3.0 control map, which uses the cloud did. Incoming
 * reports pass the gateway resource handlers first and then reach a device, while commands find
 * theirs through a control map. Events and 3.0 property changes also update the arming lists.
 * initialize() has to come first, on an object already owned by a shared_ptr.
 */
#include "device/device_manager.h"

#include <sys/time.h>
#include <time.h>

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/result_code.h"
#include "device/device_factory.h"
#include "device/device_ids.h"
#include "device/z12_device.h"
#include "storage/database.h"

namespace velk {

using json = nlohmann::json;

namespace {

// The value under this key is a JSON array of dids; the details of each device sit under keys made
// from its did, such as did + ".mac".
constexpr const char* kDevListKey = "dev_list";
constexpr uint8_t kStorePriorityHigh = 0;

// The time this program was built: no real clock can be earlier.
int64_t BuildTimeSeconds() {
  struct tm tm = {};
  // A failed parse gives 0, which reduces the lower bound in onTimeUpdated() to "not negative".
  if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &tm) == nullptr) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// Setting the clock needs a privilege. Without it settimeofday fails, false comes back, and
// onTimeUpdated() logs a warning.
bool SetSystemClock(int64_t seconds) {
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  return settimeofday(&tv, nullptr) == 0;
}

// Whole hours of the local offset from UTC, truncated toward zero.
int LocalUtcOffsetHours() {
  const time_t now = static_cast<time_t>(Clock::get().wallTime().tv_sec);
  struct tm utc;
  gmtime_r(&now, &utc);
  // gmtime_r leaves 0 here, which would force standard time and make the result an hour short
  // during a one-hour summer time; -1 lets mktime decide.
  utc.tm_isdst = -1;
  // mktime reads the UTC fields as local time, so the gap to the real time is the offset. In a
  // UTC+8 zone at 12:00 UTC it takes 12:00 as local, which is 04:00 UTC, and the difference of
  // 28800 s gives 8. An offset of 5:30 is 19800 s and gives 5.
  const time_t asLocal = mktime(&utc);
  return static_cast<int>((now - asLocal) / 3600);
}

// A null store reads as an empty text, so loading without a database simply finds no devices.
std::string StoredText(const std::shared_ptr<DatabaseAccessInterface>& db, const std::string& key) {
  return db ? db->get(key).asString() : std::string();
}

}  // namespace

// Fills the table of resource handlers that handleSpecialResValues() consults. A handler returns 0
// when it has dealt with the value, which keeps the report from the device, and any other number
// to let the report go on. The handlers may capture `this` because the table is a member of the
// same object.
DeviceManager::DeviceManager()
    : clockSetter_(SetSystemClock), storeFactory_([](std::weak_ptr<event_cpp::Loop> loop, const std::string& dir) {
        return std::static_pointer_cast<DatabaseAccessInterface>(Database::Create(loop, dir));
      }) {
  // Resources that the manager acts on before (or instead of) the reporting device.
  // The confirmation of a Zigbee 3.0 device's authentication goes to that device alone.
  gateway_res_handlers_["8.0.2088"] = [this](const std::string& did, const std::string& res, const Value& value) {
    auto it = z30_devices_upload_.find(did);
    std::shared_ptr<Z30Device> face = it == z30_devices_upload_.end() ? nullptr : it->second.lock();
    // The map holds weak pointers, so an entry can outlive its device. Both that case and an
    // unknown did return 1, and the report takes the ordinary path.
    if (!face) return 1;
    face->onSpecialResource(res, value.asString());
    return 0;
  };
  gateway_res_handlers_["8.0.2102"] = [this](const std::string& did, const std::string&, const Value& value) {
    return onDeviceOnline(did, value);
  };
  // Without a registered callback the value stays an ordinary report; the result handler below
  // follows the same rule.
  gateway_res_handlers_["8.0.2091"] = [this](const std::string&, const std::string&, const Value& value) {
    if (!ota_progress_cb_) return 1;
    ota_progress_cb_(static_cast<int>(value.asInt()));
    return 0;
  };
  gateway_res_handlers_["8.0.2090"] = [this](const std::string&, const std::string&, const Value& value) {
    if (!ota_result_cb_) return 1;
    ota_result_cb_(static_cast<int>(value.asInt()));
    return 0;
  };
  // A sub-device's button press: the indicator shows it, and the report still reaches the device.
  gateway_res_handlers_["8.0.2041"] = [this](const std::string& did, const std::string&, const Value&) {
    if (devices_.count(did) != 0) notifyPlovixSubDeviceClicked();
    return 1;
  };
  gateway_res_handlers_["8.0.2108"] = [this](const std::string& did, const std::string&, const Value& value) {
    if (did != kCoordinatorDid) return 1;
    // The coordinator restarted: the bridge application (bind address 32) wants to know.
    std::shared_ptr<ISender> sender = wp_sender_.lock();
    if (cloud_connected_ && sender) {
      sender->send({{"_to", 32},
                    {"method", "local.gateway.property"},
                    {"params", {{"coordinator_restarted", value.asInt()}}},
                    {"id", sender->nextId()}},
                   true);
    }
    // 0 is returned even when the cloud is down or there is no sender: the notice is then dropped,
    // not kept for later.
    return 0;
  };
  // Consumes this resource when it comes from the coordinator and lets it through for other ids.
  gateway_res_handlers_["8.0.2247"] = [](const std::string& did, const std::string&, const Value&) {
    return did == kCoordinatorDid ? 0 : 1;
  };
}

DeviceManager::~DeviceManager() {
  // The timers are released while the other members still exist. Their callbacks hold only a weak
  // pointer, so a late tick would find nothing to lock.
  join_timer_.reset();
  maintenance_timer_.reset();
}

// The order of steps matters: the store and the configuration box come first, then the model map,
// and only then the stored devices, because loading a device turns its model into a type and the
// type into a configuration. shared_from_this() is used from the first line, so a shared_ptr must
// already own the object.
bool DeviceManager::initialize(std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<ZbMsg> zbMsg,
                               std::weak_ptr<iConfigRead> config) {
  device_config_box_ = std::make_shared<DeviceConfigBox>(shared_from_this());
  wp_loop_ = loop;
  wp_zb_msg_ = zbMsg;
  wp_config_ = config;
  std::shared_ptr<iConfigRead> sp_config = config.lock();
  if (!sp_config) {
    VLOGE("wp_config_ is null.");
    return false;
  }
  database_ = storeFactory_(loop, sp_config->getStorageDir());
  // Runs after wp_config_ is set, because the box calls back into this manager for the
  // configuration reader. The result is not checked; a box without a reader shows up later as
  // failed loads.
  device_config_box_->initialize();
  loadModelsToTypeMap();
  loadForcedZ12Models();
  loadDeviceConfig();
  {
    std::weak_ptr<DeviceManager> weak = shared_from_this();
    // Both suppliers lock a weak pointer: the manager owns arming_lists_, and a strong capture
    // kept in there would form a cycle that holds both alive. Once the manager is gone they give
    // an empty list and a null store.
    arming_lists_ = std::make_shared<ArmingLists>(
        [weak] {
          std::vector<std::shared_ptr<BasicDevice>> all;
          if (auto self = weak.lock()) {
            for (auto& kv : self->devices_) all.push_back(kv.second);
          }
          return all;
        },
        [weak] { auto self = weak.lock(); return self ? self->database_ : nullptr; });
    // Called after loadDeviceConfig(), so the first supplier already sees the stored devices.
    arming_lists_->loadArmingDevList();
  }
  // Without a live loop neither timer is created, and initialize() still returns true.
  if (std::shared_ptr<event_cpp::Loop> sp_loop = loop.lock()) {
    std::weak_ptr<DeviceManager> weak = shared_from_this();
    maintenance_timer_.reset(sp_loop->newTimerEvent());
    // The timer stays disabled until its period and callback are both in place.
    maintenance_timer_->disable();
    maintenance_timer_->initialize({kMaintenanceSeconds, 0}, false);
    maintenance_timer_->setCallback([weak] {
      if (auto self = weak.lock()) self->onMaintenanceTick();
    });
    maintenance_timer_->enable();
    join_timer_.reset(sp_loop->newTimerEvent());
    join_timer_->setCallback([weak] {
      if (auto self = weak.lock()) self->onJoinWindowTimeout();
    });
  }
  return true;
}

bool DeviceManager::start() {
  for (auto& kv : devices_) kv.second->start();
  return true;
}

bool DeviceManager::stop() {
  for (auto& kv : devices_) kv.second->stop();
  return true;
}

// Without a store there is nothing to sync, and that counts as success.
bool DeviceManager::cleanup() { return !database_ || database_->syncAtStop(); }

// Inverts the file, which lists the models under each type name: {"plug": ["m1", "m2"]} becomes m1
// -> plug and m2 -> plug. A model listed under two types keeps the one visited last. An element
// that is not a string throws and ends the load, but the pairs read so far stay in the map.
void DeviceManager::loadModelsToTypeMap() {
  std::shared_ptr<iConfigRead> config = wp_config_.lock();
  if (!config) {
    VLOGE("sp_config is null.");
    return;
  }
  const std::string path = config->getConfigDir() + "type_models_map.conf";
  std::ifstream in(path);
  if (!in.is_open()) {
    VLOGE("can't open file %s", path.c_str());
    return;
  }
  try {
    const json map = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (auto it = map.begin(); it != map.end(); ++it) {
      for (const json& model : it.value()) models_to_type_map_[model.get<std::string>()] = it.key();
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// Recreates the devices named in the stored list. An entry that fails a check is skipped and the
// rest still load, whereas an exception ends the loop and keeps only the devices loaded before it.
void DeviceManager::loadDeviceConfig() {
  try {
    const std::string list = StoredText(database_, kDevListKey);
    if (list.empty()) return;
    for (const json& entry : json::parse(list)) {
      const std::string did = entry.get<std::string>();
      // A stored id becomes a store key and names files: only a real Zigbee id may.
      if (!IsValidZigbeeDid(did)) {
        // Only the length is logged, so the raw text of a bad id does not get into the log.
        VLOGW("dropped stored device with an invalid id of %zu bytes", did.size());
        continue;
      }
      const std::string mac = StoredText(database_, did + ".mac");
      const std::string model = StoredText(database_, did + ".model");
      const std::string version = StoredText(database_, did + ".version");
      const std::string cloudDid = StoredText(database_, did + ".korvex_did");
      // The cloud did is missing from this test on purpose of the flow below: loadDevice() accepts
      // an empty one and decides by it.
      if (mac.empty() || model.empty() || version.empty()) continue;
      if (!IsValidMac(mac)) {
        VLOGW("dropped stored device %s with an invalid mac", did.c_str());
        continue;
      }
      loadDevice(did, mac, model, version, cloudDid);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void DeviceManager::loadDevice(const std::string& did, const std::string& mac, const std::string& model,
                               const std::string& version, const std::string& cloudDid) {
  // A Zigbee 3.0 device that stopped authenticating before its cloud did was read has its state
  // stored: it resumes as a Zigbee 3.0 device.
  const bool z30 = version == "3.0" && (!cloudDid.empty() || !StoredText(database_, did + ".auth_status").empty());
  // A stored version "3.0" with neither a cloud did nor an authentication status comes here too.
  // On this path a model outside the type map is not loaded, while the 3.0 path below takes such a
  // model as a plain device.
  if (!z30) {
    VLOGD("create z12 device:%s => %s", model.c_str(), did.c_str());
    createAndInitZ12DeviceByModeid(model, did, mac, "", false);
    return;
  }
  VLOGD("create z30 device:%s => %s", model.c_str(), cloudDid.c_str());
  std::shared_ptr<Z30Device> device = DeviceFactory::CreateZ30Device(getTypeNameByModel(model), shared_from_this());
  if (!device) return;
  if (!device->init(did, model, mac, "", false)) return;
  device->setKorvexDid(cloudDid);
  // Registered only after init() succeeded, so a failed device appears in none of the maps. This
  // entry owns the device; the other two only observe it.
  devices_[did] = device;
  z30_devices_upload_[did] = device;
  // Without a cloud did there is no key to file the device under, and commands addressed by cloud
  // did do not find it.
  if (!cloudDid.empty()) z30_devices_control_[cloudDid] = device;
}

// Builds a 1.2 device from its model in steps: model to type, type to object, init(), start(),
// registration. Null means an unknown model, a type without configuration or a failed init(), and
// in each of these cases the maps stay untouched. The stored device list is not written here;
// updateDeviceListToDatabase() is a separate call.
std::shared_ptr<BasicDevice> DeviceManager::createAndInitZ12DeviceByModeid(const std::string& model,
                                                                           const std::string& did,
                                                                           const std::string& mac,
                                                                           const std::string& joinVersion,
                                                                           bool isNewJoin) {
  const std::string type = getTypeNameByModel(model);
  if (type.empty()) {
    VLOGE("the device:%s is not supported, could not found type name by model!", model.c_str());
    return nullptr;
  }
  std::shared_ptr<Z12Device> device = DeviceFactory::CreateZ12Device(type, shared_from_this());
  if (!device) {
    VLOGE("device:%s create failed!", model.c_str());
    return nullptr;
  }
  if (!device->init(did, model, mac, joinVersion, isNewJoin)) return nullptr;
  // A device created after the manager's start() has run would miss the loop there, so it is
  // started here.
  device->start();
  devices_[did] = device;
  // One did serves both directions for a 1.2 device; a 3.0 device is reached by cloud did for
  // commands and by Zigbee did for reports.
  z12_devices_upload_[did] = device;
  z12_devices_control_[did] = device;
  return device;
}

// Writes the whole list anew from devices_, so a device erased there drops out of the stored list
// at the next call. The keys holding its mac, model and version are not touched here.
void DeviceManager::updateDeviceListToDatabase() {
  try {
    json list = json::array();
    for (auto& kv : devices_) list.push_back(kv.second->getDid());
    if (database_) database_->asyncSet(kDevListKey, Value(list.dump()), kStorePriorityHigh);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// The factory reaches the configuration box through this call. Before initialize() there is no box
// and the result is null.
std::shared_ptr<Z12DeviceConfig> DeviceManager::getZ12DeviceConfig(const std::string& type) {
  return device_config_box_ ? device_config_box_->getZ12DeviceConfig(type) : nullptr;
}

std::shared_ptr<BasicDevice> DeviceManager::getDevice(const std::string& did) {
  auto it = devices_.find(did);
  return it == devices_.end() ? nullptr : it->second;
}

// The pointers are weak so that a kept list does not prolong the life of a removed device. Callers
// lock each entry and skip the empty ones, as getDeviceMac() does.
std::vector<std::weak_ptr<BasicDevice>> DeviceManager::getAllDevices() {
  std::vector<std::weak_ptr<BasicDevice>> all;
  for (auto& kv : devices_) all.push_back(kv.second);
  return all;
}

std::string DeviceManager::getTypeNameByModel(const std::string& model) {
  auto it = models_to_type_map_.find(model);
  return it == models_to_type_map_.end() ? "" : it->second;
}

std::string DeviceManager::getModelByDid(const std::string& did) {
  auto device = getDevice(did);
  return device ? device->getModel() : "";
}

std::string DeviceManager::getModelByCloudDid(const std::string& cloudDid) {
  auto it = z30_devices_control_.find(cloudDid);
  auto device = it == z30_devices_control_.end() ? nullptr : it->second.lock();
  return device ? device->getModel() : "";
}

std::string DeviceManager::getDidByCloudDid(const std::string& cloudDid) {
  auto it = z30_devices_control_.find(cloudDid);
  auto device = it == z30_devices_control_.end() ? nullptr : it->second.lock();
  return device ? device->getDid() : "";
}

bool DeviceManager::hasZ30Device(const std::string& cloudDid) {
  auto it = z30_devices_control_.find(cloudDid);
  // A key alone does not prove that the device exists, so an expired entry counts as absent.
  return it != z30_devices_control_.end() && !it->second.expired();
}

// Expects the id by which a device is known outside: the cloud did for a 3.0 device, the Zigbee
// did for any other. A 3.0 device's own Zigbee did is therefore not matched.
std::string DeviceManager::getDeviceMac(const std::string& id) {
  for (auto& weak : getAllDevices()) {
    auto device = weak.lock();
    if (!device) continue;
    const std::string deviceId = device->getProtocolType() == kProtocolZ30 ? device->getKorvexDid() : device->getDid();
    if (deviceId == id) return device->getMac();
  }
  return "";
}

// The id lists show map keys without locking the pointers, so they may name devices that are gone.
// z30devices_control holds cloud dids, the other three lists Zigbee dids.
void DeviceManager::dumpStatus(json& out) {
  json all = json::object();
  for (auto& kv : devices_) {
    json info;
    kv.second->dumpDeviceInfo(info);
    all[kv.first] = info;
  }
  out["all_devices"] = all;
  json z30 = json::array();
  for (auto& kv : z30_devices_control_) z30.push_back(kv.first);
  out["z30devices_control"] = z30;
  auto keys = [](const auto& map) {
    json list = json::array();
    for (const auto& kv : map) list.push_back(kv.first);
    return list;
  };
  out["z30devices_upload"] = keys(z30_devices_upload_);
  out["z12devices_control"] = keys(z12_devices_control_);
  out["z12devices_upload"] = keys(z12_devices_upload_);
  json box;
  if (device_config_box_) device_config_box_->dumpToJson(box);
  out["device_config_box"] = box;
  out["models_to_type_map"] = models_to_type_map_;
}

void DeviceManager::setSender(std::weak_ptr<ISender> sender) {
  wp_sender_ = std::move(sender);
}

void DeviceManager::onSdkConnected() {
  sdk_connected_ = true;
  for (auto& kv : z12_devices_upload_) {
    if (auto face = kv.second.lock()) face->onSdkConnected();
  }
  for (auto& kv : z30_devices_upload_) {
    if (auto face = kv.second.lock()) face->onSdkConnected();
  }
  // Every device's online state is read again: it may have changed while the link was down.
  std::shared_ptr<event_cpp::Loop> loop = wp_loop_.lock();
  if (!loop) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  for (auto& kv : devices_) {
    // The task gets its own copy of the did and a weak manager, so it depends neither on this map
    // entry nor on the manager still being there.
    const std::string did = kv.first;
    loop->runInLoop([weak, did] {
      if (auto self = weak.lock()) self->readOnlineState(did);
    });
  }
}

void DeviceManager::onSdkDisconnected() {
  sdk_connected_ = false;
  for (auto& kv : z12_devices_upload_) {
    if (auto face = kv.second.lock()) face->onSdkDisconnected();
  }
  for (auto& kv : z30_devices_upload_) {
    if (auto face = kv.second.lock()) face->onSdkDisconnected();
  }
}

void DeviceManager::onCloudConnected() {
  cloud_connected_ = true;
  for (auto& kv : z12_devices_upload_) {
    if (auto face = kv.second.lock()) face->onCloudConnected();
  }
  for (auto& kv : z30_devices_upload_) {
    if (auto face = kv.second.lock()) face->onCloudConnected();
  }
  // The time is requested at once instead of at the next maintenance tick.
  sendQueryTime();
  writeCloudLinkState(true);
}

// Does nothing while the cloud is away. Otherwise it asks for the time and posts the heartbeat to
// the loop, where heartbeat_, when set, takes the place of sendHeartbeat(). That choice is made
// when the task runs, not when it is queued.
void DeviceManager::onMaintenanceTick() {
  if (!cloud_connected_) return;
  sendQueryTime();
  std::shared_ptr<event_cpp::Loop> loop = wp_loop_.lock();
  if (loop) {
    std::weak_ptr<DeviceManager> weak = shared_from_this();
    loop->runInLoop([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->heartbeat_) {
        self->heartbeat_();
      } else {
        self->sendHeartbeat();
      }
    });
  }
}

void DeviceManager::sendQueryTime() {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  if (!sender) return;
  sender->send({{"id", sender->nextId()}, {"method", "local.query_time"}}, false);
}

void DeviceManager::onCloudDisconnected() {
  cloud_connected_ = false;
  for (auto& kv : z12_devices_upload_) {
    if (auto face = kv.second.lock()) face->onCloudDisconnected();
  }
  for (auto& kv : z30_devices_upload_) {
    if (auto face = kv.second.lock()) face->onCloudDisconnected();
  }
  writeCloudLinkState(false);
}

void DeviceManager::writeCloudLinkState(bool connected) {
  cloud_connected_ = connected;
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  // In a UTC+8 zone a connected link is written as {"cloud_link":1,"tz_updated":"GMT8"}. An offset
  // of minus five hours gives "GMT-5"; a positive one gets no plus sign.
  const json state = {{"cloud_link", connected ? 1 : 0}, {"tz_updated", "GMT" + std::to_string(LocalUtcOffsetHours())}};
  zb->write(kCoordinatorDid, "8.0.2155", state.dump());
}

void DeviceManager::onTimeUpdated(int64_t seconds) {
  // A clock set from a broken or hostile value (0, negative, long past) would put the gateway in
  // 1970; no real time is earlier than this program's build.
  static const int64_t kEarliest = BuildTimeSeconds();
  // A time equal to the bound passes; anything earlier is ignored and the clock keeps its value.
  if (seconds < kEarliest) {
    VLOGW("ignored implausible time %lld", static_cast<long long>(seconds));
    return;
  }
  // An unset setter ends in the same warning as one that fails.
  if (!clockSetter_ || !clockSetter_(seconds)) VLOGW("set system datetime error!");
}

std::shared_ptr<iZ12DeviceUpload> DeviceManager::z12Upload(const std::string& did) {
  auto it = z12_devices_upload_.find(did);
  return it == z12_devices_upload_.end() ? nullptr : it->second.lock();
}

// Heartbeats do not pass the gateway resource handlers. The two wall switch types are diverted
// first; for other devices the values are dropped unless the device is found and alive.
void DeviceManager::onDeviceHeartbeat(const std::string& did, const ResValueMap& values, int rssi) {
  if (onBacNetToSpecReport(did, values, rssi, true)) return;
  std::shared_ptr<iZ12DeviceUpload> face = z12Upload(did);
  std::shared_ptr<BasicDevice> device = getDevice(did);
  if (face && device && device->isAlive()) face->onHeartbeat(values, rssi);
}

void DeviceManager::onDeviceReport(const std::string& did, const ResValueMap& values, int rssi,
                                   const std::string& devSrc) {
  if (!handleSpecialResValues(did, values)) return;
  if (onBacNetToSpecReport(did, values, rssi, false)) return;
  std::shared_ptr<iZ12DeviceUpload> face = z12Upload(did);
  std::shared_ptr<BasicDevice> device = getDevice(did);
  if (face && device && device->isAlive()) face->onReport(values, rssi, devSrc);
}

void DeviceManager::onSpecReport(const std::string& did, const json& specList, int rssi) {
  auto it = z30_devices_upload_.find(did);
  std::shared_ptr<Z30Device> face = it == z30_devices_upload_.end() ? nullptr : it->second.lock();
  if (!face) {
    VLOGW("can not find %s in z30_devices_upload_", did.c_str());
    return;
  }
  // Passed on without an alive check, unlike the reports of 1.2 devices.
  face->onReport(specList, rssi);
}

// Returns true when the report may go on to the device. The loop continues after a value has been
// consumed, so each handler gets its turn, but one consumed value holds back the whole report:
// "8.0.2247" from the coordinator stops the other values sent along with it.
bool DeviceManager::handleSpecialResValues(const std::string& did, const ResValueMap& values) {
  bool pass = true;
  for (const auto& kv : values) {
    auto handler = gateway_res_handlers_.find(kv.first);
    if (handler == gateway_res_handlers_.end()) continue;
    if (handler->second(did, kv.first, kv.second) == 0) {
      VLOGD("ignore special resid:%s", kv.first.c_str());
      pass = false;
    }
  }
  return pass;
}

// Zigbee 3.0 wall switches that report in resources are handed to their spec handling.
bool DeviceManager::onBacNetToSpecReport(const std::string& did, const ResValueMap& values, int rssi, bool heartbeat) {
  std::shared_ptr<BasicDevice> device = getDevice(did);
  if (!device) {
    VLOGW("can not found device:%s", did.c_str());
    // False sends the caller on to the 1.2 path, which finds no device either and drops the
    // values.
    return false;
  }
  const std::string type = getTypeNameByModel(device->getModel());
  if (type != "z30_tesko_switch_tl" && type != "z30_tesko_sence_switch_tl") return false;
  auto it = z30_devices_upload_.find(did);
  std::shared_ptr<Z30Device> face = it == z30_devices_upload_.end() ? nullptr : it->second.lock();
  if (!face) {
    VLOGW("can not find %s in z30_devices_upload_", did.c_str());
    return false;
  }
  VLOGD("on bacnet2specs device: %s report, model=%s", did.c_str(), device->getModel().c_str());
  // The heartbeat flag is how the device can tell the two callers apart.
  face->onResourceReport(values, rssi, heartbeat);
  return true;
}

// Expects JSON such as {"status":"online"}; any other status value, even one that is not a string,
// means offline. Broken JSON or a missing status returns 1 and changes nothing, so the report
// stays an ordinary one. The 1.2 control map is tried by did first, then the 3.0 map by the
// device's cloud did, and 0 is returned once a device has been marked and announced.
int DeviceManager::onDeviceOnline(const std::string& did, const Value& value) {
  bool online = false;
  try {
    const json state = json::parse(value.asString());
    if (!state.is_object() || !state.contains("status")) return 1;
    online = state.at("status").is_string() && state.at("status").get<std::string>() == "online";
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    return 1;
  }
  auto it = z12_devices_control_.find(did);
  if (it != z12_devices_control_.end()) {
    if (auto face = it->second.lock()) {
      face->setAlive(online);
      reportOnlineState(did, online, false);
      return 0;
    }
  }
  std::shared_ptr<BasicDevice> device = getDevice(did);
  if (device && !device->getKorvexDid().empty()) {
    auto z30 = z30_devices_control_.find(device->getKorvexDid());
    if (z30 != z30_devices_control_.end()) {
      if (auto face = z30->second.lock()) {
        face->setAlive(online);
        reportOnlineState(did, online, true);
        return 0;
      }
    }
  }
  return 1;
}

void DeviceManager::reportOnlineState(const std::string& did, bool online, bool isZ30) {
  std::shared_ptr<BasicDevice> device = getDevice(did);
  if (!device || !reports_ || !wp_sender_.lock()) return;
  // A 3.0 device is announced under its cloud did, a 1.2 device under its Zigbee did.
  reports_->reportAddDeviceToLocal(isZ30 ? device->getKorvexDid() : did, device->getModel(), device->getMac(), online);
}

void DeviceManager::readOnlineState(const std::string& did) {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  zb->read(
      did, "8.0.2102",
      [weak](int code, const json* reply) {
        // The weak capture covers a reply that arrives after the manager is gone.
        if (auto self = weak.lock()) self->handleReadOnlineStateResponse(code, reply);
      },
      3);
}

// Feeds each result back through onDeviceReport() as if the device had sent it, so a read and a
// spontaneous report end in the same online handler. A missing field makes at() throw, which ends
// the loop; results handled before it keep their effect.
void DeviceManager::handleReadOnlineStateResponse(int code, const json* reply) {
  if (code != 0 || reply == nullptr) {
    VLOGW("read online state failed, timeout.");
    return;
  }
  try {
    const std::string cmd = reply->at("cmd").get<std::string>();
    if (cmd != "read_rsp") {
      VLOGW("cmd error!");
      return;
    }
    const std::string did = reply->at("did").get<std::string>();
    for (const json& element : reply->at("results")) {
      const int err = element.at("error_code").get<int>();
      // An offline error is not a failed read here: it answers the question that was asked.
      if (err != 0 && err != kDeviceOffline) {
        VLOGW("zb_msg %s err, error code:%d, message:%s", cmd.c_str(), err, ErrorCodeToString(err));
        continue;
      }
      Value value;
      auto v = element.find("value");
      if (v != element.end()) {
        value = ValueFromZigbeeJson(*v);
      } else if (err == kDeviceOffline) {
        // An offline error without a value is turned into the JSON that onDeviceOnline() parses,
        // so the unreachable device gets marked offline like one that reported it.
        value = Value("{\"status\":\"offline\", \"time\":6000}");
      }
      onDeviceReport(did, {{element.at("res_name").get<std::string>(), value}}, 0, "");
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// Serves 1.2 devices only, since it searches only their control map. The three refusals have
// separate codes: unknown did, device object gone, and device offline. In each of them `result` is
// left untouched.
int DeviceManager::cloudRpcInvoke(int from, int id, const std::string& did, const std::string& method,
                                  const json& params, json& result) {
  auto it = z12_devices_control_.find(did);
  if (it == z12_devices_control_.end()) {
    VLOGW("device %s not found", did.c_str());
    return kDeviceNotFound;
  }
  std::shared_ptr<iZ12DeviceControl> face = it->second.lock();
  if (!face) {
    VLOGW("device : %s is invalid or nullptr!", did.c_str());
    return kInnerError;
  }
  if (!face->isAlive()) {
    VLOGW("device : %s is not online.", did.c_str());
    return kDeviceOffline;
  }
  return face->onCloudRpc(from, id, method, params, result);
}

int DeviceManager::setZ12DeviceProps(int id, const std::string& did, const PropValueMap& props, json& result) {
  try {
    auto it = z12_devices_control_.find(did);
    if (it == z12_devices_control_.end()) {
      VLOGW("device %s not found", did.c_str());
      return kDeviceNotFound;
    }
    std::shared_ptr<iZ12DeviceControl> face = it->second.lock();
    if (!face) {
      VLOGW("device %s is null", did.c_str());
      return 0;
    }
    if (!face->isAlive()) {
      VLOGW("device is not online.");
      return kDeviceOffline;
    }
    return face->setProps(id, props, result);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
  return 0;
}

// There is no return value, so each refusal is answered through respondZ12SetProp() under the
// request's own id. Once the request is handed to the device, nothing more is answered from here.
void DeviceManager::setZ12PropRequest(int id, const std::string& did, const std::string& name, const Value& value,
                                      int from) {
  auto it = z12_devices_control_.find(did);
  if (it == z12_devices_control_.end()) {
    VLOGW("device %s not found", did.c_str());
    respondZ12SetProp(id, did, name, kDidError);
    return;
  }
  std::shared_ptr<iZ12DeviceControl> face = it->second.lock();
  if (!face) {
    respondZ12SetProp(id, did, name, kInnerError);
    VLOGW("device %s is null", did.c_str());
    return;
  }
  if (!face->isAlive()) {
    VLOGW("device is not online.");
    respondZ12SetProp(id, did, name, kDeviceOffline);
    return;
  }
  face->setPropRequestFrom(from, id, name, value);
}

int DeviceManager::getZ12DeviceProps(int id, const std::string& did, const std::vector<std::string>& names,
                                     json& result, bool refresh) {
  auto it = z12_devices_control_.find(did);
  if (it == z12_devices_control_.end()) {
    VLOGW("device %s not found", did.c_str());
    return kDeviceNotFound;
  }
  std::shared_ptr<iZ12DeviceControl> face = it->second.lock();
  if (!face) {
    VLOGW("device %s is null", did.c_str());
    return -1;
  }
  // No alive check comes before this, so properties of an offline device can still be asked for,
  // while the set calls refuse it.
  return face->getProps(id, names, result, refresh);
}

// The coordinator side works with Zigbee dids, so an id of type 2 is first looked up among the
// cloud dids. When it is not found there, the id goes out as it was given.
void DeviceManager::identifyDevice(const std::string& id) {
  std::string did = id;
  if (GetDidType(id) == 2) {
    auto it = z30_devices_control_.find(id);
    if (it != z30_devices_control_.end()) {
      if (auto device = it->second.lock()) did = device->getDid();
    }
  }
  if (std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock()) zb->identifyDevice(did);
}

void DeviceManager::respondZ12SetProp(int reqId, const std::string& did, const std::string& name, int code) {
  if (std::shared_ptr<ISender> sender = wp_sender_.lock()) sender->respSetZ12Properties(reqId, did, name, code);
}

void DeviceManager::reportZ12Props(const std::string& did, const std::string& model, const std::string& name,
                                   const Value& value, bool noLog, const std::string&) {
  // Without a live sender the report is dropped; nothing is queued here.
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ12Props(did, model, name, value, noLog);
}

void DeviceManager::reportZ12Event(const std::string& did, const std::string& model, const std::string& name,
                                   const json& args, bool noLog, const std::string&, bool noDeviceKeys) {
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ12Event(did, model, name, args, noLog, noDeviceKeys);
  // Stands outside the sender check, so the arming lists follow the event even when it cannot be
  // reported.
  if (arming_lists_) arming_lists_->updateArmingByZ12Event(did, model, name);
}

void DeviceManager::reportZ12Log(const std::string& did, const std::string& model, const std::string& name,
                                 const Value& value) {
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ12OtcLog(did, model, name, value);
}

void DeviceManager::syncZ12PropsToAutomation(const std::string& did, const std::string& model,
                                             const std::string& name, const Value& value) {
  if (reports_ && wp_sender_.lock()) reports_->syncZ12PropsToAutomation(did, model, name, value);
}

// Null covers an unknown cloud did, a device that is gone and an entry that is not a Z30Device;
// the three request methods below answer all of these with kDidError.
std::shared_ptr<Z30Device> DeviceManager::z30Control(const std::string& cloudDid) {
  auto it = z30_devices_control_.find(cloudDid);
  if (it == z30_devices_control_.end()) return nullptr;
  return std::dynamic_pointer_cast<Z30Device>(it->second.lock());
}

// Like the two methods after it, this looks the device up, refuses an offline one and then hands
// over. The service and property numbers are passed on unchecked.
int DeviceManager::getZ30Prop(int reqId, const std::string& cloudDid, int siid, int piid, bool direct) {
  std::shared_ptr<Z30Device> device = z30Control(cloudDid);
  if (!device) return kDidError;
  if (!device->isAlive()) return kDeviceOffline;
  return device->getPropRequest(reqId, siid, piid, direct);
}

int DeviceManager::setZ30Prop(int reqId, const std::string& cloudDid, int siid, int piid, const json& value) {
  std::shared_ptr<Z30Device> device = z30Control(cloudDid);
  if (!device) return kDidError;
  if (!device->isAlive()) return kDeviceOffline;
  return device->setPropRequest(reqId, siid, piid, value);
}

int DeviceManager::doZ30Action(int reqId, const std::string& cloudDid, int siid, int aiid, const json& in) {
  std::shared_ptr<Z30Device> device = z30Control(cloudDid);
  if (!device) return kDidError;
  if (!device->isAlive()) return kDeviceOffline;
  return device->doActionRequest(reqId, siid, aiid, in);
}

void DeviceManager::respondZ30GetProp(int reqId, const std::string& cloudDid, int siid, int piid, int code,
                                      const json& value) {
  if (auto sender = wp_sender_.lock()) sender->respGetProperties(reqId, cloudDid, siid, piid, code, value);
}

void DeviceManager::respondZ30SetProp(int reqId, const std::string& cloudDid, int siid, int piid, int code) {
  if (auto sender = wp_sender_.lock()) sender->respSetProperties(reqId, cloudDid, siid, piid, code);
}

void DeviceManager::respondZ30Action(int reqId, const std::string& cloudDid, int siid, int aiid, int code,
                                     const json& out) {
  if (auto sender = wp_sender_.lock()) sender->respDoAction(reqId, cloudDid, siid, aiid, code, out);
}

void DeviceManager::reportZ30Props(const std::string& cloudDid, const std::string& model, int siid, int piid,
                                   const json& value) {
  // Without a cloud did the cloud would not know whose property it is.
  if (cloudDid.empty()) return;
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ30Props(cloudDid, model, siid, piid, value);
  if (arming_lists_) arming_lists_->updateArmingByZ30Props(cloudDid, model, siid, piid, value);
}

void DeviceManager::reportZ30Event(const std::string& cloudDid, const std::string& model, int siid, int eiid,
                                   const json& arguments) {
  // The early return also skips the arming lists, which are updated under the cloud did.
  if (cloudDid.empty()) return;
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ30Event(cloudDid, model, siid, eiid, arguments);
  if (arming_lists_) arming_lists_->updateArmingByZ30Event(cloudDid, model, siid, eiid);
}

void DeviceManager::reportZ30Keepalive(const std::string& cloudDid, int rssi, const std::string&) {
  if (cloudDid.empty()) return;
  // The model reads as "" when the cloud did is not in the control map, and the keepalive still
  // goes out.
  if (reports_ && wp_sender_.lock()) reports_->onDeviceZ30Keepalive(cloudDid, rssi, getModelByCloudDid(cloudDid));
}

}  // namespace velk
