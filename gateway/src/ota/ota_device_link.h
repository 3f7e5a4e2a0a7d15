// What the firmware update needs of the device model: the progress and result reports of a
// Zigbee firmware transfer, the device it is for, a resource write to a device and the Zigbee id
// of a cloud device id. Loop thread only, like the device model itself.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class OtaDeviceLink {
 public:
  virtual ~OtaDeviceLink() = default;
  // An empty callable clears.
  virtual void setOtaProgressCallback(std::function<void(int)> cb) = 0;
  virtual void setOtaResultCallback(std::function<void(int)> cb) = 0;
  // The device whose progress and result reports go to the callbacks; "" clears.
  virtual void setOtaDevice(const std::string& did) = 0;
  // Writes `value` to `resource` of `did`; cb gets the device's error code, or the time-out code.
  virtual void writeResource(const std::string& did, const std::string& resource, const nlohmann::json& value,
                             std::function<void(int code)> cb) = 0;
  // The Zigbee id of the device that holds a numeric cloud id; "" when none does.
  virtual std::string getDidByCloudDid(const std::string& cloudDid) = 0;
};

}  // namespace velk
