// The accepted-apps record an invited device exposes (AppManagerProto.AcceptInvitationApps), read
// into plain values: the peer's protocol version, identity, Bluetooth address and the apps that
// accept the invitation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace rux {

struct AcceptedApps {
  uint32_t major = 0;  // high 16 bits of the version
  uint32_t minor = 0;  // low 16 bits
  std::string name;
  std::string idHash;
  uint32_t deviceType = 0;
  int32_t securityMode = 0;
  std::string btAddr;  // "xx:xx:xx:xx:xx:xx", empty unless the record held exactly 6 bytes
  std::vector<uint32_t> appIds;
  std::vector<std::string> appData;  // parallel to appIds
};

// False for bytes that are not the record (a malformed message or a name that is not UTF-8).
bool ParseAcceptInvitationApps(const uint8_t* data, size_t size, AcceptedApps* out);

// Six bytes as colon-separated lower-case hex pairs in stored order; empty for any other length.
std::string FormatBtAddr(const std::string& bytes);

}  // namespace rux
