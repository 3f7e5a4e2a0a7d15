// The discovery manager: owns the runtime's discovery tick and receives the merged discovery
// requests of all client apps. The governors it will attach to (BLE, classic Bluetooth, Bonjour)
// are not part of this build: Init and DeInit run its timer, and Update logs the list it was
// given.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "appmanager/app_objects.h"
#include "base/timer/timer.h"

namespace rux {

// One client app's discovery request, as the app manager copies it from the app.
struct DiscoveryRequest {
  uint16_t appId = 0;
  uint32_t discType = 0;  // the app's discovery-type mask
  std::weak_ptr<ILocalAppClient> app;
  bool discovering = false;  // the app asks to discover
  bool bonjourResults = false;
};

class DiscoveryManager : public ITimerCallback {
 public:
  static DiscoveryManager& GetInstance();
  int Init();
  int DeInit();
  void OnTimer(const std::string& name) override;
  void Update(const std::vector<DiscoveryRequest>& requests);

  static constexpr int kTickMs = 500;

 private:
  DiscoveryManager() : timer_(this, "DiscoveryManager") {}
  Timer timer_;
};

}  // namespace rux
