/*
 * Checks whether an IPv4 peer answers by sending one echo request and blocking the calling thread
 * until a matching reply, an error or the deadline. Each call opens and closes its own socket, so
 * no state is kept between calls.
 */
#include "common/icmp_echo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace rux {

namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

IcmpEchoResult IcmpEcho(const std::string& ip, int timeout_ms) {
  struct sockaddr_in peer;
  std::memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1) return IcmpEchoResult::kNoEcho;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // These errors mean the system refuses or lacks such sockets, which says nothing about the
    // peer. Other failures count as no echo.
    return (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT)
               ? IcmpEchoResult::kNotSupported
               : IcmpEchoResult::kNoEcho;
  }
  struct icmphdr request;
  std::memset(&request, 0, sizeof(request));
  request.type = ICMP_ECHO;
  request.un.echo.sequence = htons(1);
  IcmpEchoResult result = IcmpEchoResult::kNoEcho;
  if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<struct sockaddr*>(&peer), sizeof(peer)) ==
      static_cast<ssize_t>(sizeof(request))) {
    // A zero or negative timeout still sends the request but never waits for the reply.
    const int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
      // Recomputed each round, so interruptions and unrelated packets do not extend the wait:
      // after one at 300 of 1000 ms, 700 remain.
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      unsigned char reply[256];
      struct sockaddr_in from;
      socklen_t fromLen = sizeof(from);
      const ssize_t got = recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
      // Also covers the -1 of a failed recvfrom.
      if (got < static_cast<ssize_t>(sizeof(struct icmphdr))) continue;
      struct icmphdr header;
      std::memcpy(&header, reply, sizeof(header));
      if (header.type == ICMP_ECHOREPLY && from.sin_addr.s_addr == peer.sin_addr.s_addr) {
        result = IcmpEchoResult::kEchoed;
        break;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace rux
