// Dimmable lights and tunable-white bulbs ("light"): cloud calls that switch the light, set or
// step its brightness (1 to 100 %) and colour temperature (mireds, within the model's range), or
// set both from one packed number. Each ends in a write of "power_status", "light_level" or
// "colour_temperature" answered when the write completes.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

struct CtRange {
  int64_t min;
  int64_t max;
};

// The packed value of "set_rgb" and "set_bright_ct": bits 0-7 brightness, 8-23 colour
// temperature, 24-39 transition time.
struct PackedLight {
  uint64_t brightness;
  uint64_t ct;
  uint64_t time;
};
PackedLight UnpackLight(int64_t v);

// The stepped brightness: the stored level (held within 1 to 100) plus `step`, held within 1 to 100.
int64_t StepBrightness(int64_t stored, int64_t step);
// The stepped colour temperature: the stored value (at least 1) plus step % of the range, held
// within the range.
int64_t StepColourTemperature(int64_t stored, int64_t stepPercent, CtRange range);

class Z12LightDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;

  CtRange ctRange();

  static int HandleSetPower(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                            Z12LightDevice& device);
  static int HandleSetBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                             Z12LightDevice& device);
  static int HandleSetCt(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                         Z12LightDevice& device);
  static int HandleStepBright(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                              Z12LightDevice& device);
  static int HandleStepCt(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                          Z12LightDevice& device);
  static int HandleSetRgb(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                          Z12LightDevice& device);
};

}  // namespace velk
