/*
 * Peeks at the datagrams waiting on the DTLS endpoint's socket and settles, before libcoap reads
 * them, which go on and which are thrown away. Attach finds the socket once; Screen then runs
 * ahead of a libcoap turn, and Admit counts the half-open entries of tracked_ and closes the
 * oldest where room is needed. tracked_ mirrors libcoap's sessions and is fed by OnSessionNew and
 * OnSessionDel, so the limits hold only while both events are passed on. Nothing here locks: one
 * thread has to make all these calls.
 */
#include "transport/rpcasynccoapgovernor/dtls_hello_gate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>

#include "base/log/rux_log.h"

namespace rux {
namespace rpcasynccoapgovernor {
namespace {

constexpr const char* kHelloGateTag = "DtlsHelloGate";
// A DTLS record header (RFC 6347) and what starts a ClientHello after it.
constexpr size_t kGateRecordHeader = 13;
constexpr uint8_t kGateHandshakeRecord = 22;
constexpr uint8_t kGateClientHello = 1;
constexpr int64_t kGateRepeatMs = 60000;

// Whether the datagram starts like a ClientHello, the only thing libcoap makes a session for.
bool GateLooksLikeHello(const uint8_t* d, size_t n) {
  // The size test comes first, so the type byte at index 13 is read only when at least 14 bytes
  // were peeked; a shorter datagram is no hello.
  return n >= kGateRecordHeader + 1 && d[0] == kGateHandshakeRecord && d[kGateRecordHeader] == kGateClientHello;
}

// Both values are in network order: inet_ntop takes the address as it is, only the port is
// converted.
std::string GateAddressText(uint32_t ip, uint16_t port) {
  char text[INET_ADDRSTRLEN] = "?";
  struct in_addr a {};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(port));
}

}  // namespace

DtlsHelloGate::DtlsHelloGate(coap_context_t* context)
    : context_(context),
      refused_(kGateRepeatMs, nullptr,
               [](uint64_t n) {
                 RUX_LOGW(kHelloGateTag, "%llu more DTLS hellos dropped since the last line",
                          static_cast<unsigned long long>(n));
               }),
      evicted_(kGateRepeatMs, nullptr, [](uint64_t n) {
        RUX_LOGW(kHelloGateTag, "%llu more half-open DTLS handshakes closed for newcomers since the last line",
                 static_cast<unsigned long long>(n));
      }) {}

// Asks each descriptor listed in /proc/self/fd for its socket type and local address, so the
// endpoint must be bound before this runs.
bool DtlsHelloGate::Attach(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  int found = -1;
  int matches = 0;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are no numbers, and the descriptor of the directory stream, which
    // the listing includes.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof(type);
    struct sockaddr_in local {};
    socklen_t alen = sizeof(local);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&local), &alen) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    found = static_cast<int>(fd);
    ++matches;
  }
  closedir(dir);
  // With two matches the gate could not tell which socket libcoap reads. fd_ then stays -1 and
  // Screen returns at once.
  if (matches != 1) {
    RUX_LOGE(kHelloGateTag, "%d UDP sockets on port %d: hellos go to libcoap unscreened", matches, port);
    return false;
  }
  fd_ = found;
  return true;
}

void DtlsHelloGate::Screen(int64_t now_ms) {
  if (fd_ < 0) return;
  // Every datagram at the head of the queue is settled here until one is for libcoap: it reads
  // exactly one per turn, so none reaches it unscreened.
  for (;;) {
    // The record header and the handshake type are all the gate reads.
    uint8_t buf[kGateRecordHeader + 1];
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof(peer);
    // MSG_PEEK leaves the datagram queued, so the 14-byte buffer shortens only this copy.
    // MSG_DONTWAIT makes an empty queue return -1, which ends the loop.
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&peer),
                         &peer_len);
    if (n < 0 || peer.sin_family != AF_INET) return;
    const uint32_t ip = peer.sin_addr.s_addr;
    const uint16_t port = peer.sin_port;
    // A tracked peer skips the hello test and the limits, so its resends and later handshake
    // records pass even when every slot is taken.
    for (Tracked& t : tracked_) {
      if (t.ip == ip && t.port == port) {
        t.last_ms = now_ms;  // libcoap's session takes it, and counts its lifetime from now
        return;
      }
    }
    if (!GateLooksLikeHello(buf, static_cast<size_t>(n))) return;  // libcoap makes no session for it
    // An admitted hello gets no entry here; that comes with OnSessionNew. Returning now lets one
    // new hello through per call, so the next count can include it.
    if (Admit(ip, now_ms)) return;
    uint64_t unsaid = 0;
    if (refused_.Due(&unsaid)) {
      RUX_LOGW(kHelloGateTag,
               "DTLS hello from %s dropped: no half-open handshake of its address or of all can be closed "
               "for it yet (%llu more dropped before, unsaid)",
               GateAddressText(ip, port).c_str(), static_cast<unsigned long long>(unsaid));
    }
    Drop();
  }
}

