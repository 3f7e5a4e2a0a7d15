// The firmware update's view of the device model: the device manager's firmware callbacks, upgrade
// target, cloud-id lookup and resource writes. Loop thread only.
#pragma once

#include <memory>
#include <string>

#include "device/device_manager.h"
#include "ota/ota_device_link.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

class DeviceManagerOtaLink : public OtaDeviceLink {
 public:
  static constexpr uint16_t kWriteTimeoutSeconds = 3;

  DeviceManagerOtaLink(std::weak_ptr<DeviceManager> devices, std::weak_ptr<ZbMsg> zbMsg)
      : devices_(std::move(devices)), zbMsg_(std::move(zbMsg)) {}

  void setOtaProgressCallback(std::function<void(int)> cb) override;
  void setOtaResultCallback(std::function<void(int)> cb) override;
  void setOtaDevice(const std::string& did) override;
  void writeResource(const std::string& did, const std::string& resource, const nlohmann::json& value,
                     std::function<void(int code)> cb) override;
  std::string getDidByCloudDid(const std::string& cloudDid) override;

  const std::string& otaDevice() const { return otaDevice_; }

 private:
  std::weak_ptr<DeviceManager> devices_;
  std::weak_ptr<ZbMsg> zbMsg_;
  std::string otaDevice_;
};

}  // namespace velk
