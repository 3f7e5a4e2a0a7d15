#include "device/device_factory.h"

#include <vector>

#include "components/base/logger.h"

namespace velk {

namespace {

using Z12Maker = std::shared_ptr<Z12Device> (*)(std::weak_ptr<iDeviceManager>, std::weak_ptr<Z12DeviceConfig>);
using Z30Maker = std::shared_ptr<Z30Device> (*)(std::weak_ptr<iDeviceManager>, std::weak_ptr<Z12DeviceConfig>);

struct Z12Row {
  const char* type;
  Z12Maker make;
};
struct Z30Row {
  const char* type;
  Z30Maker make;
};

// Accessory classes register one row each: type name and the function that makes the object.
const std::vector<Z12Row> kZ12Rows = {};
const std::vector<Z30Row> kZ30Rows = {};

}  // namespace

std::shared_ptr<Z12Device> DeviceFactory::CreateZ12Device(const std::string& type,
                                                          std::weak_ptr<iDeviceManager> wp_mgr) {
  std::shared_ptr<iDeviceManager> manager = wp_mgr.lock();
  if (!manager) {
    VLOGE("sp_mgr is nullptr.");
    return nullptr;
  }
  std::shared_ptr<Z12DeviceConfig> config = manager->getZ12DeviceConfig(type);
  if (!config) return nullptr;
  for (const Z12Row& row : kZ12Rows) {
    if (type == row.type) return row.make(wp_mgr, config);
  }
  return std::make_shared<Z12Device>(wp_mgr, config);
}

std::shared_ptr<Z30Device> DeviceFactory::CreateZ30Device(const std::string& type,
                                                          std::weak_ptr<iDeviceManager> wp_mgr) {
  if (type.empty()) return std::make_shared<Z30Device>(wp_mgr);
  std::shared_ptr<iDeviceManager> manager = wp_mgr.lock();
  std::shared_ptr<Z12DeviceConfig> config = manager ? manager->getZ12DeviceConfig(type) : nullptr;
  for (const Z30Row& row : kZ30Rows) {
    if (type == row.type) return row.make(wp_mgr, config);
  }
  return std::make_shared<Z30Device>(wp_mgr);
}

}  // namespace velk
