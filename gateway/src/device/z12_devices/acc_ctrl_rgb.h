// Colour light controllers ("ctrl_rgb"): power, colour and brightness calls, each writing one
// property and answered when the device confirms. Relative brightness steps scale the cached level
// by the step's share of 255 and are not clamped to any range.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12CtrlRgbDevice : public Z12Device {
 public:
  enum class Step { kIncrease, kDecrease, kAdjust };

  Z12CtrlRgbDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : Z12Device(std::move(manager), std::move(config)) {}

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  // The level a relative step of `x` (out of 255) makes of `current`; std::out_of_range for a
  // level too large to scale.
  static int64_t SteppedLevel(int64_t current, int32_t x, Step step);

  static int HandleSetRgb(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                          Z12CtrlRgbDevice& device);
  static int HandleSetPower(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                            Z12CtrlRgbDevice& device);
  static int HandleSetBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                             Z12CtrlRgbDevice& device);
  static int HandleAdjustBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12CtrlRgbDevice& device);
  static int HandleIncreaseBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                  Z12CtrlRgbDevice& device);
  static int HandleDecreaseBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                  Z12CtrlRgbDevice& device);

 private:
  static int stepBright(int from, int id, const nlohmann::json& params, Step step, Z12CtrlRgbDevice& device);
};

}  // namespace velk
