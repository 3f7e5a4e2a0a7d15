// The door in front of the DTLS server's endpoint. libcoap 4.3 (its OpenSSL backend, as Debian
// builds it) makes a session for every ClientHello from a new address before the cookie exchange
// and keeps it for 30 s, and counts it against one cap of handshakes for all peers: a LAN peer that
// sends ClientHellos from a few dozen ports and never follows up fills every slot, and the port
// answers nobody. A cookie of the gate's own in front of libcoap's is no way out: OpenSSL's server
// takes only a ClientHello that follows exactly one HelloVerifyRequest, so a peer asked twice
// never completes. So the gate reads each datagram of the endpoint's socket before libcoap does
// and bounds what each source address may hold: a datagram from an address libcoap has a session
// for, or anything but a ClientHello, is left to libcoap; a ClientHello that would make a new
// session is left to it only while its source address holds fewer than kPerAddress half-open
// sessions (hello or handshake) and all hold fewer than kTotal. To make room the oldest half-open
// handshake of that address (or of all) is closed; a hello session cannot be closed early, so
// where only those hold the room the newcomer's ClientHello is dropped (its peer sends it again).
// libcoap retires a hello session only once it has been silent for its lifetime, and only while it
// handles a datagram from an address it has no session for: exactly what the gate would drop. So
// a hello session silent that long (the gate sees every datagram, and notes each one's last) no
// longer takes room: the newcomer's ClientHello goes to libcoap, which retires the oldest such
// session while taking it. A burst of forged hellos therefore holds the room for their lifetime
// and no longer. What the gate cannot do: tell a forged hello from a real one. libcoap makes its
// hello session before it checks a cookie, with a key it keeps to itself, so a ClientHello that
// claims to answer libcoap's HelloVerifyRequest cannot be checked here (a made-up cookie would
// pass, and hold a session), and resends must reach libcoap (which counts a hello session's
// lifetime from the last one) since a real answer looks the same. So four hellos forged with one
// address and re-sent within every 30 s keep that address out while they come, and no other.
// Refusals and closings are logged once, then counted; a count left when they stop is said a
// minute after the line, from the runtime's loop (which touches nothing of libcoap's). RCOS thread
// only, like libcoap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <coap3/coap.h>

#include "base/log/repeated_line.h"

namespace rux {
namespace rpcasynccoapgovernor {

class DtlsHelloGate {
 public:
  static constexpr size_t kPerAddress = 4;
  static constexpr size_t kTotal = 48;
  // libcoap's lifetime of a silent hello session (30 s), and a second for the two clocks.
  static constexpr int64_t kHelloLifetimeMs = 31000;

  explicit DtlsHelloGate(coap_context_t* context);
  DtlsHelloGate(const DtlsHelloGate&) = delete;
  DtlsHelloGate& operator=(const DtlsHelloGate&) = delete;

  // Finds the endpoint's UDP socket bound to port; false (the gate then stays out of the way)
  // when there is not exactly one.
  bool Attach(int port);
  // Before each libcoap turn: handles every queued datagram up to the first one libcoap is to read.
  void Screen(int64_t now_ms);
  // libcoap's session events (server session new and deleted).
  void OnSessionNew(coap_session_t* session, int64_t now_ms);
  void OnSessionDel(coap_session_t* session);

 private:
  struct Tracked {
    coap_session_t* session;
    coap_address_t remote;
    uint32_t ip;    // network order
    uint16_t port;  // network order
    int ifindex;
    int64_t since_ms;
    int64_t last_ms;  // the last datagram from its address that libcoap took
    bool closing;
  };
  bool Alive(const Tracked& t) const;
  // A hello session silent past libcoap's lifetime: the next newcomer's datagram retires it.
  bool Expired(const Tracked& t, int64_t now_ms) const;
  bool HalfOpen(const Tracked& t, int64_t now_ms) const;
  bool Evictable(const Tracked& t) const;
  // Makes room for a new half-open session from ip; false when there is none to be made.
  bool Admit(uint32_t ip, int64_t now_ms);
  void Evict(Tracked* t, const char* why);
  void Drop();

  coap_context_t* context_;
  int fd_ = -1;
  std::vector<Tracked> tracked_;
  log::RepeatedLine refused_;
  log::RepeatedLine evicted_;
};

}  // namespace rpcasynccoapgovernor
}  // namespace rux
