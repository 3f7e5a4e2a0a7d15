// The connection types of the app layer, one bit each, as the settings, an endpoint's connType and
// the connection messages carry them.
#pragma once

#include <cstdint>

constexpr uint32_t kBt = 1, kIp = 2, kP2p = 4, kSoftAp = 8;
