// A device manager of the least kind for fuzz targets that drive one Zigbee 1.2 device: every
// device type gets the one configuration given, and there is no Zigbee link, settings or store.
// FuzzDevice holds one started device of a class with its manager, logging errors only.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "device/idevice_manager.h"
#include "device/z12_device_config_parse.h"

namespace fuzz {

class FuzzManager : public velk::iDeviceManager {
 public:
  // `config`: the text of a device configuration file.
  explicit FuzzManager(const char* config) { this->config->fromJson(nlohmann::json::parse(config)); }
  std::weak_ptr<velk::ZbMsg> getZbMsg() override { return {}; }
  std::weak_ptr<velk::iConfigRead> getConfig() override { return {}; }
  std::shared_ptr<velk::DatabaseAccessInterface> getDatabase() override { return nullptr; }
  std::shared_ptr<velk::Z12DeviceConfig> getZ12DeviceConfig(const std::string&) override { return config; }

  std::shared_ptr<velk::Z12DeviceConfig> config = std::make_shared<velk::Z12DeviceConfig>();
};

template <class Device>
struct FuzzDevice {
  // `config` as for FuzzManager; the device joins as a new device with this id, model and short id.
  FuzzDevice(const char* config, const char* did, const char* model, const char* shortId)
      : manager(std::make_shared<FuzzManager>(config)), device(std::make_shared<Device>(manager, manager->config)) {
    logger_instance()->level = VLOG_ERROR;
    device->init(did, model, shortId, "1.2", true);
  }
  std::shared_ptr<FuzzManager> manager;
  std::shared_ptr<Device> device;
};

}  // namespace fuzz
