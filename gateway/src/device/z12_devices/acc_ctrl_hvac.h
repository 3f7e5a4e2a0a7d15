// Single-unit air-conditioning controllers ("ctrl_hvac"): the packed state ("ac_state", echoed at
// once as the decimal text "ac_status"), the power text and the cached communication settings
// ("com_cfg", answered from the cache and read again for the next request).
#pragma once

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12CtrlHvacDevice : public Z12Device {
 public:
  Z12CtrlHvacDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : Z12Device(std::move(manager), std::move(config)) {}

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  static int HandleSetAc(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                         Z12CtrlHvacDevice& device);
  static int HandleSetPower(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                            Z12CtrlHvacDevice& device);
  static int HandleGetComCfg(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                             Z12CtrlHvacDevice& device);
};

}  // namespace velk
