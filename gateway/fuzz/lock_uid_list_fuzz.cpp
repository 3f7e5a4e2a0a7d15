// A lock's user-id list arrives as a text from the device: any bytes must be grouped or refused
// cleanly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/z12_devices/acc_lock.h"
#include "fuzz_device_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzDevice<velk::Z12LockDevice> fixture(
      R"({"type":"lock","mode":"alway_sleep","props":{},
          "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})",
      "velk.f1", "velk.lock.v1", "f1");
  fixture.device->handleAllUid(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
