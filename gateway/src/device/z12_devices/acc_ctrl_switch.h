// Wall switches with one to three relay channels: the "ln" family ("ctrl_lnx", wired with
// neutral, with energy metering) and the "neutral" family ("ctrl_neutralx"). Both switch one
// channel on "toggle_ctrl_neutral". The "ln" class maps the cloud's channel names "neutral_N" to
// its configuration's "channel_N" on writes and reads; the "neutral" class raises
// "neutral_changed" on every channel report and answers "get_prop_ctrl_neutral".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/power_cost.h"
#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

// "neutral_0" to "neutral_2" become "channel_0" to "channel_2"; other names pass unchanged.
std::string MapLnChannel(const std::string& name);

class Z12CtrlLnxDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;
  static int HandleToggleDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12CtrlLnxDevice& device);

  const PowerCostAccumulator* powerCost() const { return powerCost_.get(); }

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  std::unique_ptr<PowerCostAccumulator> powerCost_;
};

class Z12CtrlNeutralxDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  static int HandleToggleDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12CtrlNeutralxDevice& device);
  static int HandleGetProp(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                           Z12CtrlNeutralxDevice& device);

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;
};

}  // namespace velk
