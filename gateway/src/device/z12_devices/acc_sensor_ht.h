// Temperature and humidity sensors ("sensor_ht"): each pair of temperature and humidity reports
// gives one comfort event (cold to hot by dry to humid), and "get_prop_sensor_ht" answers stored
// integer values.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

// The comfort event of a temperature (hundredths of a degree) and humidity (hundredths of a
// percent).
const char* ComfortEvent(int32_t temperature, int32_t humidity);

class Z12SensorHtDevice : public Z12Device {
 public:
  using Z12Device::Z12Device;

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  static int HandleGetProp(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                           Z12SensorHtDevice& device);

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  int32_t temperature_ = 0;
  int32_t humidity_ = 0;
  bool temperatureSeen_ = false;
  bool humiditySeen_ = false;
};

}  // namespace velk
