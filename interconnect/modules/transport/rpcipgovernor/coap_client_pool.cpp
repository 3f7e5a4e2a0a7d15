#include "transport/rpcipgovernor/coap_client_pool.h"

#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/log/rux_log.h"
#include "base/threading/base_thread.h"

namespace rux {
namespace {

constexpr const char* kPoolTag = "rux_CoapClient";
constexpr const char* kIdentity = "nkf-agl-qmrqtn";
constexpr size_t kClientMtu = 1472;
// Where libcoap runs without epoll, its contexts are looked at this often while they are open.
constexpr unsigned int kNoEpollTurnMs = 50;

}  // namespace

constexpr std::chrono::seconds CoapClientPool::kIdleClose;
constexpr std::chrono::milliseconds CoapClientPool::kStepWait;
constexpr coap_fixed_point_t CoapClientPool::kAckTimeout;

CoapClientPool& CoapClientPool::Instance() {
  // Destroyed at exit, before the log it writes to: its destructor stops and joins the thread.
  static CoapClientPool pool;
  return pool;
}

CoapClientPool::CoapClientPool() {
  // libcoap (and the TLS library below it) starts here, within the construction of Instance's
  // object: the exit handlers it registers then run after this object's destructor, which frees
  // the contexts while the TLS library is still there.
  coap_startup();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

CoapClientPool::~CoapClientPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void CoapClientPool::Submit(std::shared_ptr<CoapClient> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    submitted_.push_back(std::move(call));
  }
  Wake();
}

void CoapClientPool::Wake() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void CoapClientPool::Run() {
  base::threading::SetThreadName(-1, "RMI Coap Client Thread");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    TakeSubmitted();
    CheckCalls();
    Turn(NextWaitMs());
    CheckCalls();
  }
  // Calls still open end unreported, as after client_quit.
  for (auto& entry : peers_) {
    entry.second->active.reset();
    entry.second->waiting.clear();
    CloseSession(*entry.second, nullptr);
  }
  peers_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  submitted_.clear();
}

void CoapClientPool::Turn(int wait_ms) {
  // Each open peer's context is one descriptor (libcoap on epoll) that also becomes readable when
  // one of libcoap's own timers (a resend) is due, so it is polled beside the wake-up and handed to
  // libcoap only when it fired: a call's submission wakes the thread without a turn through every
  // context. Without epoll, libcoap is asked for its next timer and its contexts are looked at
  // after every wait.
  fds_.assign(1, {wake_fd_, POLLIN, 0});
  contexts_.clear();
  int timeout = wait_ms;
  coap_tick_t now = 0;
  for (const auto& entry : peers_) {
    coap_context_t* context = entry.second->context;
    if (!context) continue;
    int fd = coap_context_get_coap_fd(context);
    if (fd < 0) {
      if (now == 0) coap_ticks(&now);
      unsigned int next = coap_io_prepare_epoll(context, now);
      next = next == 0 ? kNoEpollTurnMs : std::min(next, kNoEpollTurnMs);
      if (timeout < 0 || static_cast<int>(next) < timeout) timeout = static_cast<int>(next);
    }
    fds_.push_back({fd, POLLIN, 0});
    contexts_.push_back(context);
  }
  if (poll(fds_.data(), fds_.size(), timeout) < 0) return;
  if (fds_[0].revents & POLLIN) {
    uint64_t count;
    (void)!read(wake_fd_, &count, sizeof(count));
  }
  for (size_t i = 0; i < contexts_.size(); ++i) {
    if (fds_[i + 1].fd < 0 || fds_[i + 1].revents) coap_io_process(contexts_[i], COAP_IO_NO_WAIT);
  }
}

void CoapClientPool::TakeSubmitted() {
  std::vector<std::shared_ptr<CoapClient>> calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.swap(submitted_);
  }
  for (auto& call : calls) {
    std::unique_ptr<Peer>& slot = peers_[call->peer_key()];
    if (!slot) {
      slot.reset(new Peer());
      slot->key = call->peer_key();
    }
    slot->waiting.push_back(std::move(call));
    if (!slot->active) StartNext(*slot);
  }
}

