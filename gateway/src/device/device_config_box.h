// Owner of every Zigbee 1.2 device type's configuration, keyed by type name. A type's file,
// configuration directory + "devices/" + type + ".conf", is loaded the first time the type is
// asked for and kept for the life of the process; a failed load is tried again on the next request.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/config_read.h"
#include "device/idevice_manager.h"
#include "device/z12_device_config_parse.h"

namespace velk {

class DeviceConfigBox {
 public:
  explicit DeviceConfigBox(std::weak_ptr<iDeviceManager> manager);

  bool initialize();
  // The configuration of `type`, loaded on first use; empty when it cannot be loaded.
  std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string& type);
  bool loadZ12DeviceConfig(const std::string& type);
  // "configs": one member per loaded type, in the file's shape.
  void dumpToJson(nlohmann::json& out);

 private:
  std::weak_ptr<iDeviceManager> manager_;
  std::weak_ptr<iConfigRead> config_;
  std::map<std::string, std::shared_ptr<Z12DeviceConfig>> configs_;
};

}  // namespace velk
