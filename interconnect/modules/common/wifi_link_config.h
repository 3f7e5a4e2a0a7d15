// The Wi-Fi link record that the app endpoints hand down to the Wi-Fi governors and helpers.
#pragma once

#include <string>

namespace rux {

struct WifiLinkConfig {
  int role = 5;  // 0 group owner, 1 and 4 group client, 2 soft access point, 3 station, 5 none
  int channel = 0;
  std::string mac;
  std::string pwd;  // passphrase: never shown
  std::string ssid;
  bool flag1 = false;
  bool flag2 = false;
  std::string extra1;
  std::string extra2;
};

// " role: ..., channel: ..., mac: ..., ssid: ..." (no passphrase).
std::string ToString(const WifiLinkConfig& config);

}  // namespace rux
