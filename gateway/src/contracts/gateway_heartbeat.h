// The gateway heartbeat "event.gw.heartbeat" that the device manager's maintenance tick sends: the
// application's system readers fill it (main/sysinfo_heartbeat.cpp), the device model only asks.
#pragma once

#include <nlohmann/json.hpp>

namespace velk {

// Sets "id", "method" and "params" (one object); stops where an exception is thrown. Filling it
// starts a process and reads files: call it on a worker of the thread pool.
void FillUpGwHeartbeat(nlohmann::json& message, int id);

}  // namespace velk
