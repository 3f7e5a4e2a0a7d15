// One ICMP echo to an IPv4 peer over an unprivileged ICMP datagram socket (the kernel fills in the
// identifier and checksum and hands back only this socket's replies). Where the system does not
// allow such sockets (net.ipv4.ping_group_range excludes the process's group) the check cannot run.
#pragma once

#include <string>

namespace rux {

enum class IcmpEchoResult : int { kEchoed = 0, kNoEcho = 1, kNotSupported = 2 };

// Sends one echo request to ip and waits up to timeout_ms for its reply.
IcmpEchoResult IcmpEcho(const std::string& ip, int timeout_ms);

}  // namespace rux
