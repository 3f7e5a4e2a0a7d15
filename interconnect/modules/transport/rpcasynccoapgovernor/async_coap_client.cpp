#include "transport/rpcasynccoapgovernor/async_coap_client.h"

#include <netdb.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "base/log/repeated_line.h"
#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"
#include "transport/rpcasynccoapgovernor/peer_rules.h"

namespace rux {
namespace rpcasynccoapgovernor {
namespace {

constexpr const char* kAsyncCoapClientTag = "AsyncCoapClient";
constexpr size_t kClientMtu = 1472;
constexpr int kDefaultCoapPort = 5683;

// Late answers come in runs while a link reorders: the first is said, the rest counted.
log::RepeatedLine& LateAnswers() {
  static auto* line = new log::RepeatedLine(60000, nullptr, [](uint64_t n) {
    RUX_LOGI(kAsyncCoapClientTag, "%llu more late answers dropped since the last line",
             static_cast<unsigned long long>(n));
  });
  return *line;
}

// Whether an answer is for the block of its request in flight. A datagram link delivers answers
// late and out of order: the 2.31 of block n after that of block n + 1 would send block n + 1
// again, and a late Block2 answer would join its block to the body twice. A check against only
// the message id of the last answer taken misses an older one; such an answer changes nothing.
bool AnswersBlockInFlight(const coap::Message& in, const AsyncsRequest& request) {
  coap::Block named;
  uint16_t late = coap::LateBlockOption(in, request.block1_mode ? &request.block : nullptr, request.block2_wanted,
                                        &named);
  if (late == 0) return true;
  uint64_t unsaid = 0;
  if (LateAnswers().Due(&unsaid)) {
    RUX_LOGI(kAsyncCoapClientTag,
             "request %s: late answer dropped: it answers %s block %u, %u is in flight (%llu more dropped before, "
             "unsaid)",
             request.token_text.c_str(), late == coap::kBlock2 ? "Block2" : "Block1", named.num,
             late == coap::kBlock2 ? request.block2_wanted.num : request.block.num,
             static_cast<unsigned long long>(unsaid));
  }
  return false;
}


}  // namespace

// ---- AsyncRequestPool

int AsyncRequestPool::AddRequest(const std::shared_ptr<AsyncsRequest>& request) {
  std::lock_guard<std::mutex> guard(lock_);
  if (active_.size() < kMaxActive) {
    active_[request->token_text] = request;
    return 0;
  }
  waiting_.push_back(request);
  RUX_LOGD(kAsyncCoapClientTag, "number(size = %zu) of entering the waiting queue", waiting_.size());
  if (waiting_.size() > kWarnWaiting)
    RUX_LOGW(kAsyncCoapClientTag, "wait request size = %zu, too many!!!", waiting_.size());
  return 1;
}

std::shared_ptr<AsyncsRequest> AsyncRequestPool::FindRequest(const std::string& token_text) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = active_.find(token_text);
  return it == active_.end() ? nullptr : it->second;
}

std::shared_ptr<AsyncsRequest> AsyncRequestPool::AutoNext(const std::string& token_text) {
  std::lock_guard<std::mutex> guard(lock_);
  active_.erase(token_text);
  if (waiting_.empty() || active_.size() >= kMaxActive) return nullptr;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  active_[next->token_text] = next;
  return next;
}

bool AsyncRequestPool::IsBusy() {
  std::lock_guard<std::mutex> guard(lock_);
  return active_.size() > 1;
}

std::vector<std::shared_ptr<AsyncsRequest>> AsyncRequestPool::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  RUX_LOGD(kAsyncCoapClientTag, "%s, befor clear, message size = %zu", "Clear", active_.size());
  std::vector<std::shared_ptr<AsyncsRequest>> dropped;
  dropped.reserve(active_.size() + waiting_.size());
  for (auto& entry : active_) dropped.push_back(std::move(entry.second));
  for (auto& request : waiting_) dropped.push_back(std::move(request));
  active_.clear();
  waiting_.clear();
  return dropped;
}

std::vector<std::shared_ptr<AsyncsRequest>> AsyncRequestPool::Active() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::shared_ptr<AsyncsRequest>> out;
  for (auto& entry : active_) out.push_back(entry.second);
  return out;
}

