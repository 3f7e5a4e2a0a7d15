// Cloud and local commands on the properties of joined Zigbee 1.2 devices: "set_device_prop"
// (collected in one request that answers once), "get_device_prop" and "get_device_prop_exp"
// (answered from the stored values), and the accessory methods passed on to the device's own
// method table. Each registers its row into the receiver's method table.
#pragma once

#include <nlohmann/json.hpp>

#include "components/base/value.h"

namespace velk {

class Receiver;

void RegisterDevicePropertyHandlers(Receiver& receiver);

// The value of one property of "set_device_prop": text, double, 64-bit integer, booleans as 1
// and 0; null, arrays and objects give an empty value.
Value PropertyValueFromJson(const nlohmann::json& v);

}  // namespace velk
