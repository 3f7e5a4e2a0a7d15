// The advertising manager: owns the runtime's advertising tick and receives the merged advertising
// requests of all server apps. The governors it will attach to (BLE, Bonjour) are not part of this
// build: Init and DeInit run its timer, and Update and HotUpdate log the list they were given.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appmanager/app_objects.h"
#include "base/timer/timer.h"

namespace rux {

// One server app's advertising request, as the app manager copies it from the app.
struct AdvertisingRequest {
  uint16_t appId = 0;
  uint32_t discSetting = 0;  // the app's discovery-type mask
  std::weak_ptr<ILocalAppServer> app;
  bool advertising = false;  // the app asks to advertise
  std::string appData;       // its advertising data bytes
  std::map<uint32_t, uint32_t> advModes;  // discovery type to advertising mode
};

class AdvertisingManager : public ITimerCallback {
 public:
  static AdvertisingManager& GetInstance();
  int Init();
  int DeInit();
  void OnTimer(const std::string& name) override;
  void Update(const std::vector<AdvertisingRequest>& requests);
  void HotUpdate(const std::vector<AdvertisingRequest>& requests);

  static constexpr int kTickMs = 200;

 private:
  AdvertisingManager() : timer_(this, "AdvertisingManager") {}
  Timer timer_;
};

}  // namespace rux
