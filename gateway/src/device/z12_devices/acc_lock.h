// Door locks ("lock"): the speaker and door volume calls, the user-id read (a cloud read of
// "all_uid" makes the lock send its user ids), and the log copies of the lock-control and door
// states. The user-id group timer is made here, disabled, for the user-id group handling.
#pragma once

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12LockDevice : public Z12Device {
 public:
  static constexpr int kUidDelaySeconds = 1;

  Z12LockDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;

  static int HandleSetSpkVol(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                             Z12LockDevice& device);
  static int HandleSetDoorVol(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                              Z12LockDevice& device);

  // Uploads the log copy of a translated lock-control or door state.
  void mirrorLogProperty(const std::string& name, const Value& value, bool isHeartbeat);

 protected:
  // The base handling, then the log copy of every resource translated into a property.
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

  accessory::OwnedTimer uidTimer_;
};

}  // namespace velk
