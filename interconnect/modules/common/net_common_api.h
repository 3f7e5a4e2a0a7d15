// Small stateless network helpers of the runtime: the gateway's local address, the wireless MAC
// placeholder and the Wi-Fi channel and frequency conversions.
#pragma once

#include <string>

namespace rux {

class NetCommonAPI {
 public:
  // The first non-loopback IPv4 address in the platform's interface order, else the first
  // non-loopback IPv6 address, else empty.
  static std::string getLocalIpAddress();
  // Not available on this platform: logs and gives "00:00:00:00:00:00".
  static std::string getWirelessMacAddress();
};

}  // namespace rux

// MHz of a channel of the table (1-14, the 5 GHz channels 36-165); 0 when not in it.
int ChannelToFrequency(int channel);
// Channel of a frequency of the table; 0 when not in it.
int FrequencyToChannel(int frequency);
// True for 5 GHz frequencies (above 5000) and 5 GHz channel numbers (21 to 2000).
bool Is5GChannelOrFrequency(int value);
