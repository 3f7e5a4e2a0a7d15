/*
 * Answers GET requests for one resource, over a plain UDP socket or a libcoap context set up with
 * a pre-shared key. Both ways meet in HandleRequest: the plain loop decodes and encodes datagrams
 * itself, while OnDtlsGet copies between libcoap's PDUs and coap::Message. HandleRequest checks
 * the request, has slice_processor_ gather its blocks, runs the callback on the complete data and
 * hands the answer back to slice_processor_. Requests are handled on the one server thread, so the
 * callback and key are set first, then come server_init, server_start and server_quit.
 */
#include "transport/rpcipgovernor/coap_server.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/log/rux_log.h"
#include "base/threading/base_thread.h"
#include "transport/rpcipgovernor/coap_bind.h"

namespace rux {
namespace {

constexpr const char* kCoapServerTag = "CoapServer";
constexpr const char* kServerResource = "rux_request";
constexpr int kServerMtu = 1472;
constexpr int kTries = 6;
// Repeats of a confirmable request arrive within CoAP's exchange lifetime of the runtime's
// clients (the last retransmission 3.5 s after the first send).
constexpr int64_t kAnsweredMs = 10000;
// When the list is full the oldest answer goes, and a later repeat of its request is handled as a
// new one.
constexpr size_t kAnsweredMax = 64;

// The steady clock does not jump when the system time is set, so ages computed from it stay right.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Options a request may carry; any other critical (odd) option is refused with 4.02.
bool KnownCritical(uint16_t number) {
  return number == coap::kUriHost || number == coap::kUriPort || number == coap::kUriPath ||
         number == coap::kUriQuery || number == coap::kBlock1 || number == coap::kBlock2;
}

}  // namespace

CoapServer::CoapServer() : slice_processor_(std::make_shared<CoapSliceProcessing>()) {}

// The thread has to be joined before thread_ is destroyed, or std::thread ends the process.
CoapServer::~CoapServer() {
  server_quit();
}

// Only stores the key; server_init checks it and chooses the transport by dtls_, so a call after
// server_init comes too late.
void CoapServer::server_set_dtls(const std::string& key) {
  RUX_LOGI(kCoapServerTag, "server_set_dtls");
  psk_ = key;
  dtls_ = true;
  RUX_LOGI(kCoapServerTag, "CoapServer::set dtls enable");
}

// The server thread reads callback_ without a lock, so it is set before server_start.
void CoapServer::set_resq_callback(RequestCallback callback) {
  RUX_LOGI(kCoapServerTag, "set_resq_callback");
  callback_ = callback;
}

// Tries kTries ports in a row, so a start at 6000 may end on any of 6000 to 6005; port_ holds the
// one bound. A failed bind moves on to the next port, while a failed socket call ends the search,
// as another port would not change it.
int CoapServer::get_server_socket(int port) {
  for (int attempt = 0; attempt < kTries; ++attempt, ++port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      RUX_LOGE(kCoapServerTag, "cannot create UDP endpoint");
      return -1;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      port_ = port;
      RUX_LOGI(kCoapServerTag, "init coap server_port = %d", port_);
      return fd;
    }
    close(fd);
    RUX_LOGE(kCoapServerTag, "cannot create UDP endpoint");
    RUX_LOGE(kCoapServerTag, "cannot create Coap endpoint on port:%d", port);
  }
  RUX_LOGE(kCoapServerTag, "no context available for interface [%s]", "0.0.0.0");
  return -1;
}

coap_context_t* CoapServer::get_server_context(const char* address, int port) {
  coap_context_t* ctx = coap_new_context(nullptr);
  if (!ctx) return nullptr;
  if (key_defined_)
    coap_context_set_psk(ctx, identity_hint_.c_str(), key_, static_cast<size_t>(key_length_));
  const coap_proto_t proto = coap_dtls_is_supported() && key_defined_ ? COAP_PROTO_DTLS : COAP_PROTO_NONE;
  const int bound = BindFirstFreePort(ctx, address, port, kTries, proto, kServerMtu, kCoapServerTag);
  // A bad address is told apart from having no free port only to leave out the log line below; the
  // context is freed in both cases.
  if (bound == kCoapBindBadAddress) {
    coap_free_context(ctx);
    return nullptr;
  }
  if (bound < 0) {
    RUX_LOGE(kCoapServerTag, "no context available for interface [%s]", address);
    coap_free_context(ctx);
    return nullptr;
  }
  port_ = bound;
  RUX_LOGI(kCoapServerTag, "init coap server_port = %d", port_);
  return ctx;
}

