// What the device model's helpers and devices ask of the device manager.
#pragma once

#include <memory>
#include <string>

#include "main/config_read.h"
#include "storage/database_access_interface.h"

namespace velk {

class ZbMsg;
class Z12DeviceConfig;

class iDeviceManager {
 public:
  virtual ~iDeviceManager() = default;
  // The Zigbee message layer (empty when it is gone).
  virtual std::weak_ptr<ZbMsg> getZbMsg() = 0;
  // The application's configuration reader the manager was initialised with.
  virtual std::weak_ptr<iConfigRead> getConfig() = 0;
  // The property store; empty when there is none.
  virtual std::shared_ptr<DatabaseAccessInterface> getDatabase() = 0;
  // The configuration of a device type, loaded on first use; empty when there is none.
  virtual std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string& type) = 0;
};

}  // namespace velk