bool CoapClientPool::OpenSession(Peer& peer, const CoapClient& call) {
  if (peer.session && peer.psk == call.psk()) return true;
  if (peer.session) CloseSession(peer, "the key changed");
  peer.context = coap_new_context(nullptr);
  if (!peer.context) {
    RUX_LOGE(kPoolTag, "cannot create context");
    return false;
  }
  coap_register_option(peer.context, COAP_OPTION_BLOCK2);
  coap_register_response_handler(peer.context, &CoapClientPool::OnResponse);
  coap_register_nack_handler(peer.context, &CoapClientPool::OnNack);
  coap_register_event_handler(peer.context, &CoapClientPool::OnEvent);
  coap_set_app_data(peer.context, &peer);
  coap_address_t dst = call.destination();
  if (call.dtls()) {
    peer.psk = call.psk();
    coap_dtls_cpsk_t setup{};
    setup.version = COAP_DTLS_CPSK_SETUP_VERSION;
    setup.psk_info.identity.s = reinterpret_cast<const uint8_t*>(kIdentity);
    setup.psk_info.identity.length = strlen(kIdentity);
    setup.psk_info.key.s = reinterpret_cast<const uint8_t*>(peer.psk.data());
    setup.psk_info.key.length = peer.psk.size();
    peer.session = coap_new_client_session_psk2(peer.context, nullptr, &dst, COAP_PROTO_DTLS, &setup);
  } else {
    peer.psk.clear();
    peer.session = coap_new_client_session(peer.context, nullptr, &dst, COAP_PROTO_UDP);
  }
  if (!peer.session) {
    RUX_LOGE(kPoolTag, "cannot create client session");
    coap_free_context(peer.context);
    peer.context = nullptr;
    return false;
  }
  coap_session_set_mtu(peer.session, kClientMtu);
  coap_session_set_ack_timeout(peer.session, kAckTimeout);
  coap_session_set_ack_random_factor(peer.session, coap_fixed_point_t{1, 0});
  coap_session_set_max_retransmit(peer.session, 3);
  // Arms the context's timer for what the new session started (a DTLS handshake's resend); later
  // sends arm it themselves.
  coap_tick_t now;
  coap_ticks(&now);
  coap_io_prepare_epoll(peer.context, now);
  ++sessions_opened_;
  // libcoap keeps its own floor under the ACK time-out; the log shows what the session runs with.
  coap_fixed_point_t ack = coap_session_get_ack_timeout(peer.session);
  coap_fixed_point_t factor = coap_session_get_ack_random_factor(peer.session);
  RUX_LOGI(kPoolTag, "session to %s: ack timeout %u.%03u s, random factor %u.%03u, max retransmit %u",
           peer.key.c_str(), ack.integer_part, ack.fractional_part, factor.integer_part, factor.fractional_part,
           coap_session_get_max_retransmit(peer.session));
  return true;
}

void CoapClientPool::CloseSession(Peer& peer, const char* why) {
  if (!peer.context) return;
  // The context goes with the session: an exchange left unfinished is never resent, and events
  // libcoap raises meanwhile find no peer.
  coap_set_app_data(peer.context, nullptr);
  coap_session_release(peer.session);
  coap_free_context(peer.context);
  peer.session = nullptr;
  peer.context = nullptr;
  peer.settled = false;
  if (why) RUX_LOGI(kPoolTag, "session to %s closed: %s", peer.key.c_str(), why);
}

void CoapClientPool::StartNext(Peer& peer) {
  while (!peer.active && !peer.waiting.empty()) {
    std::shared_ptr<CoapClient> call = std::move(peer.waiting.front());
    peer.waiting.pop_front();
    if (call->quit()) continue;
    if (!OpenSession(peer, *call)) {
      call->Report(CoapClient::kIoError);
      continue;
    }
    peer.active = call;
    if (!call->Begin(peer.session)) {
      peer.active.reset();
      CloseSession(peer, "send failed");
      call->Report(CoapClient::kIoError);
    }
  }
  if (!peer.active) peer.idle_since = Clock::now();
}

