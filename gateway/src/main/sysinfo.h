// Small readings of the system for network information and the gateway heartbeat: the configured
// Wi-Fi name, an interface's IPv4 address and its default gateway, the uptime, load, free memory,
// the Wi-Fi signal strength and the local time zone. No state; each reader falls back on its own
// value when its source cannot be read.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

class SysInfo {
 public:
  static constexpr const char* kWifiConf = "/data/hovo/wifi.conf";
  static constexpr const char* kRouteTable = "/proc/net/route";

  // The value of the first line whose key is exactly "ssid", double quotes removed; "" when there
  // is none; "wifi.conf not exist" when the file cannot be opened.
  static std::string getSSID(const std::string& path = kWifiConf);
  // Dotted IPv4 address of the interface, or "".
  static std::string getLocalIp(const std::string& ifname);
  // The gateway of the first route through the interface whose flags are exactly up and gateway.
  static std::string getGatewayIp(const std::string& ifname, const std::string& routeTable = kRouteTable);

  static constexpr const char* kUptime = "/proc/uptime";
  static constexpr const char* kLoadAvg = "/proc/loadavg";
  static constexpr const char* kMemInfo = "/proc/meminfo";
  static constexpr uint64_t kNoRunTime = ~uint64_t{0};

  // Whole seconds of uptime; all bits set when unreadable.
  static uint64_t getRunTime(const std::string& path = kUptime);
  // The load line with its fields joined by "|"; "" when unreadable.
  static std::string getLoadAvg(const std::string& path = kLoadAvg);
  // Free memory in kB ("MemFree"); -1 when unreadable.
  static int getFreeHeap(const std::string& path = kMemInfo);
  // The Wi-Fi signal strength in dBm from "wpa_cli signal_poll" (through the command runner);
  // -1 when the tool cannot be run or gives no "RSSI" line.
  static int getRssi();
  // "GMT" and the local offset from UTC in whole hours, e.g. GMT8 or GMT-5.
  static std::string getTimeZoneText();
};

}  // namespace velk
