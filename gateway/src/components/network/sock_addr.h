// One socket address of the families the network layer handles (IPv4 and unix), built from a text
// "address:port" or from a unix path.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace velk {
namespace network {

class SockAddr {
 public:
  enum Kind { kNone = 0, kIpv4 = 1, kIpv6 = 2, kUnix = 3 };

  SockAddr() { zero(); }

  // A text without ':' is a unix path; else IPv4 address (dotted quad, no name lookup) and a
  // decimal port. A port that is not a number, or a unix path too long for the system's path field,
  // gives a zeroed address (kind none) and a warning.
  static SockAddr FromString(const std::string& text);

  void zero();
  int kind() const;
  std::string ToString() const;

  // Copy the address out in its system form; the result is its length, 0 when the family differs.
  socklen_t toIpv4(struct sockaddr_in* out) const;
  socklen_t toUnix(struct sockaddr_un* out) const;

 private:
  uint16_t family() const;

  alignas(8) unsigned char storage_[128];
  int32_t length_ = 0;  // used length of a unix address: family bytes + path bytes
};

}  // namespace network
}  // namespace velk
