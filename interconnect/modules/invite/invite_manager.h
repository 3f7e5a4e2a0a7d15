// The invitation manager: owns the invitation tick. Invitations themselves come with the Wi-Fi and
// service-discovery side; Init and DeInit run the timer.
#pragma once

#include "base/timer/timer.h"

namespace rux {

class InviteManager : public ITimerCallback {
 public:
  static InviteManager& GetInstance();
  int Init();
  int DeInit();
  void OnTimer(const std::string& name) override;

  static constexpr int kTickMs = 200;

 private:
  InviteManager() : timer_(this, "InviteManager") {}
  Timer timer_;
};

}  // namespace rux
