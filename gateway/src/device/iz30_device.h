// The two faces of a Zigbee 3.0 device that the device manager keeps apart: the upload face takes
// what the Zigbee controller reports and the link events, the control face takes cloud commands.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "zigbee_msg/zb_msg_handler.h"

namespace velk {

class iZ30DeviceUpload {
 public:
  virtual ~iZ30DeviceUpload() = default;
  // A spec report: the "zeb_spec" list of the message.
  virtual void onReport(const nlohmann::json& specList, int rssi) = 0;
  // A resource-style report or heartbeat of a device type that speaks resources.
  virtual void onResourceReport(const ResValueMap& values, int rssi, bool heartbeat) = 0;
  // A resource that the device manager routes to Zigbee 3.0 devices ("8.0.2088").
  virtual void onSpecialResource(const std::string& resName, const std::string& value) = 0;
  virtual void onSdkConnected() = 0;
  virtual void onSdkDisconnected() = 0;
  virtual void onCloudConnected() = 0;
  virtual void onCloudDisconnected() = 0;
  virtual bool isAuthenticating() = 0;
};

class iZ30DeviceControl {
 public:
  virtual ~iZ30DeviceControl() = default;
  // The answers come back through the device manager's respondZ30...; the return is always 0.
  virtual int getPropRequest(int requestId, int siid, int piid, bool direct) = 0;
  virtual int setPropRequest(int requestId, int siid, int piid, const nlohmann::json& value) = 0;
  virtual int doActionRequest(int requestId, int siid, int aiid, const nlohmann::json& in) = 0;
  virtual bool getProperty(const std::string& name, Value& out) = 0;
  virtual std::string getDid() = 0;
  virtual std::string getModel() = 0;
  virtual bool isAlive() = 0;
  virtual void setAlive(bool alive) = 0;
  virtual int getRssi() = 0;
  virtual int64_t getLastKeepalive() = 0;
};

}  // namespace velk
