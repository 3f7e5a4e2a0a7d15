// The joining, removal and coordinator operations of the device model that the receiver's
// handlers call. The device model provides them through Receiver::setJoinCommands; until it
// does, those handlers log "join and coordinator commands are not available" and answer
// nothing, as with no device manager.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class iJoinCommands {
 public:
  virtual ~iJoinCommands() = default;
  // devType: 0 Zigbee 1.2, 1 Zigbee 3.0; method: 0 cloud, 2 QR-code scan.
  virtual void startDeviceJoin(int duration, int devType, int method, const std::string& model,
                               const std::string& mac, const std::string& installCode) = 0;
  virtual void stopDeviceJoin() = 0;
  virtual void removeZ12Device(const std::string& did) = 0;
  virtual void removeZ30Device(const std::string& cloudDid) = 0;
  virtual void cleanDeviceList() = 0;
  virtual void identifyDevice(const std::string& did) = 0;
  // The operations below answer request `id` themselves.
  virtual void setDevicePolling(int id, const std::string& did, int seconds) = 0;
  virtual void setSubdevDowngrade(int id, const std::string& did, bool allow) = 0;
  virtual void setTransmitPower(double power, int id) = 0;
  virtual void getTransmitPower(int id) = 0;
  virtual void getZigbeeChannel(int id) = 0;
  virtual void getZigbeeVersion(int id) = 0;
  virtual void getCoordinatorInfo(int id) = 0;
  virtual void setSubdevPreventAccidentalDeletion(const nlohmann::json& payload, int id) = 0;
  virtual void getSubdevPreventAccidentalDeletion(const nlohmann::json& payload, int id) = 0;
};

}  // namespace velk
