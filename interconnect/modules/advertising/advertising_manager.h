// The advertising manager: owns the runtime's advertising tick. The governors it will attach to
// (BLE, Bonjour) are not part of this build; Init and DeInit run its timer.
#pragma once

#include "base/timer/timer.h"

namespace rux {

class AdvertisingManager : public ITimerCallback {
 public:
  static AdvertisingManager& GetInstance();
  int Init();
  int DeInit();
  void OnTimer(const std::string& name) override;

  static constexpr int kTickMs = 200;

 private:
  AdvertisingManager() : timer_(this, "AdvertisingManager") {}
  Timer timer_;
};

}  // namespace rux
