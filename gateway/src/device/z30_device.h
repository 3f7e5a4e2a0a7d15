// A Zigbee 3.0 device: a basic device addressed by the cloud through its own cloud did.
#pragma once

#include <memory>
#include <string>

#include "device/basic_device.h"

namespace velk {

class Z30Device : public BasicDevice {
 public:
  explicit Z30Device(std::weak_ptr<iDeviceManager> manager) : BasicDevice(std::move(manager)) {}

  void setKorvexDid(const std::string& did) override { korvexDid_ = did; }
  std::string getKorvexDid() override { return korvexDid_; }
  int getProtocolType() override { return kProtocolZ30; }

 protected:
  std::string korvexDid_;
};

}  // namespace velk
