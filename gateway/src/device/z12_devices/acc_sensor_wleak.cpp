/*
 * Drops a "no_leak" event that stems from a heartbeat and passes every other event to the base
 * class with its arguments unchanged.
 */
#include "device/z12_devices/acc_sensor_wleak.h"

#include "components/base/logger.h"

namespace velk {

void Z12SensorWleakDevice::uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat,
                                       bool noDeviceKeys) {
  if (isHeartbeat && name == "no_leak") {
    VLOGD("Ignore about heartbeat event : \"no_leak\"");
    return;
  }
  Z12Device::uploadEvent(name, args, isHeartbeat, noDeviceKeys);
}

}  // namespace velk
