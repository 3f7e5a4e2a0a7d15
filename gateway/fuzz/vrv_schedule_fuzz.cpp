// Unit schedules come from the cloud as property texts: any bytes must be stored and turned into
// tasks or refused cleanly, and a tick over whatever was stored must end without fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/z12_devices/acc_ctrl_vrf.h"
#include "fuzz_device_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzDevice<velk::Z12CtrlVrvDevice> fixture(
      R"({"type":"ctrl_vrv","mode":"alway_sleep","props":{},
          "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},
                        "korvex2velk":{"ac_state_0":["14.0.85",[["*","*"]]]}}})",
      "velk.f0", "velk.ctrl_vrv.v1", "f0");
  const std::string text(reinterpret_cast<const char*>(data), size);
  fixture.device->setPropRequest(1, "sleep_mode_0", velk::Value(text));
  static int64_t now = 1797236142;
  fixture.device->onScheduleTick(++now);
  return 0;
}
