// Unit schedules come from the cloud as property texts: any bytes must be stored and turned into
// tasks or refused cleanly, and a tick over whatever was stored must end without fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "device/idevice_manager.h"
#include "device/z12_device_config_parse.h"
#include "device/z12_devices/acc_ctrl_vrf.h"

namespace {

class FuzzManager : public velk::iDeviceManager {
 public:
  FuzzManager() {
    config->fromJson(nlohmann::json::parse(R"({"type":"ctrl_vrv","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},
                    "korvex2velk":{"ac_state_0":["14.0.85",[["*","*"]]]}}})"));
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
    device->init("velk.f0", "velk.ctrl_vrv.v1", "f0", "1.2", true);
  }
  std::shared_ptr<FuzzManager> manager = std::make_shared<FuzzManager>();
  std::shared_ptr<velk::Z12CtrlVrvDevice> device =
      std::make_shared<velk::Z12CtrlVrvDevice>(manager, manager->config);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fixture.device->setPropRequest(1, "sleep_mode_0", velk::Value(text));
  static int64_t now = 1797236142;
  fixture.device->onScheduleTick(++now);
  return 0;
}
