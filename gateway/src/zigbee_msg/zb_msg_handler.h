// What the Zigbee message layer delivers to the device manager, one call per decoded message.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"

namespace velk {

struct NewDeviceInfo {
  std::string did;
  std::string mac;
  std::string model;
  std::string version;
  std::string zb_ver;
};

// Resource name ("8.0.2109") to its value.
using ResValueMap = std::map<std::string, Value>;

class ZbMsgHandler {
 public:
  virtual void onNewDeviceJoin(const NewDeviceInfo& info) = 0;
  virtual void onDeviceLeave(const std::string& did) = 0;
  virtual void onDeviceHeartbeat(const std::string& did, const ResValueMap& values, int rssi) = 0;
  virtual void onDeviceReport(const std::string& did, const ResValueMap& values, int rssi,
                              const std::string& devSrc) = 0;
  virtual void onSpecReport(const std::string& did, const nlohmann::json& specList, int rssi) = 0;
  virtual void onTemplateRequest(const std::string& value) = 0;
  virtual void onInstallCodeRequest(const std::string& value) = 0;
  virtual ~ZbMsgHandler() = default;
};

}  // namespace velk
