// A Zigbee 1.2 device: a basic device driven by its type's configuration.
#pragma once

#include <memory>

#include "device/basic_device.h"
#include "device/z12_device_config_parse.h"

namespace velk {

class Z12Device : public BasicDevice {
 public:
  Z12Device(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : BasicDevice(std::move(manager)), config_(std::move(config)) {}

  void setKorvexDid(const std::string&) override {}
  std::string getKorvexDid() override { return ""; }
  int getProtocolType() override { return kProtocolZ12; }

  std::shared_ptr<Z12DeviceConfig> getConfig() { return config_.lock(); }

 protected:
  std::weak_ptr<Z12DeviceConfig> config_;
};

}  // namespace velk
