// The gateway heartbeat "event.gw.heartbeat": the Wi-Fi signal, address and name, the HomeKit setup
// code, run time, free memory, load and time zone of the gateway, read by the SysInfo readers.
// Filling it starts a process and reads files: it runs on a worker of the thread pool.
#pragma once

#include <string>

#include "contracts/gateway_heartbeat.h"

namespace velk {

constexpr const char* kSetupCodeFile = "/tmp/setupcode.json";

// The "setupcode" member of the setup-code file; "" when the file or the member is missing. The
// code is never logged.
std::string GetSetupCode(const std::string& path = kSetupCodeFile);

}  // namespace velk
