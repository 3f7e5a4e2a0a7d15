// The mains plugs ("plug") and the wall-mounted sockets ("ctrl_86plug"): a remote switch and read
// call for the cloud, energy accounting from the cumulative energy resource, plug-in detection
// from the load power, and overload and over-temperature protection events. The legacy plug model
// names its switch "neutral_0" towards the cloud while its configuration names it "channel_0".
#pragma once

#include <memory>
#include <string>

#include "device/power_cost.h"
#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12PlugDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  static int HandleToggleDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12PlugDevice& device);
  static int HandleGetProp(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                           Z12PlugDevice& device);

  const PowerCostAccumulator* powerCost() const { return powerCost_.get(); }

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;
  using Z12Device::sendReadPropRequest;
  void sendReadPropRequest(const std::string& name, int retries) override;

 private:
  bool isLegacyModel();
  void addPowerCost(const Value& value);
  void handlePlugDetection(const Value& load);
  void handleProtect(const Value& value);

  std::unique_ptr<PowerCostAccumulator> powerCost_;
};

class Z12Ctrl86PlugDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  static int HandleTogglePlug(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                              Z12Ctrl86PlugDevice& device);
  static int HandleGetProp(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                           Z12Ctrl86PlugDevice& device);

  const PowerCostAccumulator* powerCost() const { return powerCost_.get(); }

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  void addPowerCost(const Value& value);
  void handlePlugDetection(const Value& load);
  void handleProtect(int64_t type, bool isHeartbeat);

  std::unique_ptr<PowerCostAccumulator> powerCost_;
};

// Shared by the metering classes: the accumulator made on the first energy value; empty when the
// device manager is gone (the value is then dropped).
std::unique_ptr<PowerCostAccumulator> MakePowerCost(const std::shared_ptr<iDeviceManager>& manager,
                                                    const std::string& did, const std::string& model);

// The plug-in state a load power gives: "plug_in" above 1e-7, else "plug_out".
const char* PlugStateOfLoad(double load);

}  // namespace velk