void CoapClientPool::Finish(Peer& peer, int status, bool keep_session) {
  std::shared_ptr<CoapClient> call = std::move(peer.active);
  peer.active.reset();
  if (!keep_session) {
    CloseSession(peer, status == CoapClient::kTimeout ? "no answer in time"
                       : status == CoapClient::kNack  ? "the peer reset or closed it"
                                                      : "the call was dropped");
  }
  if (call) call->Report(status);
  StartNext(peer);
}

void CoapClientPool::CheckCalls() {
  const Clock::time_point now = Clock::now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = *it->second;
    if (peer.settled) {
      peer.settled = false;
      if (peer.active) {
        Finish(peer, peer.settled_status, peer.keep_session);
      } else if (!peer.keep_session) {
        CloseSession(peer, "the peer reset or closed it");
      }
    }
    if (peer.active && peer.active->quit()) {
      Finish(peer, 0, false);
    } else if (peer.active && now >= peer.active->deadline()) {
      RUX_LOGI(kPoolTag, "send timeout");
      Finish(peer, CoapClient::kTimeout, false);
    }
    if (!peer.active) StartNext(peer);
    if (!peer.active && peer.waiting.empty() && now - peer.idle_since >= kIdleClose) {
      CloseSession(peer, "idle");
      it = peers_.erase(it);
      continue;
    }
    ++it;
  }
}

int CoapClientPool::NextWaitMs() const {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (const auto& entry : peers_) {
    const Peer& peer = *entry.second;
    next = std::min(next, peer.active ? peer.active->deadline() : peer.idle_since + kIdleClose);
  }
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so the thread wakes once the deadline has passed.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}

CoapClientPool::Peer* CoapClientPool::PeerOf(coap_session_t* session) {
  return static_cast<Peer*>(coap_get_app_data(coap_session_get_context(session)));
}

// libcoap's handlers only note the outcome: the session is closed and the next call started once
// libcoap has returned, never under its own feet.
void CoapClientPool::Settle(Peer& peer, int status, bool keep_session) {
  if (peer.settled) {
    peer.keep_session = peer.keep_session && keep_session;
    return;
  }
  peer.settled = true;
  peer.settled_status = status;
  peer.keep_session = keep_session;
}

coap_response_t CoapClientPool::OnResponse(coap_session_t* session, const coap_pdu_t*, const coap_pdu_t* received,
                                           const coap_mid_t mid) {
  Peer* peer = PeerOf(session);
  if (!peer || !peer->active || peer->settled) return COAP_RESPONSE_OK;
  if (coap_pdu_get_token(received).length != 0) {
    // Not ours: libcoap resets it once when the handler refuses it.
    RUX_LOGW(kPoolTag, "response with a foreign token refused");
    return COAP_RESPONSE_FAIL;
  }
  if (peer->active->OnResponse(session, received, mid)) Settle(*peer, peer->active->status(), true);
  return COAP_RESPONSE_OK;
}

void CoapClientPool::OnNack(coap_session_t* session, const coap_pdu_t*, const coap_nack_reason_t reason,
                            const coap_mid_t) {
  Peer* peer = PeerOf(session);
  if (!peer) return;
  RUX_LOGE(kPoolTag, "nak_handler() reason:%d ", reason);
  Settle(*peer, CoapClient::kNack, false);
}

int CoapClientPool::OnEvent(coap_session_t* session, const coap_event_t event) {
  if (event != COAP_EVENT_DTLS_CLOSED && event != COAP_EVENT_TCP_CLOSED && event != COAP_EVENT_SESSION_CLOSED &&
      event != COAP_EVENT_DTLS_ERROR) {
    return 0;
  }
  Peer* peer = PeerOf(session);
  if (!peer) return 0;
  RUX_LOGE(kPoolTag, "event_handler() event:%d ", event);
  Settle(*peer, CoapClient::kNack, false);
  return 0;
}

}  // namespace rux
