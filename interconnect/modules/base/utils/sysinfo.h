// The gateway's identity queries, through the device image's commands rvget_uid and rvget_did and
// the host name. Each command prints one identifier on standard output.
#pragma once

#include <string>

namespace rux {
namespace sysinfo {

// The account user id; empty when the command printed nothing.
std::string GetUid();
// The device id; empty (logged as a failure) when the command printed nothing. There is no
// built-in fallback: a shared default would give every such device the same identity.
std::string GetDid();
// host name + "-" + the last four characters of the device id; the host name alone without a device
// id; "korvex-gateway-pell2" in place of an empty host name.
std::string GetMachineName();
// The same, for a device id already read.
std::string MachineName(const std::string& device_id);

}  // namespace sysinfo
}  // namespace rux
