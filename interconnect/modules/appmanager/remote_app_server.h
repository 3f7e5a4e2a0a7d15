// The remote app server as the local app client's table keeps it: one per device found for the
// app, with the peer's endpoint record, the app data of its last advertisement, its name, whether
// the app has been told about it and whether it is idle (no connection asked for since it last
// returned to DISCONNECTED). App Thread only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "appmanager/app_base.h"

namespace rux {

class RemoteAppServer : public AppBase {
 public:
  explicit RemoteAppServer(uint16_t appId) { appId_ = appId; }
  virtual bool IsInAdvancedConnectSession() const { return false; }
  virtual bool IsInBasicConnectSession() const { return false; }

  std::vector<uint8_t> appData_;
  std::string name_;
  bool found_notified_ = false;
  bool idle_ = true;
};

}  // namespace rux