int CoapServer::server_init(int udp_port, int dtls_port) {
  if (!dtls_) {
    sock_ = get_server_socket(udp_port);
    // The eventfd lets server_quit end a poll that has no time-out. It is made only once the
    // socket exists, so a failure here leaves at most the socket to close.
    wake_fd_ = sock_ >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (sock_ < 0 || wake_fd_ < 0) {
      RUX_LOGE(kCoapServerTag, "get_server_context() failed");
      if (sock_ >= 0) close(sock_);
      sock_ = -1;
      running_ = false;
      return -1;
    }
    running_ = true;
    return 0;
  }
  coap_startup();
  coap_set_log_level(LOG_INFO);
  // A key longer than key_ is cut to its size; an empty one gives -1 and fails the start.
  key_length_ = psk_.empty() ? -1 : static_cast<int>(std::min<size_t>(psk_.size(), sizeof(key_)));
  if (key_length_ < 1) {
    RUX_LOGE(kCoapServerTag, "CoapServer set PSK failed!");
    return -1;
  }
  memcpy(key_, psk_.data(), static_cast<size_t>(key_length_));
  RUX_LOGI(kCoapServerTag, "DTLS pre-shared key set (%d bytes)", key_length_);
  // Must be set before get_server_context, which reads it to install the key and pick the
  // protocol.
  key_defined_ = true;
  coap_dtls_set_log_level(LOG_INFO);
  context_ = get_server_context("0.0.0.0", dtls_port);
  if (!context_) {
    RUX_LOGE(kCoapServerTag, "get_server_context() failed");
    running_ = false;
    return -1;
  }
  coap_resource_t* resource = coap_resource_init(coap_make_str_const(kServerResource), 0);
  // OnDtlsGet is static and finds its server through this pointer, so the server object must
  // outlive the context.
  coap_set_app_data(context_, this);
  coap_register_handler(resource, COAP_REQUEST_GET, &CoapServer::OnDtlsGet);
  coap_add_resource(context_, resource);
  running_ = true;
  return 0;
}

// Needs a server_init that returned 0: the thread picks its loop by context_ and otherwise polls
// sock_ and wake_fd_.
void CoapServer::server_start() {
  thread_ = std::thread(&CoapServer::server_thread_main, this);
}

void CoapServer::server_quit() {
  // Nothing was opened, or an earlier quit has closed it all: this makes the destructor's call
  // after an explicit quit harmless.
  if (!running_ && !thread_.joinable() && !context_ && sock_ < 0) return;
  RUX_LOGI(kCoapServerTag, "CoapServer::server_quit()");
  // Set before the eventfd is written, so that the woken loop finds it.
  quit_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  // The thread uses the context and both descriptors, so they are released only after the join.
  // With libcoap this can wait out its one-second turn. The callback must not call server_quit, as
  // the thread would then join itself.
  if (thread_.joinable()) thread_.join();
  if (context_) {
    coap_free_context(context_);
    context_ = nullptr;
  }
  if (sock_ >= 0) close(sock_);
  if (wake_fd_ >= 0) close(wake_fd_);
  sock_ = wake_fd_ = -1;
  running_ = false;
}

void CoapServer::server_thread_main() {
  base::threading::SetThreadName(-1, "RMI Coap Server Thread");
  if (context_) {
    // libcoap has no public way to wake its wait, so the DTLS loop looks at quit every second.
    while (!quit_) coap_io_process(context_, 1000);
    return;
  }
  uint8_t buf[kServerMtu + 1];
  while (!quit_) {
    struct pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Idle uploads time out only while records exist; an idle server sleeps.
    int timeout = slice_processor_->size() > 0 ? 1000 : -1;
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      RUX_LOGE(kCoapServerTag, "poll: %s", strerror(errno));
      break;
    }
    // Runs on every turn, so old uploads also go while datagrams keep the poll from timing out,
    // and before the next datagram is handled.
    slice_processor_->Expire(NowMs());
    // Time-outs, interrupted polls and a bare wake-up go back to the loop condition, which looks
    // at quit_. The eventfd is never read, as it is written only to quit.
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    // One datagram per wake-up: the next poll finds the next one or sleeps, so a lone request costs
    // no empty read, and the wake-up is looked at between any two datagrams.
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof(peer);
    // MSG_TRUNC returns the datagram's full length even when the buffer holds less: one of 2000
    // bytes gives 2000 and is dropped below instead of being decoded cut short.
    ssize_t got = recvfrom(sock_, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer),
                           &peer_len);
    if (got < 0) continue;
    if (static_cast<size_t>(got) > static_cast<size_t>(kServerMtu)) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      RUX_LOGW(kCoapServerTag, "datagram of %zd bytes from %s:%d above the MTU, dropped", got, text,
               ntohs(peer.sin_port));
      continue;
    }
    HandleDatagram(buf, static_cast<size_t>(got), peer);
  }
}

