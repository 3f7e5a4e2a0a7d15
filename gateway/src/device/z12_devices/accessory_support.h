// What the Zigbee 1.2 accessory classes share: the model lists of their configuration, the
// central service's subscription flag, handler tables for their cloud calls and the timers they
// own.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "contracts/result_code.h"
#include "device/idevice_manager.h"

namespace velk {
namespace accessory {

// Bind addresses of the local peers the accessories tell directly.
constexpr int kHomekitAddress = 8;
constexpr int kCentralAddress = 128;

// Names of the model lists in "accessory_models.conf" of the configuration directory.
constexpr const char* kLegacyPlugModels = "legacy_plug";
constexpr const char* kNeutralTogglePlugModels = "neutral_toggle_plug";
constexpr const char* kMotionTimelineModels = "motion_timeline";
constexpr const char* kMagnetStatusModels = "magnet_status";
constexpr const char* kCurtainFirmwareModels = "curtain_firmware_read";
constexpr const char* kLightCtOutsideModels = "light_ct_outside";
constexpr const char* kLightCtOwnModels = "light_ct_own";
constexpr const char* kLightCtCeilingModels = "light_ct_ceiling";

// Whether `model` is in the named list of the configuration the manager was started with. The
// file is read once per configuration directory; a missing or unreadable file gives empty lists.
bool ModelInList(const std::shared_ptr<iDeviceManager>& manager, const char* list, const std::string& model);
// Forgets the lists read so far (tests write new files).
void ResetModelLists();

// Whether the central service subscribed to every device: the question is put to whoever the
// application wired in (the cloud task's registry of local peers); false while none is set.
using SubscriptionQuestion = std::function<bool(const std::string& did, const std::string& model, int address)>;
bool IsLocalRegistered(const std::string& did, const std::string& model, int address);
void SetSubscriptionQuestion(SubscriptionQuestion question);

// One row of an accessory's handler table.
template <class Device>
struct RpcRow {
  const char* method;
  int (*handler)(int from, int id, const nlohmann::json& params, nlohmann::json& result, Device& device);
};

// The first row whose method equals `method` runs; no row gives -4003. An exception escaping the
// handler is logged under `onCloudRpc` and gives -4003.
template <class Device, size_t N>
int DispatchRpc(const RpcRow<Device> (&rows)[N], Device& device, int from, int id, const std::string& method,
                const nlohmann::json& params, nlohmann::json& result) {
  try {
    for (const RpcRow<Device>& row : rows) {
      if (method == row.method) return row.handler(from, id, params, result, device);
    }
  } catch (const std::exception& e) {
    VLOGW("onCloudRpc Exception: %s", e.what());
  }
  return kPropOrActionNotExist;
}

// A timer owned by a device: made on the manager's loop, released with its owner, so its callback
// never runs after the device is gone. Without a loop it does nothing.
class OwnedTimer {
 public:
  OwnedTimer() = default;
  OwnedTimer(const OwnedTimer&) = delete;
  OwnedTimer& operator=(const OwnedTimer&) = delete;

  void initialize(const std::shared_ptr<iDeviceManager>& manager, int seconds, bool oneShot,
                  std::function<void()> callback);
  void restart();
  void disable();
  bool isPending();

 private:
  std::unique_ptr<event_cpp::TimerEvent> timer_;
};

// One-shot delayed calls owned by a device; pending calls are dropped with their owner. A fired
// timer is released at the next call, never inside its own callback.
class OwnedDelays {
 public:
  void after(const std::shared_ptr<iDeviceManager>& manager, int seconds, std::function<void()> fn);
  size_t pending();

 private:
  struct Entry {
    std::unique_ptr<event_cpp::TimerEvent> timer;
    bool fired = false;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The whole seconds of the wall clock.
int64_t NowSeconds();

}  // namespace accessory
}  // namespace velk
