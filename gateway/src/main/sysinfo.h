// Small readings of the system for network information: the configured Wi-Fi name, an
// interface's IPv4 address and its default gateway. No state.
#pragma once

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
};

}  // namespace velk
