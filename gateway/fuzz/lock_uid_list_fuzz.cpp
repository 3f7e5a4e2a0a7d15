// A lock's user-id list arrives as a text from the device: any bytes must be grouped or refused
// cleanly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "device/idevice_manager.h"
#include "device/z12_device_config_parse.h"
#include "device/z12_devices/acc_lock.h"

namespace {

class FuzzManager : public velk::iDeviceManager {
 public:
  FuzzManager() {
    config->fromJson(nlohmann::json::parse(R"({"type":"lock","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})"));
  }
  std::weak_ptr<velk::ZbMsg> getZbMsg() override { return {}; }
  std::weak_ptr<velk::iConfigRead> getConfig() override { return {}; }
  std::shared_ptr<velk::DatabaseAccessInterface> getDatabase() override { return nullptr; }
  std::shared_ptr<velk::Z12DeviceConfig> getZ12DeviceConfig(const std::string&) override { return config; }

  std::shared_ptr<velk::Z12DeviceConfig> config = std::make_shared<velk::Z12DeviceConfig>();
};

struct Fixture {
  Fixture() {
    logger_instance()->level = VLOG_ERROR;
    device->init("velk.f1", "velk.lock.v1", "f1", "1.2", true);
  }
  std::shared_ptr<FuzzManager> manager = std::make_shared<FuzzManager>();
  std::shared_ptr<velk::Z12LockDevice> device = std::make_shared<velk::Z12LockDevice>(manager, manager->config);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  fixture.device->handleAllUid(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