void DtlsHelloGate::Drop() {
  // One byte is enough: a UDP receive discards the rest of the datagram, and Screen goes on to the
  // next.
  uint8_t byte;
  (void)!recv(fd_, &byte, sizeof(byte), MSG_DONTWAIT);
}

// Looks the session up by its address and compares pointers only, so a session libcoap has already
// freed is not dereferenced.
bool DtlsHelloGate::Alive(const Tracked& t) const {
  return coap_session_get_by_peer(context_, &t.remote, t.ifindex) == t.session;
}

// Reads t.session, so Alive must have been checked first, as HalfOpen does. With last_ms 1000 the
// session still takes room at 32000 and no longer at 32001.
bool DtlsHelloGate::Expired(const Tracked& t, int64_t now_ms) const {
  return coap_session_get_type(t.session) == COAP_SESSION_TYPE_HELLO && now_ms - t.last_ms > kHelloLifetimeMs;
}

bool DtlsHelloGate::HalfOpen(const Tracked& t, int64_t now_ms) const {
  if (t.closing || !Alive(t) || Expired(t, now_ms)) return false;
  return coap_session_get_type(t.session) == COAP_SESSION_TYPE_HELLO ||
         coap_session_get_state(t.session) == COAP_SESSION_STATE_HANDSHAKE;
}

bool DtlsHelloGate::Evictable(const Tracked& t) const {
  return !t.closing && Alive(t) && coap_session_get_type(t.session) == COAP_SESSION_TYPE_SERVER &&
         coap_session_get_state(t.session) == COAP_SESSION_STATE_HANDSHAKE;
}

// Recounts from the start on each pass; Evict marks its entry closing, so the next pass counts one
// fewer and the loop ends. Four half-open sessions of one address, one of them in handshake: the
// first pass evicts that one, the second counts three and goes on to the total. With four hello
// sessions oldest_mine stays null and the newcomer is refused.
bool DtlsHelloGate::Admit(uint32_t ip, int64_t now_ms) {
  for (;;) {
    size_t mine = 0, all = 0;
    Tracked* oldest_mine = nullptr;
    Tracked* oldest_all = nullptr;
    for (Tracked& t : tracked_) {
      if (!HalfOpen(t, now_ms)) continue;
      ++all;
      const bool evictable = Evictable(t);
      if (t.ip == ip) {
        ++mine;
        if (evictable && (!oldest_mine || t.since_ms < oldest_mine->since_ms)) oldest_mine = &t;
      }
      if (evictable && (!oldest_all || t.since_ms < oldest_all->since_ms)) oldest_all = &t;
    }
    if (mine >= kPerAddress) {
      if (!oldest_mine) return false;
      Evict(oldest_mine, "its address has the most");
      continue;
    }
    if (all >= kTotal) {
      if (!oldest_all) return false;
      Evict(oldest_all, "the most in all");
      continue;
    }
    return true;
  }
}

void DtlsHelloGate::Evict(Tracked* t, const char* why) {
  uint64_t unsaid = 0;
  if (evicted_.Due(&unsaid)) {
    RUX_LOGW(kHelloGateTag,
             "half-open DTLS handshake of %s closed for a newcomer: %s (%llu more closed before, unsaid)",
             GateAddressText(t->ip, t->port).c_str(), why, static_cast<unsigned long long>(unsaid));
  }
  // Set before the disconnect so that the entry stops counting at once, even while libcoap still
  // holds the session. Admit keeps no pointer into tracked_ from one pass to the next.
  t->closing = true;
  // A server session without its handshake: libcoap frees it on its next turn.
  coap_session_disconnected(t->session, COAP_NACK_NOT_DELIVERABLE);
}

// Sessions of other address families get no entry and so never count. The remote address is copied
// because Alive needs it without touching the session.
void DtlsHelloGate::OnSessionNew(coap_session_t* session, int64_t now_ms) {
  const coap_address_t* remote = coap_session_get_addr_remote(session);
  if (!remote || remote->addr.sa.sa_family != AF_INET) return;
  Tracked t{};
  t.session = session;
  t.remote = *remote;
  t.ip = remote->addr.sin.sin_addr.s_addr;
  t.port = remote->addr.sin.sin_port;
  t.ifindex = coap_session_get_ifindex(session);
  t.since_ms = now_ms;
  t.last_ms = now_ms;
  // A session libcoap made for this address replaces whatever the gate still held for it.
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    // The pointer is compared too, since the memory of a freed session can come back as a session
    // of another address.
    it = (it->ip == t.ip && it->port == t.port) || it->session == session ? tracked_.erase(it) : it + 1;
  }
  tracked_.push_back(t);
}

void DtlsHelloGate::OnSessionDel(coap_session_t* session) {
  // One match is enough, as OnSessionNew keeps session pointers unique; an untracked session is
  // ignored.
  for (auto it = tracked_.begin(); it != tracked_.end(); ++it) {
    if (it->session == session) {
      tracked_.erase(it);
      return;
    }
  }
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
