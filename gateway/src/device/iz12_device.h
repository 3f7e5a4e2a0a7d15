// The two faces of a Zigbee 1.2 device that the device manager keeps apart: the upload face takes
// what the Zigbee controller reports and the link events, the control face takes cloud commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "zigbee_msg/zb_msg_handler.h"

namespace velk {

// Property name to value, in name order.
using PropValueMap = std::map<std::string, Value>;

class iZ12DeviceUpload {
 public:
  virtual ~iZ12DeviceUpload() = default;
  virtual void onReport(const ResValueMap& props, int rssi, const std::string& devSrc) = 0;
  virtual void onHeartbeat(const ResValueMap& props, int rssi) = 0;
  virtual void onSdkConnected() = 0;
  virtual void onSdkDisconnected() = 0;
  virtual void onCloudConnected() = 0;
  virtual void onCloudDisconnected() = 0;
};

class iZ12DeviceControl {
 public:
  virtual ~iZ12DeviceControl() = default;
  // -1: the answer follows later; 0: `result` holds it; otherwise a result code.
  virtual int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                         nlohmann::json& result) = 0;
  virtual int setProps(int reqId, const PropValueMap& props, nlohmann::json& result) = 0;
  virtual int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) = 0;
  virtual bool getProperty(const std::string& name, Value& out) = 0;
  virtual bool isAlive() = 0;
  virtual void setAlive(bool alive) = 0;
  // The answer comes back through the device manager's respondZ12SetProp.
  virtual void setPropRequest(int reqId, const std::string& name, const Value& value) = 0;
  // The same, knowing the bind address of the local program that asked (-1 for the cloud), for
  // devices that answer the requester themselves.
  virtual void setPropRequestFrom(int from, int reqId, const std::string& name, const Value& value) {
    (void)from;
    setPropRequest(reqId, name, value);
  }
};

}  // namespace velk