void CoapServer::HandleDatagram(const uint8_t* data, size_t size, const struct sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
  int peer_port = ntohs(peer.sin_port);
  coap::Message request;
  coap::DecodeError error = coap::Decode(data, size, &request);
  if (error != coap::DecodeError::kNone) {
    RUX_LOGW(kCoapServerTag, "malformed datagram from %s:%d (%zu bytes): %s, dropped", address, peer_port, size,
             coap::DecodeErrorText(error));
    return;
  }
  int64_t now = NowMs();
  if (request.type == coap::kCon) {
    // A confirmable request is known by address, port and message id. A repeat gets the stored
    // bytes, so its blocks are not combined twice and the callback does not run twice. The same
    // walk drops the answers that have grown too old.
    for (auto it = answered_.begin(); it != answered_.end();) {
      if (now - it->at_ms > kAnsweredMs) {
        it = answered_.erase(it);
        continue;
      }
      if (it->address == peer.sin_addr.s_addr && it->port == peer.sin_port && it->mid == request.id) {
        RUX_LOGI(kCoapServerTag, "repeated request 0x%x from %s:%d answered again", request.id, address, peer_port);
        sendto(sock_, it->bytes.data(), it->bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer),
               sizeof(peer));
        return;
      }
      ++it;
    }
  }
  coap::Message response;
  if (!HandleRequest(request, address, peer_port, &response)) return;
  std::string bytes = coap::Encode(response);
  if (sendto(sock_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer),
             sizeof(peer)) < 0)
    RUX_LOGW(kCoapServerTag, "answer to %s:%d not sent: %s", address, peer_port, strerror(errno));
  // Kept even when sendto failed, so the client's retransmission fetches the answer. Entries are
  // appended in time order, which makes the front one the oldest.
  if (request.type == coap::kCon) {
    if (answered_.size() >= kAnsweredMax) answered_.pop_front();
    answered_.push_back({peer.sin_addr.s_addr, peer.sin_port, request.id, now, std::move(bytes)});
  }
}

