// What the device model's helpers ask of the device manager.
#pragma once

#include <memory>

#include "main/config_read.h"

namespace velk {

class iDeviceManager {
 public:
  virtual ~iDeviceManager() = default;
  // The application's configuration reader the manager was initialised with.
  virtual std::weak_ptr<iConfigRead> getConfigReader() = 0;
};

}  // namespace velk
