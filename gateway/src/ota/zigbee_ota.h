// Has the Zigbee controller serve an OTA image to one Zigbee device and follows the result: the
// command is a write of resource "8.0.2089" ({"file_name", "version"}) to the device ("velk.0" for
// the coordinator itself); progress (0..100) and result (0 success) come back through the device
// model's firmware callbacks. The coordinator form blocks its (worker) thread until the end; the
// sub-device form only sends the command and leaves the polling to its caller.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "components/event_cpp/loop.h"
#include "ota/ota_device_link.h"

namespace velk {

class ZigbeeOta {
 public:
  static constexpr const char* kCoordinatorDid = "velk.0";
  static constexpr const char* kOtaResource = "8.0.2089";
  // progress(): the device reported success / the transfer failed.
  static constexpr int kSucceeded = 101;
  static constexpr int kFailed = -1;

  // The device-model calls are posted to `loop`; `link` lives on it.
  ZigbeeOta(const std::string& deviceId, std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<OtaDeviceLink> link);
  ~ZigbeeOta();

  // Stores the image and version and installs the progress and result callbacks.
  void initialize(const std::string& imagePath, int version);
  // Coordinator form: sends the command to "velk.0" and polls every `pollMillis` until success
  // (true) or failure or `maxPolls` polls (false). Worker thread only.
  bool startOta(unsigned pollMillis = 1000, int maxPolls = 300);
  // Sub-device form: sends the command to `zigbeeDid` and returns at once.
  void startOta(const std::string& zigbeeDid);
  // Removes the callbacks and the target from the device model.
  void clearCallbacks();

  int progress() const { return state_->progress.load(); }
  // The command value for this image.
  nlohmann::json commandValue() const;

 private:
  struct Shared {
    std::atomic<int> progress{0};
  };
  void sendCommand(const std::string& did);
  // Runs fn with the device model on the loop; false when the loop or the device model is gone.
  bool post(std::function<void(OtaDeviceLink&)> fn);

  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  std::string imagePath_;
  int version_ = 0;
  std::string deviceId_;
  std::weak_ptr<event_cpp::Loop> loop_;
  std::weak_ptr<OtaDeviceLink> link_;
};

// Runs the system's "reboot" command.
void RebootDevice();

}  // namespace velk
