/*
 * Runs a CoAP endpoint that takes POSTs on one resource over UDP or pre-shared-key DTLS, joins
 * their blocks and hands whole messages to a callback. EnableDtls comes first if wanted, then Init
 * opens the socket, StartThread runs the loop, and Destory stops and frees it all. Inside the loop
 * libcoap calls HandleRequest, which turns the PDU into a message for Handle and writes Handle's
 * answer back. The key table has its own lock because handshakes read it on the loop thread while
 * keys can be changed elsewhere; the list of answered requests has no lock.
 */
#include "transport/rpcasynccoapgovernor/async_coap_server.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log/rux_log.h"
#include "base/threading/base_thread.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"
#include "transport/rpcasynccoapgovernor/peer_rules.h"
#include "transport/rpcipgovernor/coap_bind.h"

namespace rux {
namespace rpcasynccoapgovernor {
namespace {

constexpr const char* kAsyncCoapServerTag = "AsyncCoapServer";
constexpr const char* kResource = "rux_request";
constexpr int kServerMtu = 1472;
constexpr int kTries = 6;
// Repeats of a confirmable request come within the clients' exchange lifetime (3.6 s).
constexpr int64_t kAnsweredMs = 10000;
// At 64 entries the oldest is dropped for the newest, so after 64 newer confirmable messages a
// repeat no longer finds its answer, even within kAnsweredMs.
constexpr size_t kAnsweredMax = 64;
// While uploads are half done the loop wakes at least this often to time them out.
constexpr int kExpireTurnMs = 1000;
// Peers' sessions that libcoap keeps: idle ones beyond the cap go oldest first. Handshakes in
// progress are bounded by the hello gate, below libcoap's own cap, which stays as a backstop.
constexpr unsigned kMaxIdleSessions = 64;
constexpr unsigned kMaxHandshakeSessions = DtlsHelloGate::kTotal + DtlsHelloGate::kPerAddress;

}  // namespace

AsyncCoapServer::AsyncCoapServer() : slices_(std::make_shared<CoapSliceProcessing>()) {}

AsyncCoapServer::~AsyncCoapServer() {
  Destory();
}

// Must come before Init, which reads the flag to choose the port and the protocol; a context
// already open does not change.
void AsyncCoapServer::EnableDtls() {
  RUX_LOGI(kAsyncCoapServerTag, "EnableDtls");
  dtls_ = true;
}

// The pointer is borrowed and never freed here, so the callback must outlive the loop thread.
// While it is null, complete requests are still answered with 204 but delivered to nobody.
void AsyncCoapServer::SetResqCallback(ICoapMessageCallback* callback) {
  RUX_LOGI(kAsyncCoapServerTag, "SetResqCallback");
  callback_ = callback;
}

coap_context_t* AsyncCoapServer::get_server_context(const char* host, int port) {
  coap_context_t* ctx = coap_new_context(nullptr);
  if (!ctx) return nullptr;
  coap_context_set_max_idle_sessions(ctx, kMaxIdleSessions);
  coap_context_set_max_handshake_sessions(ctx, kMaxHandshakeSessions);
  if (dtls_) {
    // No default key and no hint: only identities of the table are accepted.
    coap_dtls_spsk_t setup;
    memset(&setup, 0, sizeof(setup));
    setup.version = COAP_DTLS_SPSK_SETUP_VERSION;
    setup.validate_id_call_back = &AsyncCoapServer::ValidateIdentity;
    setup.id_call_back_arg = this;
    coap_context_set_psk2(ctx, &setup);
  }
  // With DTLS on but not supported by libcoap, the protocol is NONE and not UDP, so keyed traffic
  // does not fall back to plain text.
  const coap_proto_t proto = !dtls_ ? COAP_PROTO_UDP : coap_dtls_is_supported() ? COAP_PROTO_DTLS : COAP_PROTO_NONE;
  const int bound = BindFirstFreePort(ctx, host, port, kTries, proto, kServerMtu, kAsyncCoapServerTag);
  if (bound == kCoapBindBadAddress) {
    coap_free_context(ctx);
    return nullptr;
  }
  if (bound < 0) {
    RUX_LOGE(kAsyncCoapServerTag, "no context available for interface [%s]", host);
    coap_free_context(ctx);
    return nullptr;
  }
  if (dtls_) {
    gate_ = std::make_unique<DtlsHelloGate>(ctx);
    // The gate reads the socket before libcoap, which needs libcoap's loop on epoll.
    if (coap_context_get_coap_fd(ctx) < 0 || !gate_->Attach(bound)) gate_.reset();
    coap_register_event_handler(ctx, &AsyncCoapServer::OnSessionEvent);
  }
  // The port really bound, which can differ from the one asked for because the bind may try
  // several.
  port_ = bound;
  RUX_LOGI(kAsyncCoapServerTag, "init coap server_port = %d", port_);
  return ctx;
}

// Opens the context without serving it: nothing is answered until StartThread. Returns 0, or -1
// with context_ null, which makes StartThread do nothing.
int AsyncCoapServer::Init(int udp_port, int dtls_port) {
  CoapStartupOnce();
  context_ = get_server_context("0.0.0.0", dtls_ ? dtls_port : udp_port);
  wake_fd_ = context_ ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (!context_ || wake_fd_ < 0) {
    RUX_LOGE(kAsyncCoapServerTag, "get_server_context() failed");
    if (context_) coap_free_context(context_);
    context_ = nullptr;
    running_ = false;
    return -1;
  }
  AddResource();
  running_ = true;
  return 0;
}

void AsyncCoapServer::AddResource() {
  coap_resource_t* resource = coap_resource_init(coap_make_str_const(kResource), COAP_RESOURCE_FLAGS_NOTIFY_CON);
  // HandleRequest and OnSessionEvent are static and find their server through this pointer, so it
  // must be set before the loop runs.
  coap_set_app_data(context_, this);
  coap_register_handler(resource, COAP_REQUEST_POST, &AsyncCoapServer::HandleRequest);
  coap_add_resource(context_, resource);
}

void AsyncCoapServer::StartThread() {
  if (thread_.joinable() || !context_) return;
  thread_ = std::thread(&AsyncCoapServer::ServerLoop, this);
}

void AsyncCoapServer::ServerLoop() {
  base::threading::SetThreadName(-1, "RCOS");
  std::function<void()> screen;
  // Built once before the loop, so gate_ must not change while the thread runs. Without a gate it
  // stays empty.
  if (gate_) screen = [this] { gate_->Screen(NowMs()); };
  while (!quit_) {
    // With no upload in progress the timeout is -1, so the loop may sleep until traffic or a write
    // to wake_fd_.
    CoapTurn(context_, wake_fd_, slices_->size() > 0 ? kExpireTurnMs : -1, screen);
    slices_->Expire(NowMs());
  }
}

// A second call returns at once, since the first leaves no thread, no context and running_ false.
// It joins the loop thread, so it must not be called from the message callback.
void AsyncCoapServer::Destory() {
  if (!running_ && !thread_.joinable() && !context_) return;
  RUX_LOGI(kAsyncCoapServerTag, "Destory");
  // Set before the write, so that the loop finds it true once woken.
  quit_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  // The loop uses context_, wake_fd_ and gate_ without a lock, so it must have ended before they
  // are released.
  if (thread_.joinable()) thread_.join();
  if (context_) coap_free_context(context_);
  context_ = nullptr;
  gate_.reset();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  ClearAllPsk();
  running_ = false;
}

// Replaces the key of a known identity. Handshakes that look it up later get the new key; sessions
// already up are not touched.
void AsyncCoapServer::AddDtlsPsk(const std::string& identity, const std::string& key) {
  RUX_LOGD(kAsyncCoapServerTag, "%s, identity = %s", "AddDtlsPsk", PeerTag(identity).c_str());
  auto entry = std::make_shared<IdDeft>();
  entry->identity = identity;
  entry->key = key;
  std::lock_guard<std::mutex> guard(psk_lock_);
  psk_table_[identity] = std::move(entry);
}

// Only refuses later handshakes; a session this identity already has is not closed here.
void AsyncCoapServer::DelDtlsPsk(const std::string& identity) {
  RUX_LOGD(kAsyncCoapServerTag, "%s, identity = %s", "DelDtlsPsk", PeerTag(identity).c_str());
  std::lock_guard<std::mutex> guard(psk_lock_);
  psk_table_.erase(identity);
}

void AsyncCoapServer::ClearAllPsk() {
  RUX_LOGI(kAsyncCoapServerTag, "ClearAllPsk");
  std::lock_guard<std::mutex> guard(psk_lock_);
  psk_table_.clear();
}

size_t AsyncCoapServer::PskCount() {
  std::lock_guard<std::mutex> guard(psk_lock_);
  return psk_table_.size();
}

const coap_bin_const_t* AsyncCoapServer::ValidateIdentity(coap_bin_const_t* identity, coap_session_t*, void* arg) {
  auto* server = static_cast<AsyncCoapServer*>(arg);
  if (!server) {
    RUX_LOGW(kAsyncCoapServerTag, "%s, coap server is null", "ValidateIdentity");
    return nullptr;
  }
  if (!identity || !identity->s || identity->length == 0) {
    RUX_LOGW(kAsyncCoapServerTag, "identity is null");
    return nullptr;
  }
  // The identity is counted bytes without a closing zero, so the length must be given.
  std::string id(reinterpret_cast<const char*>(identity->s), identity->length);
  std::lock_guard<std::mutex> guard(server->psk_lock_);
  auto it = server->psk_table_.find(id);
  if (it == server->psk_table_.end()) {
    RUX_LOGW(kAsyncCoapServerTag, "handshake with identity %s refused: not in the table", PeerTag(id).c_str());
    return nullptr;
  }
  // The key is copied out because libcoap reads the result after the lock is released, when
  // DelDtlsPsk may have erased the entry. The next accepted identity overwrites this one buffer.
  server->validated_key_ = it->second->key;
  server->validated_.s = reinterpret_cast<const uint8_t*>(server->validated_key_.data());
  server->validated_.length = server->validated_key_.size();
  return &server->validated_;
}

int AsyncCoapServer::OnSessionEvent(coap_session_t* session, coap_event_t event) {
  if (event != COAP_EVENT_SERVER_SESSION_NEW && event != COAP_EVENT_SERVER_SESSION_DEL) return 0;
  auto* server = static_cast<AsyncCoapServer*>(coap_get_app_data(coap_session_get_context(session)));
  if (!server || !server->gate_) return 0;
  if (event == COAP_EVENT_SERVER_SESSION_NEW) {
    server->gate_->OnSessionNew(session, NowMs());
  } else {
    server->gate_->OnSessionDel(session);
  }
  return 0;
}

void AsyncCoapServer::HandleRequest(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                                    const coap_string_t*, coap_pdu_t* response) {
  auto* server = static_cast<AsyncCoapServer*>(coap_get_app_data(coap_session_get_context(session)));
  if (!server) {
    RUX_LOGE(kAsyncCoapServerTag, "server is null");
    return;
  }
  int peer_port = 0;
  std::string address = PeerAddress(session, &peer_port);
  coap::Message in = FromPdu(request);
  coap::Message out;
  server->Handle(in, address, peer_port, &out);
  FillPdu(out, response);
}

// A confirmable request is first looked up among recent answers by message id, port and address,
// so a repeat gets the stored response and is not delivered twice. Stale entries met on the way
// are erased: one stored at 5000 still matches at 15000 but is dropped at 15001. Other types skip
// both the lookup and the storing.
void AsyncCoapServer::Handle(const coap::Message& request, const std::string& address, int peer_port,
                             coap::Message* response) {
  int64_t now = NowMs();
  if (request.type == coap::kCon) {
    for (auto it = answered_.begin(); it != answered_.end();) {
      if (now - it->at_ms > kAnsweredMs) {
        it = answered_.erase(it);
        continue;
      }
      if (it->mid == request.id && it->port == peer_port && it->address == address) {
        RUX_LOGI(kAsyncCoapServerTag, "repeated request 0x%x from %s:%d answered again", request.id, address.c_str(),
                 peer_port);
        *response = it->response;
        return;
      }
      ++it;
    }
  }
  // The default answer, 2.04, is set before CombinePackage, which receives the response too.
  response->code = coap::StatusToCode(204);
  std::shared_ptr<RequestMessage> record;
  if (slices_->CombinePackage(request, response, kResource, address, peer_port, &record, now) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    RUX_LOGD(kAsyncCoapServerTag, "waiting to receive the next block");
  } else {
    // The governor gets its own copy: the record holds the answer from here on.
    auto delivered = std::make_shared<RequestMessage>();
    delivered->key = record->key;
    delivered->data = record->data;
    delivered->has_mid = true;
    delivered->last_mid = request.id;
    // Runs on the thread that called Handle, before the response is sent, so a slow callback
    // delays this answer and all other traffic.
    if (callback_) callback_->OnRequest(std::move(delivered));
    slices_->RespondAndRemove(request, response, 204, record->key, std::string());
  }
  // Answers to single blocks are stored as well, so a repeated block is not combined twice. The
  // age counts from arrival, before the callback ran.
  if (request.type == coap::kCon) {
    if (answered_.size() >= kAnsweredMax) answered_.pop_front();
    answered_.push_back({address, peer_port, request.id, now, *response});
  }
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
