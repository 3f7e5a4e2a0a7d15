// The link status record of one peer link, as the service manager's agents hand it to remote
// method invocation and the IP governors receive it.
#pragma once

#include <stdint.h>

#include <string>

namespace rux {

struct RpcIpGovernorInfo {
  uint8_t role = 0;      // 1 service-side agent, 2 client-side agent; only logged
  uint8_t connStat = 0;  // 1 connected, 2 disconnected (gone)
  std::string ltk;       // the peer's long-term key (binary)
  std::string ip;
  uint32_t rmi_port = 0;
  std::string communication_Identification_;  // client id followed by the service id
};

}  // namespace rux
