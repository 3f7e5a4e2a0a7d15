// The decoded advertising data of a discovered device, as the BLE, classic Bluetooth and Bonjour
// governors hand it on. Only the values that the endpoint record takes from it are here.
#pragma once

#include <stdint.h>

#include <string>

namespace rux {

struct ZebConnectAdvData {
  int32_t verMajor = 0;
  int32_t verMinor = 0;
  uint32_t dev = 0;    // device type
  std::string name;
  std::string idHash;  // raw bytes
  uint8_t sec = 0;     // security mode bits
};

}  // namespace rux
