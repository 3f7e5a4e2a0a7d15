/*
 * Converts between text and socket addresses, and hands them out as the structures that socket
 * calls take. FromString() chooses the family, which sits at the start of the raw storage, and the
 * other conversions branch on it. Structures go in and out by memcpy, so the storage is not read
 * through a cast pointer.
 */
#include "components/network/sock_addr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "components/base/logger.h"

namespace velk {
namespace network {

static_assert(sizeof(struct sockaddr_in) <= 128, "IPv4 address must fit the storage");
static_assert(sizeof(struct sockaddr_un) <= 128, "unix address must fit the storage");

void SockAddr::zero() {
  std::memset(storage_, 0, sizeof(storage_));
  length_ = 0;
}

uint16_t SockAddr::family() const {
  sa_family_t f;
  std::memcpy(&f, storage_, sizeof(f));
  return f;
}

int SockAddr::kind() const {
  switch (family()) {
    case AF_INET: return kIpv4;
    case AF_INET6: return kIpv6;
    case AF_UNIX: return kUnix;
    default: return kNone;
  }
}

SockAddr SockAddr::FromString(const std::string& text) {
  SockAddr addr;
  const std::string::size_type colon = text.find(':');
  // Text without a colon is a unix path; otherwise the first colon separates host and port.
  if (colon == std::string::npos) {
    struct sockaddr_un un;
    // The path field must keep its terminating zero; a longer path is refused, never cut.
    if (text.size() >= sizeof(un.sun_path) || text.find('\0') != std::string::npos) {
      VLOGW("parse SockAddr from string %s fail", text.c_str());
      return addr;
    }
    std::memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, text.data(), text.size());
    std::memcpy(addr.storage_, &un, sizeof(un));
    // Counts the family field and the path without its terminating zero: "/tmp/a" gives 6 + 2 = 8
    // on Linux.
    addr.length_ = static_cast<int32_t>(text.size() + sizeof(un.sun_family));
    return addr;
  }

  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    // stoi throws when no number follows the colon or when it does not fit an int.
    VLOGW("parse SockAddr from string %s fail", text.c_str());
    return addr;
  }
  struct sockaddr_in in;
  std::memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = inet_addr(text.substr(0, colon).c_str());
  in.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  std::memcpy(addr.storage_, &in, sizeof(in));
  return addr;
}

std::string SockAddr::ToString() const {
  switch (kind()) {
    case kIpv4: {
      struct sockaddr_in in;
      std::memcpy(&in, storage_, sizeof(in));
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &in.sin_addr, ip, sizeof(ip));
      char out[32];
      std::snprintf(out, sizeof(out), "%s:%u", ip, static_cast<unsigned>(ntohs(in.sin_port)));
      return out;
    }
    case kUnix: {
      struct sockaddr_un un;
      std::memcpy(&un, storage_, sizeof(un));
      // The bounded length keeps the read inside the path field even without a terminating zero.
      return std::string(un.sun_path, strnlen(un.sun_path, sizeof(un.sun_path)));
    }
    default:
      return std::string();
  }
}

socklen_t SockAddr::toIpv4(struct sockaddr_in* out) const {
  // For another family the result is 0 and out stays untouched.
  if (family() != AF_INET) return 0;
  std::memcpy(out, storage_, sizeof(*out));
  return sizeof(*out);
}

socklen_t SockAddr::toUnix(struct sockaddr_un* out) const {
  if (family() != AF_UNIX) return 0;
  // Only length_ bytes are copied below, so clearing first supplies the zero that ends the path.
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out, storage_, static_cast<size_t>(length_));
  return static_cast<socklen_t>(length_);
}

}  // namespace network
}  // namespace velk