size_t AsyncRequestPool::active_size() {
  std::lock_guard<std::mutex> guard(lock_);
  return active_.size();
}

size_t AsyncRequestPool::waiting_size() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_.size();
}

// ---- AsyncCoapClient: set-up and tear-down

AsyncCoapClient::AsyncCoapClient(std::shared_ptr<CoapEndpoint> endpoint, CompletionRunner runner, int token_seed)
    : endpoint_(std::move(endpoint)), runner_(std::move(runner)) {
  RUX_LOGI(kAsyncCoapClientTag, "%s, endpoint name = %s", "AsyncCoapClient", PeerTag(endpoint_->name).c_str());
  seed_ = token_seed >= 0 && token_seed < 255 ? static_cast<uint32_t>(token_seed) : DrawTokenSeed();
  token_counter_ = static_cast<uint64_t>(seed_) << 24;
  RUX_LOGI(kAsyncCoapClientTag, "%s, token seed = %x", "AsyncCoapClient", seed_);
}

AsyncCoapClient::~AsyncCoapClient() {
  Destory();
}

int AsyncCoapClient::EnableDtls(bool enable, const std::string& identity, const std::string& key) {
  dtls_ = enable;
  psk_identity_ = identity;
  psk_key_ = key;
  RUX_LOGI(kAsyncCoapClientTag, "%s, identity = %s", "EnableDtls", PeerTag(identity).c_str());
  return 1;
}

void AsyncCoapClient::Init() {
  RUX_LOGI(kAsyncCoapClientTag, "async coap client init");
  CoapStartupOnce();
  context_ = coap_new_context(nullptr);
  wake_fd_ = context_ ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (!context_ || wake_fd_ < 0) {
    RUX_LOGE(kAsyncCoapClientTag, "CoapClient::Init cannot create context");
    return;
  }
  coap_set_app_data(context_, this);
  coap_register_event_handler(context_, &AsyncCoapClient::OnEventMessage);
  coap_register_response_handler(context_, &AsyncCoapClient::requestHandle);
  coap_register_nack_handler(context_, &AsyncCoapClient::OnNakMessage);
  coap_register_option(context_, COAP_OPTION_BLOCK2);
  {
    std::lock_guard<std::mutex> guard(client_lock_);
    // The I/O thread is not running yet: this is the one libcoap call off it.
    session_ = CreateSession();
    if (!session_) {
      RUX_LOGE(kAsyncCoapClientTag, "CreateSession failed!");
      return;
    }
    dead_ = false;
  }
  StartThread();
}

coap_session_t* AsyncCoapClient::CreateSession() {
  // Addresses only, never a name: a lookup would wait on the network.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  const char* host = endpoint_->ip.empty() ? "127.0.0.1" : endpoint_->ip.c_str();
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
    RUX_LOGE(kAsyncCoapClientTag, "ResolveAddress failed to resolve address");
    return nullptr;
  }
  coap_address_t dst;
  coap_address_init(&dst);
  bool found = false;
  for (struct addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(dst.addr)) continue;
    dst.size = ai->ai_addrlen;
    memcpy(&dst.addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(res);
  if (!found || endpoint_->port <= 0 || endpoint_->port > 65535) {
    RUX_LOGE(kAsyncCoapClientTag, "ResolveAddress failed to resolve address");
    return nullptr;
  }
  coap_address_set_port(&dst, static_cast<uint16_t>(endpoint_->port));
  coap_session_t* session;
  if (dtls_) {
    coap_dtls_cpsk_t setup;
    memset(&setup, 0, sizeof(setup));
    setup.version = COAP_DTLS_CPSK_SETUP_VERSION;
    setup.psk_info.identity.s = reinterpret_cast<const uint8_t*>(psk_identity_.data());
    setup.psk_info.identity.length = psk_identity_.size();
    setup.psk_info.key.s = reinterpret_cast<const uint8_t*>(psk_key_.data());
    setup.psk_info.key.length = psk_key_.size();
    session = coap_new_client_session_psk2(context_, nullptr, &dst, COAP_PROTO_DTLS, &setup);
  } else {
    session = coap_new_client_session(context_, nullptr, &dst, COAP_PROTO_UDP);
  }
  if (!session) {
    RUX_LOGW(kAsyncCoapClientTag, "%s, session is null", "CreateSession");
    return nullptr;
  }
  // A confirmable message goes out at t and t + 1.2 s and is given up at t + 3.6 s.
  coap_session_set_mtu(session, kClientMtu);
  coap_session_set_ack_timeout(session, coap_fixed_point_t{1, 200});
  coap_session_set_ack_random_factor(session, coap_fixed_point_t{1, 0});
  coap_fixed_point_t ack = coap_session_get_ack_timeout(session);
  RUX_LOGI(kAsyncCoapClientTag, "session ack timeout integer_part = %d, fractional_part = %d ", ack.integer_part,
           ack.fractional_part);
  coap_session_set_max_retransmit(session, 1);
  coap_session_set_nstart(session, 1);
  return session;
}

