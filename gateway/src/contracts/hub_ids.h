// The kinds of ids and addresses that travel on the local message hub, shared by the device
// model and the cloud link.
#pragma once

#include <string>

namespace velk {

// 1 for a Zigbee 1.2 sub-device id ("velk." and hex digits), 2 for a numeric cloud id, else 0.
int GetDidType(const std::string& did);
// True for the bind addresses of the local peer programs (1, 8, 16, 32, 128); false for our own 4.
bool IsLocalAddress(int address);

}  // namespace velk
