// Turns a device type name into a device object of the class registered for it; a type without a
// class of its own becomes the plain device of its generation, driven by its configuration.
#pragma once

#include <memory>
#include <string>

#include "device/idevice_manager.h"
#include "device/z12_device.h"
#include "device/z30_device.h"

namespace velk {

class DeviceFactory {
 public:
  // Empty when the manager is gone or the type has no configuration.
  static std::shared_ptr<Z12Device> CreateZ12Device(const std::string& type, std::weak_ptr<iDeviceManager> wp_mgr);
  // The type's configuration is optional here; an empty type gives the plain device.
  static std::shared_ptr<Z30Device> CreateZ30Device(const std::string& type, std::weak_ptr<iDeviceManager> wp_mgr);
};

}  // namespace velk
