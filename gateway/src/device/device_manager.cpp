#include "device/device_manager.h"

#include <sys/time.h>
#include <time.h>

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "device/device_factory.h"
#include "device/device_ids.h"
#include "storage/database.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kDevListKey = "dev_list";
constexpr uint8_t kStorePriorityHigh = 0;

// The time this program was built: no real clock can be earlier.
int64_t BuildTimeSeconds() {
  struct tm tm = {};
  if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &tm) == nullptr) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

bool SetSystemClock(int64_t seconds) {
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  return settimeofday(&tv, nullptr) == 0;
}

// Whole hours of the local offset from UTC, truncated toward zero.
int LocalUtcOffsetHours() {
  const time_t now = static_cast<time_t>(Clock::get().wallTime().tv_sec);
  struct tm utc;
  gmtime_r(&now, &utc);
  utc.tm_isdst = -1;
  const time_t asLocal = mktime(&utc);
  return static_cast<int>((now - asLocal) / 3600);
}

std::string StoredText(const std::shared_ptr<DatabaseAccessInterface>& db, const std::string& key) {
  return db ? db->get(key).asString() : std::string();
}

}  // namespace

DeviceManager::DeviceManager()
    : clockSetter_(SetSystemClock), storeFactory_([](std::weak_ptr<event_cpp::Loop> loop, const std::string& dir) {
        return std::static_pointer_cast<DatabaseAccessInterface>(Database::Create(loop, dir));
      }) {}

DeviceManager::~DeviceManager() { maintenance_timer_.reset(); }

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
  device_config_box_->initialize();
  loadModelsToTypeMap();
  loadDeviceConfig();
  if (std::shared_ptr<event_cpp::Loop> sp_loop = loop.lock()) {
    std::weak_ptr<DeviceManager> weak = shared_from_this();
    maintenance_timer_.reset(sp_loop->newTimerEvent());
    maintenance_timer_->disable();
    maintenance_timer_->initialize({kMaintenanceSeconds, 0}, false);
    maintenance_timer_->setCallback([weak] {
      if (auto self = weak.lock()) self->onMaintenanceTick();
    });
    maintenance_timer_->enable();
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

void DeviceManager::cleanup() {
  if (database_) database_->sync();
}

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

void DeviceManager::loadDeviceConfig() {
  try {
    const std::string list = StoredText(database_, kDevListKey);
    if (list.empty()) return;
    for (const json& entry : json::parse(list)) {
      const std::string did = entry.get<std::string>();
      // A stored id becomes a store key and names files: only a real Zigbee id may.
      if (!IsValidZigbeeDid(did)) {
        VLOGW("dropped stored device with an invalid id of %zu bytes", did.size());
        continue;
      }
      const std::string mac = StoredText(database_, did + ".mac");
      const std::string model = StoredText(database_, did + ".model");
      const std::string version = StoredText(database_, did + ".version");
      const std::string cloudDid = StoredText(database_, did + ".korvex_did");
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
  if (cloudDid.empty() || version != "3.0") {
    VLOGD("create z12 device:%s => %s", model.c_str(), did.c_str());
    createAndInitZ12DeviceByModeid(model, did, mac, "", false);
    return;
  }
  VLOGD("create z30 device:%s => %s", model.c_str(), cloudDid.c_str());
  std::shared_ptr<Z30Device> device = DeviceFactory::CreateZ30Device(getTypeNameByModel(model), shared_from_this());
  if (!device) return;
  if (!device->init(did, model, mac, "", false)) return;
  device->setKorvexDid(cloudDid);
  devices_[did] = device;
  z30_devices_control_[cloudDid] = device;
}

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
  device->start();
  devices_[did] = device;
  return device;
}

void DeviceManager::updateDeviceListToDatabase() {
  try {
    json list = json::array();
    for (auto& kv : devices_) list.push_back(kv.second->getDid());
    if (database_) database_->asyncSet(kDevListKey, Value(list.dump()), kStorePriorityHigh);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

std::shared_ptr<Z12DeviceConfig> DeviceManager::getZ12DeviceConfig(const std::string& type) {
  return device_config_box_ ? device_config_box_->getZ12DeviceConfig(type) : nullptr;
}

std::shared_ptr<BasicDevice> DeviceManager::getDevice(const std::string& did) {
  auto it = devices_.find(did);
  return it == devices_.end() ? nullptr : it->second;
}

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
  return it != z30_devices_control_.end() && !it->second.expired();
}

std::string DeviceManager::getDeviceMac(const std::string& id) {
  for (auto& weak : getAllDevices()) {
    auto device = weak.lock();
    if (!device) continue;
    const std::string deviceId = device->getProtocolType() == kProtocolZ30 ? device->getKorvexDid() : device->getDid();
    if (deviceId == id) return device->getMac();
  }
  return "";
}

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
  json box;
  if (device_config_box_) device_config_box_->dumpToJson(box);
  out["device_config_box"] = box;
  out["models_to_type_map"] = models_to_type_map_;
}

void DeviceManager::onSdkConnected() { sdk_connected_ = true; }

void DeviceManager::onSdkDisconnected() { sdk_connected_ = false; }

void DeviceManager::onCloudConnected() {
  cloud_connected_ = true;
  sendQueryTime();
  writeCloudLinkState(true);
}

void DeviceManager::onMaintenanceTick() {
  if (!cloud_connected_) return;
  sendQueryTime();
}

void DeviceManager::sendQueryTime() {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  if (!sender) return;
  sender->send({{"id", sender->nextId()}, {"method", "local.query_time"}}, false);
}

void DeviceManager::onCloudDisconnected() { writeCloudLinkState(false); }

void DeviceManager::writeCloudLinkState(bool connected) {
  cloud_connected_ = connected;
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return;
  const json state = {{"cloud_link", connected ? 1 : 0}, {"tz_updated", "GMT" + std::to_string(LocalUtcOffsetHours())}};
  zb->write(kCoordinatorDid, "8.0.2155", state.dump());
}

void DeviceManager::onTimeUpdated(int64_t seconds) {
  // A clock set from a broken or hostile value (0, negative, long past) would put the gateway in
  // 1970; no real time is earlier than this program's build.
  static const int64_t kEarliest = BuildTimeSeconds();
  if (seconds < kEarliest) {
    VLOGW("ignored implausible time %lld", static_cast<long long>(seconds));
    return;
  }
  if (!clockSetter_ || !clockSetter_(seconds)) VLOGW("set system datetime error!");
}

void DeviceManager::onNewDeviceJoin(const NewDeviceInfo& info) { VLOGD("device joined: %s", info.did.c_str()); }

void DeviceManager::onDeviceLeave(const std::string& did) { VLOGD("device left: %s", did.c_str()); }

void DeviceManager::onDeviceHeartbeat(const std::string&, const ResValueMap&, int) {}

void DeviceManager::onDeviceReport(const std::string&, const ResValueMap&, int, const std::string&) {}

void DeviceManager::onSpecReport(const std::string&, const json&, int) {}

void DeviceManager::onTemplateRequest(const std::string&) {}

void DeviceManager::onInstallCodeRequest(const std::string&) {}

}  // namespace velk
