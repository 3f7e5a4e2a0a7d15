/*
 * Loads per-type device settings from JSON files on demand and caches the parsed objects by type
 * name. A lookup answers from the map first; otherwise it reads, parses and stores the file, and a
 * failure adds no entry, so the next lookup goes to the disk again. The configuration reader is
 * held weakly and has to be fetched by initialize() before any load can succeed.
 */
#include "device/device_config_box.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

namespace {
// A type name becomes part of a path: only plain names may, so no request can reach a file
// outside the configuration's devices/ folder.
bool IsPlainTypeName(const std::string& type) {
  // A leading dot is refused, so ".." does not pass, while a dot further in, as in "a.b", is
  // accepted.
  if (type.empty() || type.size() > 64 || type[0] == '.') return false;
  for (char c : type) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

DeviceConfigBox::DeviceConfigBox(std::weak_ptr<iDeviceManager> manager) : manager_(std::move(manager)) {}

bool DeviceConfigBox::initialize() {
  std::shared_ptr<iDeviceManager> manager = manager_.lock();
  if (!manager) {
    VLOGW("sp_dev is nullptr.");
    return false;
  }
  config_ = manager->getConfig();
  return true;
}

std::shared_ptr<Z12DeviceConfig> DeviceConfigBox::getZ12DeviceConfig(const std::string& type) {
  auto it = configs_.find(type);
  if (it != configs_.end()) return it->second;
  if (!loadZ12DeviceConfig(type)) return nullptr;
  return configs_[type];
}

bool DeviceConfigBox::loadZ12DeviceConfig(const std::string& type) {
  std::shared_ptr<iConfigRead> config = config_.lock();
  if (!config) {
    VLOGW("sp_config is nullptr.");
    return false;
  }
  if (!IsPlainTypeName(type)) {
    VLOGW("refused device type name of %zu bytes", type.size());
    return false;
  }
  const std::string path = config->getConfigDir() + "devices/" + type + ".conf";
  std::ifstream in(path);
  if (!in.is_open()) {
    VLOGW("can't open file %s", path.c_str());
    return false;
  }
  json j;
  try {
    j = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return false;
  }
  auto parsed = std::make_shared<Z12DeviceConfig>();
  if (!parsed->fromJson(j)) {
    VLOGW("parse Z12DeviceConfig from Json fail!");
    return false;
  }
  // Reached only after the whole file has parsed. A repeated load replaces the map entry, while
  // holders of the earlier shared pointer keep the old object.
  configs_[type] = parsed;
  return true;
}

void DeviceConfigBox::dumpToJson(json& out) {
  json configs = json::object();
  for (const auto& kv : configs_) {
    json one;
    kv.second->toJson(one);
    configs[kv.first] = one;
  }
  out["configs"] = configs;
}

}  // namespace velk
