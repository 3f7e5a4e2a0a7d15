// The two records the app layer hands to app callbacks: the description of a found or connecting
// peer, and the description of the link of a connection that came up. Reporters fill them; the
// callbacks (the agents, the legacy bridge) read them.
#pragma once

#include <stdint.h>

#include <limits>
#include <string>

namespace rux {

struct AppEndPointInfo {
  int32_t version = 0;     // peer protocol version: major << 16 | minor
  int32_t sdkVersion = 0;  // peer SDK version
  std::string name;
  int32_t commType = 0;   // comm type of a connection result
  int32_t connLevel = 0;  // connection level of a connection result
  int32_t connType = -1;  // link type of a connection result, -1 when unknown
  int32_t discType = 0;   // discovery-type mask of the endpoint
  std::string bonjourIp;
  std::string mac;
  std::string btAddr;
  std::string shortIdHash;  // the 3 raw bytes of the short id hash
  std::string idHash;
  std::string ltk;  // long-term key text, when the reporter hands one over
  int32_t verifyStatus = 0;
  int32_t devType = 0;
  int32_t reservedInt1 = std::numeric_limits<int32_t>::max();
  int32_t reservedInt2 = std::numeric_limits<int32_t>::max();
  float reservedFloat1 = std::numeric_limits<float>::max();
  float reservedFloat2 = std::numeric_limits<float>::max();
  std::string certCommonName;
  std::string certExpiryTime;
};

struct AppConnectionInfo {
  int32_t commType = 0;
  int32_t connType = -1;  // RUXAppConnType, -1 when unknown
  int32_t linkRole = 0;   // the local side's WLAN link role
  std::string localIp;
  std::string peerIp;
  std::string mac;
  std::string ssid;
  int32_t channel = 0;
  bool is5G = false;
  std::string btAddr;
};

}  // namespace rux
