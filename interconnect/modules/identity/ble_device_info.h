// The BLE governor's record of one device, kept in the endpoint registry under the device address:
// the advertising-data texts last seen, from which a later report carrying only one of them is
// completed.
#pragma once

#include <stdint.h>

#include <string>

namespace rux {

struct BleDeviceInfo {
  int64_t linkValue = -1;
  std::string address;  // the registry key
  std::string text;
  std::string advData;
  std::string scanRespData;
};

}  // namespace rux
