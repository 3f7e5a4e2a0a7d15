// The process's CoAP client for remote calls over IP: one thread ("RMI Coap Client Thread"), started
// on the first call, and one libcoap context and session per peer (protocol, address, port),
// created on the first call to that peer and reused by the next ones. A peer's calls run one at a
// time in their order (the request's empty token names no exchange, so two at once could not be
// told apart). A session is closed and rebuilt on the next call when the peer goes (reset, NACK,
// closed DTLS session), when an exchange is left unfinished (time-out, quit), or when it has been
// idle for kIdleClose. Nothing wakes the thread while no call and no session is open.
//
// A session retransmits after kAckTimeout (the smallest libcoap takes) without random spread, so
// one lost datagram is resent within a call's usual 2 s wait; each block of a blockwise exchange
// gets kStepWait, which covers one resend.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <coap3/coap.h>

#include "transport/rpcipgovernor/coap_client.h"

namespace rux {

class CoapClientPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdleClose{30};
  static constexpr std::chrono::milliseconds kStepWait{2000};
  static constexpr coap_fixed_point_t kAckTimeout{1, 0};

  static CoapClientPool& Instance();
  ~CoapClientPool();
  CoapClientPool(const CoapClientPool&) = delete;
  CoapClientPool& operator=(const CoapClientPool&) = delete;

  void Submit(std::shared_ptr<CoapClient> call);
  // A call was quit: the thread looks at its calls again.
  void Wake();

  // Sessions opened since the process started (tests and benchmarks read it).
  unsigned sessions_opened() const { return sessions_opened_.load(); }

 private:
  struct Peer {
    std::string key;
    coap_context_t* context = nullptr;
    coap_session_t* session = nullptr;
    std::string psk;
    std::shared_ptr<CoapClient> active;
    std::deque<std::shared_ptr<CoapClient>> waiting;
    Clock::time_point idle_since{};
    // Noted by libcoap's handlers, acted on after libcoap returned.
    bool settled = false;
    int settled_status = 0;
    bool keep_session = true;
  };

  CoapClientPool();
  void Run();
  void Turn(int wait_ms);
  void TakeSubmitted();
  void StartNext(Peer& peer);
  bool OpenSession(Peer& peer, const CoapClient& call);
  void CloseSession(Peer& peer, const char* why);
  void Finish(Peer& peer, int status, bool keep_session);
  void CheckCalls();
  int NextWaitMs() const;
  static Peer* PeerOf(coap_session_t* session);
  static void Settle(Peer& peer, int status, bool keep_session);

  static coap_response_t OnResponse(coap_session_t* session, const coap_pdu_t* sent, const coap_pdu_t* received,
                                    const coap_mid_t mid);
  static void OnNack(coap_session_t* session, const coap_pdu_t* sent, const coap_nack_reason_t reason,
                     const coap_mid_t mid);
  static int OnEvent(coap_session_t* session, const coap_event_t event);

  std::mutex mutex_;
  std::vector<std::shared_ptr<CoapClient>> submitted_;
  bool stop_ = false;
  int wake_fd_ = -1;
  std::atomic<unsigned> sessions_opened_{0};
  // The thread's own: libcoap is not thread-safe.
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  // Turn's poll set, kept between turns: the wake-up, then one descriptor per open context.
  std::vector<struct pollfd> fds_;
  std::vector<coap_context_t*> contexts_;
  std::thread thread_;
};

}  // namespace rux
