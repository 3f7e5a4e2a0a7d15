/*
 * Builds the gateway heartbeat message by calling the SysInfo readers one after another and adding
 * the setup code from its own file. A reader that fails puts its fallback value in the message, so
 * the heartbeat still goes out with the other readings.
 */
#include "main/sysinfo_heartbeat.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/logger.h"
#include "main/sysinfo.h"

namespace velk {

using json = nlohmann::json;

std::string GetSetupCode(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    VLOGW("open:%s failed.", path.c_str());
    return "";
  }
  try {
    const json file = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A "setupcode" that is not a text makes get throw, which ends in "" like a parse error.
    if (file.is_object() && file.contains("setupcode")) return file.at("setupcode").get<std::string>();
  } catch (const std::exception&) {
    // The parser's text may quote the file: only that it failed is logged.
    VLOGW("Exception:%s", "setup code file is not a JSON object with a text setupcode");
  }
  return "";
}

void FillUpGwHeartbeat(json& message, int id) {
  try {
    message["id"] = id;
    message["method"] = "event.gw.heartbeat";
    json params = json::object();
    params["rssi"] = SysInfo::getRssi();
    params["ip"] = SysInfo::getLocalIp("wlan0");
    params["setupcode"] = GetSetupCode();
    params["run_time"] = SysInfo::getRunTime();
    params["ssid"] = SysInfo::getSSID();
    params["free_mem"] = SysInfo::getFreeHeap();
    params["load_avg"] = SysInfo::getLoadAvg();
    params["tz"] = SysInfo::getTimeZoneText();
    // Attached last, as an array of one object: if an exception comes earlier, the message has no
    // "params" at all rather than a partial set.
    message["params"] = json::array({params});
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

}  // namespace velk