void AsyncCoapClient::ReleaseSession() {
  coap_session_t* session = session_;
  session_ = nullptr;
  if (session) coap_session_release(session);
}

void AsyncCoapClient::StartThread() {
  mMainThread = std::thread(&AsyncCoapClient::ClientLoop, this);
}

void AsyncCoapClient::ClientLoop() {
  while (!quit_) {
    CoapTurn(context_, wake_fd_, WaitLeftMs());
    if (quit_) break;
    RunTasks();
    CheckSession();
  }
  RUX_LOGI(kAsyncCoapClientTag, "coap client end");
}

void AsyncCoapClient::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(task_lock_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void AsyncCoapClient::RunTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> guard(task_lock_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void AsyncCoapClient::Destory() {
  {
    std::lock_guard<std::mutex> guard(client_lock_);
    if (quit_ && !mMainThread.joinable() && !context_) return;
    RUX_LOGI(kAsyncCoapClientTag, "Destory");
    dead_ = true;
    quit_ = true;
  }
  if (mMainThread.joinable()) {
    RUX_LOGD(kAsyncCoapClientTag, "mMainThread join begin");
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    mMainThread.join();
    RUX_LOGD(kAsyncCoapClientTag, "mMainThread join end");
  }
  {
    std::lock_guard<std::mutex> guard(task_lock_);
    tasks_.clear();
  }
  // The I/O thread has ended: nothing else touches the requests now.
  for (auto& request : pool_.Clear()) Complete(request, 0);
  session_waiters_.clear();
  ReleaseSession();
  if (context_) coap_free_context(context_);
  context_ = nullptr;
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void AsyncCoapClient::Clear() {
  bool running;
  {
    std::lock_guard<std::mutex> guard(client_lock_);
    running = !dead_;
  }
  if (!running) {
    for (auto& request : pool_.Clear()) Complete(request, 0);
    return;
  }
  Post([this] {
    for (auto& request : pool_.Clear()) Complete(request, 0);
    session_waiters_.clear();
  });
}

// ---- Requests

void AsyncCoapClient::NextToken(AsyncsRequest* request) {
  ++token_counter_;
  uint32_t low = static_cast<uint32_t>(token_counter_);
  for (int i = 0; i < 4; ++i) request->token[i] = static_cast<uint8_t>(low >> (24 - 8 * i));
  request->token_text = ToHexString(request->token, sizeof(request->token));
}

int AsyncCoapClient::AsyncRequest(const std::string& path, uint32_t user_value, const uint8_t* data,
                                  uint32_t length, CompletionCallback completion, int) {
  std::lock_guard<std::mutex> guard(client_lock_);
  if (dead_) {
    RUX_LOGE(kAsyncCoapClientTag, "session is nullptr");
    return -1;
  }
  auto request = std::make_shared<AsyncsRequest>();
  request->userValue = user_value;
  if (length) request->body.assign(reinterpret_cast<const char*>(data), length);
  request->completion = std::move(completion);
  NextToken(request.get());
  if (!options_ || path != options_path_) {
    // Uri-Port unless it is CoAP's default, one Uri-Path per segment of the path.
    auto options = std::make_shared<std::vector<coap::Option>>();
    if (endpoint_->port != kDefaultCoapPort)
      options->push_back({coap::kUriPort, EncodeUint(static_cast<uint32_t>(endpoint_->port))});
    for (size_t pos = 0; pos < path.size();) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      if (end > pos) options->push_back({coap::kUriPath, path.substr(pos, end - pos)});
      pos = end + 1;
    }
    options_ = std::move(options);
    options_path_ = path;
  }
  request->options = options_;
  if (pool_.AddRequest(request) == 1) return 0;
  DoRequest(request);
  return 0;
}

void AsyncCoapClient::DoRequest(const std::shared_ptr<AsyncsRequest>& request) {
  Post([this, request] { SendNow(request); });
}

coap_pdu_t* AsyncCoapClient::CoapNewRequest(const AsyncsRequest& request, bool with_body, const coap::Option* extra) {
  coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, static_cast<coap_pdu_code_t>(request.method), session_);
  if (!pdu) {
    RUX_LOGE(kAsyncCoapClientTag, "CoapNewRequest failed to coap_new_pdu");
    return nullptr;
  }
  if (!coap_add_token(pdu, sizeof(request.token), request.token)) {
    RUX_LOGE(kAsyncCoapClientTag, "[coap]cannot add token to request");
    coap_delete_pdu(pdu);
    return nullptr;
  }
  std::vector<coap::Option> options;
  if (request.options) options = *request.options;
  size_t offset = 0, length = request.body.size();
  if (with_body && request.block1_mode) {
    options.push_back({coap::kBlock1, EncodeUint(request.block.value())});
    options.push_back({coap::kSize1, EncodeUint(static_cast<uint32_t>(request.body.size()))});
    offset = std::min(request.block.offset(), request.body.size());
    length = std::min(request.block.size(), request.body.size() - offset);
  }
  if (extra) options.push_back(*extra);
  std::stable_sort(options.begin(), options.end(), [](const coap::Option& a, const coap::Option& b) {
    return a.number < b.number;
  });
  for (const auto& o : options) {
    if (!coap_add_option(pdu, o.number, o.value.size(), reinterpret_cast<const uint8_t*>(o.value.data()))) {
      RUX_LOGE(kAsyncCoapClientTag, "CoapNewRequest failed to coap_add_optlist_pdu");
      coap_delete_pdu(pdu);
      return nullptr;
    }
  }
  if (with_body && length &&
      !coap_add_data(pdu, length, reinterpret_cast<const uint8_t*>(request.body.data()) + offset)) {
    RUX_LOGE(kAsyncCoapClientTag, "CoapNewRequest failed to add the body");
    coap_delete_pdu(pdu);
    return nullptr;
  }
  return pdu;
}

void AsyncCoapClient::SendNow(const std::shared_ptr<AsyncsRequest>& request) {
  if (request->finished) return;
  if (!session_) {
    session_ = CreateSession();
    session_reopened_ = false;
    if (!session_) {
      RUX_LOGE(kAsyncCoapClientTag, "do coap send failed!");
      Complete(request, 400);
      return;
    }
  }
  if (coap_session_get_state(session_) != COAP_SESSION_STATE_ESTABLISHED) {
    request->session_wait_since = NowMs();
    session_waiters_.push_back(request);
    return;
  }
  if (request->body.size() > kMaxSinglePdu && !request->block1_mode) {
    RUX_LOGI(kAsyncCoapClientTag, "%zu > %zu(max size), cut it into block", request->body.size(), kMaxSinglePdu);
    request->block1_mode = true;
    request->block = coap::Block{0, coap::kBlockSize < request->body.size(), coap::kSzx1024};
  }
  coap_pdu_t* pdu = CoapNewRequest(*request, true, nullptr);
  if (!pdu) {
    Complete(request, 400);
    return;
  }
  RUX_LOGD(kAsyncCoapClientTag, "%s, message token = %s, message id = 0x%x", "DoCoapSend", request->token_text.c_str(),
           coap_pdu_get_mid(pdu));
  if (coap_send(session_, pdu) == COAP_INVALID_MID) {
    RUX_LOGW(kAsyncCoapClientTag, "msg id is invalid");
    Complete(request, 400);
    return;
  }
  request->sent = true;
  request->last_activity = NowMs();
}

int AsyncCoapClient::WaitLeftMs() {
  int64_t now = NowMs();
  int64_t left = INT32_MAX;
  for (const auto& waiter : session_waiters_) {
    int64_t waited = now - waiter->session_wait_since;
    if (!session_reopened_) left = std::min(left, kSessionWaitMs - waited);
    left = std::min(left, kGiveUpMs - waited);
  }
  for (const auto& request : pool_.Active())
    if (request->sent && !request->finished) left = std::min(left, kAnswerWaitMs - (now - request->last_activity));
  return left == INT32_MAX ? -1 : static_cast<int>(std::max<int64_t>(left, 0));
}

void AsyncCoapClient::ExpireQuietRequests(int64_t now) {
  for (auto& request : pool_.Active()) {
    if (!request->sent || request->finished || now - request->last_activity < kAnswerWaitMs) continue;
    RUX_LOGW(kAsyncCoapClientTag, "request %s: no answer %d ms after its last exchange, given up",
             request->token_text.c_str(), kAnswerWaitMs);
    Complete(request, 0);
  }
}

void AsyncCoapClient::CheckSession() {
  if (session_failed_) {
    session_failed_ = false;
    RUX_LOGW(kAsyncCoapClientTag, "session to %s:%d failed", endpoint_->ip.c_str(), endpoint_->port);
    ReleaseSession();
    // Whatever went out on the session or waited for it ends here (libcoap may have said so first).
    for (auto& request : pool_.Active())
      if (request->sent) Complete(request, 0);
    for (auto& waiter : session_waiters_) Complete(waiter, 0);
    session_waiters_.clear();
    session_reopened_ = false;
    return;
  }
  if (session_suspect_) {
    session_suspect_ = false;
    RUX_LOGW(kAsyncCoapClientTag, "no answer on the DTLS session to %s:%d: a new session for what follows",
             endpoint_->ip.c_str(), endpoint_->port);
    std::vector<std::shared_ptr<AsyncsRequest>> resend;
    for (auto& request : pool_.Active())
      if (request->sent && !request->finished) resend.push_back(request);
    ReleaseSession();
    // What libcoap still held for the old session goes out again, from its first block.
    for (auto& request : resend) {
      if (request->finished) continue;
      request->ResetExchange();
      SendNow(request);
    }
  }
  ExpireQuietRequests(NowMs());
  if (session_waiters_.empty()) return;
  if (session_ && coap_session_get_state(session_) == COAP_SESSION_STATE_ESTABLISHED) {
    auto waiters = std::move(session_waiters_);
    session_waiters_.clear();
    session_reopened_ = false;
    for (auto& waiter : waiters) SendNow(waiter);
    return;
  }
  int64_t now = NowMs();
  int64_t oldest = now;
  for (const auto& waiter : session_waiters_) oldest = std::min(oldest, waiter->session_wait_since);
  if (!session_reopened_ && now - oldest >= kSessionWaitMs) {
    // libcoap3 cannot drop a session's DTLS state: a new session shakes hands anew.
    RUX_LOGE(kAsyncCoapClientTag, "condition is false, session state = %d",
             session_ ? static_cast<int>(coap_session_get_state(session_)) : 0);
    ReleaseSession();
    session_ = CreateSession();
    session_reopened_ = true;
  }
  auto gone = std::remove_if(session_waiters_.begin(), session_waiters_.end(), [&](const auto& waiter) {
    if (now - waiter->session_wait_since < kGiveUpMs) return false;
    RUX_LOGI(kAsyncCoapClientTag, "request %s gave up waiting for the session", waiter->token_text.c_str());
    Complete(waiter, 0);
    return true;
  });
  session_waiters_.erase(gone, session_waiters_.end());
  if (session_waiters_.empty()) session_reopened_ = false;
}

// ---- Completion

void AsyncCoapClient::Complete(const std::shared_ptr<AsyncsRequest>& request, int code_override) {
  if (request->finished.exchange(true)) return;
  if (code_override >= 0) {
    request->code = static_cast<uint32_t>(code_override);
    if (code_override == 0) request->response.clear();
  }
  std::weak_ptr<AsyncCoapClient> weak = weak_from_this();
  auto run = [weak, request] {
    auto self = weak.lock();
    if (self) {
      RUX_LOGD(kAsyncCoapClientTag,
               "OnRequestComplete, message token = %s, message id = 0x%x, type = %d,received response code = %d, "
               "response size = %zu",
               request->token_text.c_str(), request->response_mid, request->response_type, request->code,
               request->response.size());
    }
    if (request->completion) request->completion(request->code, request->userValue, request->response);
    request->completion = nullptr;
    if (self) self->AutoNextRequest(request->token_text);
  };
  if (runner_)
    runner_(std::move(run));
  else
    run();
}

void AsyncCoapClient::AutoNextRequest(const std::string& token_text) {
  auto next = pool_.AutoNext(token_text);
  // A stopping client sends nothing more: Destory clears the pool after its join, this request
  // included (it came from the waiting queue, which that clearing empties).
  if (!next || quit_) return;
  DoRequest(next);
}

// ---- libcoap callbacks (I/O thread)

coap_response_t AsyncCoapClient::requestHandle(coap_session_t* session, const coap_pdu_t* sent,
                                               const coap_pdu_t* received, const coap_mid_t) {
  if (!received) {
    RUX_LOGW(kAsyncCoapClientTag, "requestHandle received parameter is null");
    return COAP_RESPONSE_OK;
  }
  coap_pdu_type_t type = coap_pdu_get_type(received);
  if (type == COAP_MESSAGE_RST) {
    RUX_LOGI(kAsyncCoapClientTag, "requestHandle got RST");
    return COAP_RESPONSE_OK;
  }
  auto* client = static_cast<AsyncCoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  if (!client) {
    RUX_LOGW(kAsyncCoapClientTag, "reqConText  self is null");
    return COAP_RESPONSE_OK;
  }
  coap::Message in = FromPdu(received);
  std::string token_text = ToHexString(in.token);
  auto request = client->pool_.FindRequest(token_text);
  if (!request || request->finished) {
    RUX_LOGI(kAsyncCoapClientTag, "not found request context by %s", token_text.c_str());
    // An unsolicited message: libcoap answers it with a reset.
    if (!sent && (type == COAP_MESSAGE_CON || type == COAP_MESSAGE_NON)) return COAP_RESPONSE_FAIL;
    return COAP_RESPONSE_OK;
  }
  if (!AnswersBlockInFlight(in, *request)) return COAP_RESPONSE_OK;
  request->last_activity = NowMs();
  request->raw_code = in.code;
  request->code = static_cast<uint32_t>(coap::CodeToStatus(in.code));
  request->response_type = in.type;
  request->response_mid = in.id;
  client->MessageHandler(session, in, request);
  if (request->done && !request->block_transfer) client->Complete(request, -1);
  return COAP_RESPONSE_OK;
}

int AsyncCoapClient::MessageHandler(coap_session_t* session, const coap::Message& in,
                                    const std::shared_ptr<AsyncsRequest>& request) {
  int klass = in.code >> 5;
  if (klass == 2) {
    coap::Block block2;
    if (in.GetBlock(coap::kBlock2, &block2)) {
      request->response += in.payload;
      if (block2.more) {
        RUX_LOGD(kAsyncCoapClientTag, "found the M bit, block size is %u, block nr. %u\n", block2.szx, block2.num);
        coap::Option next{coap::kBlock2, EncodeUint(coap::Block{block2.num + 1, false, block2.szx}.value())};
        coap_pdu_t* pdu = CoapNewRequest(*request, false, &next);
        if (pdu) {
          RUX_LOGD(kAsyncCoapClientTag, "query block %u\n", block2.num + 1);
          coap_mid_t mid = coap_send(session, pdu);
          if (mid == COAP_INVALID_MID) {
            RUX_LOGE(kAsyncCoapClientTag, "message_handler: error sending new request\n");
            request->code = 400;
            request->block_transfer = false;
            request->done = true;
            return 1;
          }
          request->block2_wanted = coap::Block{block2.num + 1, false, block2.szx};
          request->block_transfer = true;
          return 1;
        }
      }
      RUX_LOGI(kAsyncCoapClientTag, "failure of some sort");
      request->block_transfer = false;
      request->done = true;
      return 1;
    }
    coap::Block block1;
    if (request->block1_mode && in.GetBlock(coap::kBlock1, &block1)) {
      RUX_LOGD(kAsyncCoapClientTag, "send block1, block size = %u, block num = %u\n", block1.szx, block1.num);
      uint32_t acked = block1.num;
      if (block1.szx != request->block.szx) {
        size_t bytes_sent = (static_cast<size_t>(request->block.num) + 1) << (request->block.szx + 4);
        size_t server_size = block1.size();
        if (bytes_sent % server_size == 0) {
          request->block.num = static_cast<uint32_t>(bytes_sent / server_size) - 1;
          request->block.szx = block1.szx;
          acked = request->block.num;
          RUX_LOGD(kAsyncCoapClientTag, "new Block1 size is %zu, block number %u completed\n", server_size, acked);
        } else {
          RUX_LOGD(kAsyncCoapClientTag,
                   "ignoring request to increase Block1 size, next block is not aligned on requested block size "
                   "boundary. (%u x %zu mod %zu = %zu != 0)\n",
                   request->block.num + 1, request->block.size(), server_size, bytes_sent % server_size);
        }
      }
      if (((static_cast<size_t>(request->block.num) + 1) << (request->block.szx + 4)) < request->body.size()) {
        request->block.num = acked + 1;
        request->block.more =
            ((static_cast<size_t>(acked) + 2) << (request->block.szx + 4)) < request->body.size();
        coap_pdu_t* pdu = CoapNewRequest(*request, true, nullptr);
        if (!pdu) {
          request->done = true;
          return 1;
        }
        if (coap_send(session, pdu) == COAP_INVALID_MID) {
          RUX_LOGE(kAsyncCoapClientTag, "message_handler: error sending new request\n");
          request->code = 400;
          request->done = true;
        }
        return 1;
      }
      request->response += in.payload;
      request->done = true;
      return 1;
    }
    request->response = in.payload;
    request->done = true;
    return 1;
  }
  if (klass >= 4) {
    RUX_LOGE(kAsyncCoapClientTag, "%d.%02d", klass, in.code & 0x1f);
    if (!in.payload.empty())
      RUX_LOGE(kAsyncCoapClientTag, "received error respose data : %zu bytes", in.payload.size());
  }
  request->done = true;
  return 1;
}

void AsyncCoapClient::OnNakMessage(coap_session_t* session, const coap_pdu_t* sent, const coap_nack_reason_t reason,
                                   const coap_mid_t mid) {
  auto* client = static_cast<AsyncCoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  if (!client) {
    RUX_LOGW(kAsyncCoapClientTag, "reqConText  self is null");
    return;
  }
  if (!sent) return;
  coap_bin_const_t token = coap_pdu_get_token(sent);
  std::string token_text = ToHexString(token.s, token.length);
  RUX_LOGI(kAsyncCoapClientTag, "%s, reason = %d, message token = %s, message id = 0x%x, request timeout!!!",
           "OnNakMessage", reason, token_text.c_str(), mid);
  auto request = client->pool_.FindRequest(token_text);
  if (!request || request->finished) {
    RUX_LOGI(kAsyncCoapClientTag, "not found request context by %s", token_text.c_str());
    return;
  }
  // No complete answer came: a response to an earlier block does not count.
  client->Complete(request, 0);
  if (reason == COAP_NACK_TOO_MANY_RETRIES && client->dtls_ && session == client->session_)
    client->session_suspect_ = true;
}

int AsyncCoapClient::OnEventMessage(coap_session_t* session, const coap_event_t event) {
  auto* client = static_cast<AsyncCoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  RUX_LOGI(kAsyncCoapClientTag, "%s, event = 0x%x, session->state = %d", "OnEventMessage", event,
           static_cast<int>(coap_session_get_state(session)));
  if (!client) {
    RUX_LOGW(kAsyncCoapClientTag, "coap client is null");
    return -1;
  }
  if (session == client->session_ && (event == COAP_EVENT_DTLS_CLOSED || event == COAP_EVENT_DTLS_ERROR))
    client->session_failed_ = true;
  return 0;
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
