// What the device model tells the cloud link and the local programs about sub-devices: joins and
// removals, property changes, events, keep-alives and the device log of Zigbee 1.2 devices (by
// Zigbee did and model) and Zigbee 3.0 devices (by cloud did). The cloud link implements it;
// the device model is handed one when it is wired. Loop thread only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"

namespace velk {

class iDeviceReports {
 public:
  virtual ~iDeviceReports() = default;

  // removedByRequest: the removal was asked for, rather than the device leaving by itself.
  virtual void onDeviceLeave(const std::string& did, const std::string& model, bool removedByRequest) = 0;
  virtual void onDeviceJoin(const std::string& did, const std::string& model, const std::string& mac,
                            const std::string& fwVersion) = 0;
  virtual void reportAddDeviceToLocal(const std::string& did, const std::string& model, const std::string& mac,
                                      bool alive) = 0;
  virtual void onDeviceZ30Event(const std::string& did, const std::string& model, int siid, int eiid,
                                const nlohmann::json& arguments) = 0;
  virtual void onDeviceZ30Props(const std::string& did, const std::string& model, int siid, int piid,
                                const nlohmann::json& value) = 0;
  virtual void onDeviceZ30Keepalive(const std::string& did, int rssi, const std::string& model) = 0;
  virtual void onDeviceZ12Props(const std::string& did, const std::string& model, const std::string& property,
                                const Value& value, bool noLog) = 0;
  virtual void onDeviceZ12Event(const std::string& did, const std::string& model, const std::string& event,
                                const nlohmann::json& arguments, bool noLog, bool noDeviceKeys) = 0;
  virtual void onDeviceZ12OtcLog(const std::string& did, const std::string& model, const std::string& property,
                                 const Value& value) = 0;
  virtual void syncZ12PropsToAutomation(const std::string& did, const std::string& model, const std::string& property,
                                        const Value& value) = 0;
};

}  // namespace velk
