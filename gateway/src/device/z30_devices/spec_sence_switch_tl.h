// The scene-switch variant of the translated wall switch: two properties that live only in the
// gateway (2.1 and 11.1: stored, answered and reported, never written to the device), the device's
// remove request echoed as 11.1 = 1 instead of 10.1, and a write answer that mirrors 9.1 with the
// device's own value. It has no toggle echo.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "device/z30_devices/spec_wall_switch_tl.h"

namespace velk {

class SpecTlSenceSwitch : public SpecTlWallSwitch {
 public:
  using SpecTlWallSwitch::SpecTlWallSwitch;

  // siid -> piid of the properties kept in the gateway.
  static const std::map<int, int>& LocalProperties();

  void onResourceReport(const ResValueMap& values, int rssi, bool heartbeat) override;
  int setPropRequest(int requestId, int siid, int piid, const nlohmann::json& value) override;

 protected:
  void handleWriteRsp(const std::string& res, const Value& value, int requestId, bool toggle, int code) override;
};

}  // namespace velk