// Returns whether *response is to be sent. The checks run from message type to code, options, path
// and method, and the first that fails sets the answer; only a request passing them all reaches
// the slice processor.
bool CoapServer::HandleRequest(const coap::Message& request, const std::string& peer_address, int peer_port,
                               coap::Message* response) {
  if (request.type == coap::kAck || request.type == coap::kRst) return false;
  response->token = request.token;
  // The answer to a confirmable request travels in its acknowledgement and must repeat its id; any
  // other answer is a message of its own with a fresh id.
  if (request.type == coap::kCon) {
    response->type = coap::kAck;
    response->id = request.id;
  } else {
    response->type = coap::kNon;
    response->id = next_mid_++;
  }
  // Request codes are 1 to 31; 69, for example, is the response 2.05.
  if (request.code == coap::kEmpty || request.code >= 32) {
    // A ping, or a response where a request belongs: a reset for a confirmable one.
    if (request.type != coap::kCon) return false;
    response->type = coap::kRst;
    response->code = coap::kEmpty;
    // An empty message may not carry a token, and Decode on the other side would refuse it.
    response->token.clear();
    return true;
  }
  std::string path;
  // Path segments are joined with "/". The loop covers all options before the path is compared, so
  // an unknown critical option gives 4.02 even on a wrong path.
  for (const auto& o : request.options) {
    if (o.number == coap::kUriPath) path += (path.empty() ? "" : "/") + o.value;
    if ((o.number & 1) && !KnownCritical(o.number)) {
      RUX_LOGW(kCoapServerTag, "request from %s:%d with unknown critical option %u", peer_address.c_str(), peer_port,
               o.number);
      response->code = coap::StatusToCode(402);
      return true;
    }
  }
  if (path != kServerResource) {
    response->code = coap::StatusToCode(404);
    return true;
  }
  if (request.code != coap::kGet) {
    response->code = coap::StatusToCode(405);
    return true;
  }
  std::shared_ptr<RequestMessage> record;
  response->code = coap::StatusToCode(204);
  if (slice_processor_->CombinePackage(request, response, kServerResource, peer_address, peer_port, &record, NowMs()) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    // Still true: the client waits for the answer to this block before it goes on, and response
    // holds it.
    RUX_LOGD(kCoapServerTag, "result != COMBINNATION_COMPLETE_PACKAGE, need to return early");
    return true;
  }
  RUX_LOGD(kCoapServerTag, "full data size : %zu", record->data.size());
  std::vector<uint8_t> answer;
  int status;
  // The callback runs on the server thread, so other requests wait until it returns. Empty data
  // never reaches it and is answered 4.01, as is a request when no callback is set.
  if (!record->data.empty() && callback_) {
    int result = callback_(reinterpret_cast<const uint8_t*>(record->data.data()), record->data.size(), &answer);
    if (result == 0) {
      status = 200;
      RUX_LOGD(kCoapServerTag, "call back ok, coap set resp code:200");
    } else if (result == kUndecodable) {
      status = 400;
      answer.clear();
      RUX_LOGW(kCoapServerTag, "request from %s:%d does not decode, answered 4.00", peer_address.c_str(), peer_port);
    } else {
      status = 404;
      RUX_LOGD(kCoapServerTag, "call back error, coap set resp code:404");
    }
  } else {
    status = 401;
    RUX_LOGD(kCoapServerTag, "request data is null or upper callback is null, coap set resp code:401");
  }
  slice_processor_->RespondAndRemove(request, response, status, record->key,
                                     std::string(answer.begin(), answer.end()));
  return true;
}

// Rebuilds the request as a coap::Message so that HandleRequest serves both transports. Of the
// result only code, options and payload go into libcoap's response; type, id and token are left to
// libcoap. The answered_ list is not used on this way.
void CoapServer::OnDtlsGet(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                           const coap_string_t*, coap_pdu_t* response) {
  (void)resource;
  auto* server = static_cast<CoapServer*>(coap_get_app_data(coap_session_get_context(session)));
  if (!server) {
    RUX_LOGE(kCoapServerTag, "server is null");
    return;
  }
  coap::Message in;
  in.type = static_cast<uint8_t>(coap_pdu_get_type(request));
  in.code = static_cast<uint8_t>(coap_pdu_get_code(request));
  in.id = static_cast<uint16_t>(coap_pdu_get_mid(request));
  coap_bin_const_t token = coap_pdu_get_token(request);
  in.token.assign(reinterpret_cast<const char*>(token.s), token.length);
  coap_opt_iterator_t it;
  coap_option_iterator_init(request, &it, COAP_OPT_ALL);
  while (coap_opt_t* opt = coap_option_next(&it))
    in.AddOption(it.number, std::string(reinterpret_cast<const char*>(coap_opt_value(opt)), coap_opt_length(opt)));
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data(request, &length, &data) && length) in.payload.assign(reinterpret_cast<const char*>(data), length);
  const coap_address_t* remote = coap_session_get_addr_remote(session);
  // Stays empty for a peer that is not IPv4, and is passed on like that.
  char address[INET6_ADDRSTRLEN] = "";
  if (remote->addr.sa.sa_family == AF_INET)
    inet_ntop(AF_INET, &remote->addr.sin.sin_addr, address, sizeof(address));
  coap::Message out;
  if (!server->HandleRequest(in, address, coap_address_get_port(remote), &out)) return;
  coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(out.code));
  std::vector<const coap::Option*> sorted;
  for (const auto& o : out.options) sorted.push_back(&o);
  // libcoap encodes each option as the difference from the one before, so they are added in
  // ascending order, equal numbers in the order they were put in, and the payload only after the
  // last of them.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->number < b->number; });
  for (const auto* o : sorted)
    coap_add_option(response, o->number, o->value.size(), reinterpret_cast<const uint8_t*>(o->value.data()));
  if (!out.payload.empty())
    coap_add_data(response, out.payload.size(), reinterpret_cast<const uint8_t*>(out.payload.data()));
}

}  // namespace rux
