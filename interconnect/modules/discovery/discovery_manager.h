// The discovery manager: owns the runtime's discovery tick. The governors it will attach to (BLE,
// classic Bluetooth, Bonjour) are not part of this build; Init and DeInit run its timer.
#pragma once

#include "base/timer/timer.h"

namespace rux {

class DiscoveryManager : public ITimerCallback {
 public:
  static DiscoveryManager& GetInstance();
  int Init();
  int DeInit();
  void OnTimer(const std::string& name) override;

  static constexpr int kTickMs = 500;

 private:
  DiscoveryManager() : timer_(this, "DiscoveryManager") {}
  Timer timer_;
};

}  // namespace rux
