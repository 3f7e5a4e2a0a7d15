// Two-channel relay controllers with energy metering ("ctrl_dualchn"): one cloud call switches a
// channel (the cloud's "neutral_0"/"neutral_1" are the device's "channel_0"/"channel_1"), and the
// cumulative energy readings feed a power-cost history made on the first reading.
#pragma once

#include <memory>

#include "device/power_cost.h"
#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12CtrlDualchnDevice : public Z12Device {
 public:
  Z12CtrlDualchnDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : Z12Device(std::move(manager), std::move(config)) {}

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  static int HandleToggleDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12CtrlDualchnDevice& device);

  const PowerCostAccumulator* powerCost() const { return powerCost_.get(); }

 protected:
  // Energy readings (heartbeats included) go to the power-cost history, then the base handling.
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  std::unique_ptr<PowerCostAccumulator> powerCost_;
};

}  // namespace velk
