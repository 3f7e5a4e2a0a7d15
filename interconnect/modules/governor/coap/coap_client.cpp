/*
 * Carries a CoAP request from the calling thread to the peer and its answer back. SyncRequest
 * posts RunTask to the task thread and blocks on a promise; there DoCoapSend builds and sends the
 * first message, and RunRequest pumps libcoap until the request's record is finished or its wait
 * runs out. The static handlers find that record through the context's app data, match it by
 * token, and HandleRequestMessage either stores the answer or sends the next block. The record's
 * flags and wait time are the shared state between handlers and pump, used without a lock because
 * both run on the task thread.
 */
#include "governor/coap/coap_client.h"

#include <coap3/coap.h>
#include <netdb.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <future>

#include "base/log/repeated_line.h"
#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"

namespace rux {
namespace coapgov {
namespace {

constexpr const char* kCoapClientTag = "CoapGovernor";
// Leaves 448 bytes beside a full 1024-byte block for the CoAP header, the token and the options.
constexpr size_t kMtu = 1472;
constexpr int kDefaultPort = 5683;
// Upper bound of one libcoap pass, so RunRequest looks at its flags and its clock again after
// about this time even when nothing arrives.
constexpr int kMaxPassMs = 100;

using rpcasynccoapgovernor::DrawTokenSeed;
using rpcasynccoapgovernor::EncodeUint;
using rpcasynccoapgovernor::NowMs;


// Empty parts yield no option: "a//b" gives "a" and "b", and an empty text gives nothing. The loop
// runs while pos <= size and ends because pos becomes size + 1 after the last part.
void SplitInto(const std::string& text, char separator, uint16_t number, std::vector<coap::Option>* options) {
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) options->push_back({number, text.substr(pos, end - pos)});
    pos = end + 1;
  }
}

// The order is kept, which matters for repeated options: the Uri-Path segments of a follow-up
// block must name the same path as the first message.
std::vector<coap::Option> Keep(const std::vector<coap::Option>& options, std::initializer_list<uint16_t> numbers) {
  std::vector<coap::Option> out;
  for (const auto& o : options)
    if (std::find(numbers.begin(), numbers.end(), o.number) != numbers.end()) out.push_back(o);
  return out;
}

// Late answers come in runs while a link reorders: the first is said, the rest counted.
log::RepeatedLine& LateAnswers() {
  // Allocated once and not deleted, so no destructor runs on it at process exit.
  static auto* line = new log::RepeatedLine(60000, nullptr, [](uint64_t n) {
    RUX_LOGI(kCoapClientTag, "%llu more late answers dropped since the last line", static_cast<unsigned long long>(n));
  });
  return *line;
}

}  // namespace

// libcoap's handlers, with the client's private parts in reach.
struct ClientHandlers {
  static coap_response_t Response(coap_session_t* session, const coap_pdu_t* sent, const coap_pdu_t* received,
                                  coap_mid_t mid);
  static void Nack(coap_session_t* session, const coap_pdu_t* sent, coap_nack_reason_t reason, coap_mid_t mid);
  static int Event(coap_session_t* session, coap_event_t event);
};

CoapEndpoint::CoapEndpoint(int app, std::string address, std::string port_text)
    : ip(std::move(address)), port(std::move(port_text)), appId(app) {
  // Built from the members, not the parameters: both strings have been moved from by now.
  key = std::to_string(appId) + "-" + ip + "-" + port;
}

// ---- set-up and tear-down

CoapClient::CoapClient(std::shared_ptr<CoapEndpoint> endpoint, int token_seed) : endpoint_(std::move(endpoint)) {
  RUX_LOGI(kCoapClientTag, "%s, endpoint name = %s", "CoapClient", endpoint_->ip.c_str());
  // 255 counts as out of range, like the default -1, and draws a seed.
  seed_ = token_seed >= 0 && token_seed < 255 ? static_cast<uint32_t>(token_seed) : DrawTokenSeed();
  // The seed in the top byte of a signed 32-bit number, sign-extended; tokens use the low 32 bits.
  tokenCounter_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(seed_ << 24)));
  RUX_LOGI(kCoapClientTag, "%s, token seed = %d", "CoapClient", static_cast<int>(seed_));
  taskThread_.SetName("coapgov cli");
  taskThread_.Start();
  // libcoap is touched on the task thread only, from its first call on.
  std::promise<void> done;
  taskThread_.PostTask(
      [this, &done] {
        Init();
        done.set_value();
      },
      "");
  // The task holds a reference to the promise on this stack, so the constructor must not return
  // before it has run. Init's early return still reaches set_value, so a failed set-up does not
  // hang here.
  done.get_future().wait();
}

CoapClient::~CoapClient() { Destory(); }

// Failures are only logged. Without a context each request ends in kRequestBadUri; without a
// session RunTask tries MakeSession again.
void CoapClient::Init() {
  RUX_LOGI(kCoapClientTag, "Init");
  rpcasynccoapgovernor::CoapStartupOnce();
  context_ = coap_new_context(nullptr);
  if (!context_) {
    RUX_LOGE(kCoapClientTag, "CoapClient::Init cannot create context");
    return;
  }
  // Block2 is a critical option, which a receiver has to reject when it does not understand it;
  // this tells libcoap that the application handles it.
  coap_register_option(context_, COAP_OPTION_BLOCK2);
  // libcoap takes plain function pointers, so these lambdas capture nothing. The handlers reach
  // the running request through the context's app data instead.
  coap_register_response_handler(
      context_,
      [](coap_session_t* s, const coap_pdu_t* sent, const coap_pdu_t* received,
         const coap_mid_t mid) -> coap_response_t { return ClientHandlers::Response(s, sent, received, mid); });
  coap_register_nack_handler(context_, [](coap_session_t* s, const coap_pdu_t* sent, const coap_nack_reason_t reason,
                                          const coap_mid_t mid) { ClientHandlers::Nack(s, sent, reason, mid); });
  coap_register_event_handler(
      context_, [](coap_session_t* s, const coap_event_t event) { return ClientHandlers::Event(s, event); });
  if (!MakeSession()) RUX_LOGE(kCoapClientTag, "MakeSession failed!");
}

// Leaves session_ null on failure unless libcoap created one, so the caller can simply try again
// at the next request. It needs context_ to exist.
bool CoapClient::MakeSession() {
  RUX_LOGI(kCoapClientTag, "MakeSession");
  std::string host;
  int port = 0;
  std::vector<coap::Option> unused;
  // The endpoint passes through the same parser as the request URIs; only host and port are used.
  // A port text that is not a number becomes 0 through atoi and does not get past the checks.
  if (!CmdlineUri("coap://" + endpoint_->ip + ":" + std::to_string(atoi(endpoint_->port.c_str())), &host, &port,
                  &unused)) {
    RUX_LOGW(kCoapClientTag, "CmdlineUri failed!");
    return false;
  }
  // ResolveAddress: numeric addresses only (peers come from DNS-SD records); a name lookup would
  // block the task thread on the network. The buffer is this call's own.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  // No service is given, so the port in the result is unset; it is filled in by
  // coap_address_set_port below. An empty host means loopback.
  int error = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), nullptr, &hints, &res);
  if (error != 0) {
    RUX_LOGE(kCoapClientTag, "ResolveAddress failed to resolve address %d", error);
    return false;
  }
  coap_address_t dst;
  coap_address_init(&dst);
  bool found = false;
  for (struct addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    // The length check keeps the memcpy below inside dst.addr. The first entry that passes is
    // taken.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(dst.addr)) continue;
    dst.size = ai->ai_addrlen;
    memcpy(&dst.addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(res);
  // Tested after freeaddrinfo, so the list is released on this failure path too. The port range
  // must hold before the cast to 16 bits.
  if (!found || port <= 0 || port > 65535) {
    RUX_LOGE(kCoapClientTag, "ResolveAddress failed to resolve address");
    return false;
  }
  coap_address_set_port(&dst, static_cast<uint16_t>(port));
  RUX_LOGI(kCoapClientTag, "GetSession");
  session_ = coap_new_client_session(context_, nullptr, &dst, COAP_PROTO_UDP);
  if (!session_) return false;
  coap_session_set_mtu(session_, kMtu);
  RUX_LOGD(kCoapClientTag, "CoapClient set max_retransmit = %d ",
           static_cast<int>(coap_session_get_max_retransmit(session_)));
  // libcoap keeps a floor of 1 s under the ACK time-out: the session runs with its 2 s default.
  coap_session_set_ack_timeout(session_, coap_fixed_point_t{0, 500});
  // A factor of 1.0 takes the random stretch out of the retransmission times.
  coap_session_set_ack_random_factor(session_, coap_fixed_point_t{1, 0});
  // Read back because libcoap may hold another value than the one asked for; the log shows what is
  // in force.
  coap_fixed_point_t ack = coap_session_get_ack_timeout(session_);
  RUX_LOGD(kCoapClientTag, "CoapClient set ack_timeout.integer_part = %d ", ack.integer_part);
  RUX_LOGD(kCoapClientTag, "CoapClient set ack_timeout.fractional_part = %d ", ack.fractional_part);
  // Three resends after the first send. With a 2 s time-out that doubles each time they come at
  // about 2, 6 and 14 s, and the NACK at about 30 s, so a default wait of 2000 ms ends before
  // libcoap gives up.
  coap_session_set_max_retransmit(session_, 3);
  coap_session_set_nstart(session_, 1);
  return true;
}

void CoapClient::ReleaseSession() {
  if (!session_) return;
  // A confirmable message still unanswered stays queued on the context and keeps the session
  // alive there: libcoap would go on resending it after its caller gave up (a pairing write
  // reaching the peer after the pairing failed). Its queue is emptied before the session goes.
  coap_session_disconnected(session_, COAP_NACK_NOT_DELIVERABLE);
  coap_session_release(session_);
  // A null session_ is the sign for RunTask to make a new one.
  session_ = nullptr;
}

// SyncRequest tests stopping_ and posts under the same lock, so a request is either queued before
// the stop or refused, and no caller is left waiting on a promise nobody sets. A second call
// returns at once, without waiting for the first to finish. The lock is dropped before Stop, which
// may take as long as the queued requests need.
void CoapClient::Destory() {
  {
    std::lock_guard<std::mutex> guard(lifeLock_);
    if (stopping_) return;
    stopping_ = true;
  }
  RUX_LOGI(kCoapClientTag, "%s: Destory", "Destory");
  taskThread_.Stop();
  clientQuit_ = true;
  // The task thread has ended: libcoap is this thread's now.
  ReleaseSession();
  if (context_) coap_free_context(context_);
  context_ = nullptr;
}

// ---- requests

bool CoapClient::CmdlineUri(const std::string& uri, std::string* host, int* port, std::vector<coap::Option>* options) {
  coap_uri_t parsed;
  if (uri.empty() || coap_split_uri(reinterpret_cast<const uint8_t*>(uri.data()), uri.size(), &parsed) < 0) {
    RUX_LOGD(kCoapClientTag, "[coap]invalid CoAP URI");
    return false;
  }
  if (parsed.scheme != COAP_URI_SCHEME_COAP) {
    RUX_LOGD(kCoapClientTag, "[coap]URI scheme not supported by this client");
    return false;
  }
  // The parsed parts point into uri's own bytes and have no terminator, so they are copied by
  // length.
  host->assign(reinterpret_cast<const char*>(parsed.host.s), parsed.host.length);
  *port = parsed.port;
  if (parsed.port != kDefaultPort) options->push_back({coap::kUriPort, EncodeUint(parsed.port)});
  SplitInto(std::string(reinterpret_cast<const char*>(parsed.path.s), parsed.path.length), '/', coap::kUriPath,
            options);
  SplitInto(std::string(reinterpret_cast<const char*>(parsed.query.s), parsed.query.length), '&', coap::kUriQuery,
            options);
  return true;
}

// Writes the low 32 bits of the counter, highest byte first. With seed 1 the counter starts at
// 0x01000000 and the first token is 01 00 00 01. After 2^24 requests the count carries into the
// seed byte.
void CoapClient::GenerateToken(uint8_t token[4]) {
  ++tokenCounter_;
  uint32_t low = static_cast<uint32_t>(tokenCounter_);
  for (int i = 0; i < 4; ++i) token[i] = static_cast<uint8_t>(low >> (24 - 8 * i));
}

int CoapClient::SyncRequest(const std::string& uri, int wait_ms, int method, const uint8_t* payload, size_t length,
                            const std::shared_ptr<RequestContext>& context) {
  // The record is where the answer is left, so a request without one is refused before anything is
  // posted.
  if (!context) return kRequestFailed;
  std::promise<int> result;
  {
    std::lock_guard<std::mutex> guard(lifeLock_);
    if (stopping_) return kRequestFailed;
    // Captures everything by reference, including the promise on this stack. That holds because
    // this function does not return before the task has set the result.
    taskThread_.PostTask([&] { result.set_value(RunTask(uri, wait_ms, method, payload, length, context)); }, "");
  }
  // Waits outside the lock, so other callers can queue their requests and Destory can begin
  // meanwhile.
  return result.get_future().get();
}

int CoapClient::RunTask(const std::string& uri, int wait_ms, int method, const uint8_t* payload, size_t length,
                        const std::shared_ptr<RequestContext>& context) {
  if (!context_) return kRequestBadUri;
  // A session lost after an unfinished exchange is made anew for the next request.
  if (!session_ && !MakeSession()) {
    RUX_LOGE(kCoapClientTag, "MakeSession failed!");
    return kRequestBadUri;
  }
  int ret = DoCoapSend(uri, method, payload, length, context.get());
  // Nothing has to be undone here: DoCoapSend either failed before it put the record on the
  // context or has taken it off again.
  if (ret != 0) return ret;
  ret = RunRequest(wait_ms, context.get());
  // libcoap still holds a message of this request (no answer, or the exchange was cut short):
  // it would retransmit it ahead of the next request. A fresh session drops it.
  if (ret != kRequestDone || !coap_can_exit(context_)) ReleaseSession();
  return ret;
}

// Returns a message the caller owns, or null with the partly built one deleted. libcoap requires
// this order of building: token, then options, then data.
coap_pdu_t* CoapClient::NewPdu(const RequestContext& record, const std::vector<coap::Option>& options,
                               const uint8_t* data, size_t length) {
  // The RequestMethod values equal the CoAP method codes (GET 1, POST 2, PUT 3), so the cast needs
  // no table. The session supplies the message id and the size limit.
  coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, static_cast<coap_pdu_code_t>(record.method), session_);
  if (!pdu) {
    RUX_LOGE(kCoapClientTag, "CoapNewRequest failed to coap_new_pdu");
    return nullptr;
  }
  if (!coap_add_token(pdu, sizeof(record.token), record.token)) {
    RUX_LOGE(kCoapClientTag, "[coap]cannot add token to request");
    coap_delete_pdu(pdu);
    return nullptr;
  }
  std::vector<coap::Option> sorted = options;
  // Options are encoded as differences of their numbers and so must be added in ascending order.
  // The sort has to be stable: path segments share one number, and "a", "b" must not turn into
  // "b", "a".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const coap::Option& a, const coap::Option& b) { return a.number < b.number; });
  for (const auto& o : sorted) {
    if (!coap_add_option(pdu, o.number, o.value.size(), reinterpret_cast<const uint8_t*>(o.value.data()))) {
      RUX_LOGE(kCoapClientTag, "CoapNewRequest failed to coap_add_optlist_pdu");
      coap_delete_pdu(pdu);
      return nullptr;
    }
  }
  if (length && !coap_add_data(pdu, length, data)) {
    RUX_LOGE(kCoapClientTag, "CoapNewRequest failed to coap_new_pdu");
    coap_delete_pdu(pdu);
    return nullptr;
  }
  return pdu;
}

// Resets only the record's options, not ready, quit, overflow or responseData, so each request
// needs a fresh RequestContext. The payload pointer is kept for later blocks and must stay valid
// until the result.
int CoapClient::DoCoapSend(const std::string& uri, int method, const uint8_t* payload, size_t length,
                           RequestContext* record) {
  std::string host;
  int port = 0;
  record->options.clear();
  if (!CmdlineUri(uri, &host, &port, &record->options)) {
    RUX_LOGE(kCoapClientTag, "DoRequest CmdlineUri failed!");
    return kRequestBadUri;
  }
  // Set before coap_send, because the handlers find the request only through this pointer.
  coap_set_app_data(context_, record);
  GenerateToken(record->token);
  record->client = this;
  record->method = method;
  record->payload = payload;
  // A null payload counts as empty, whatever length was passed.
  record->length = payload ? length : 0;
  // Block1 and Size1 go into this copy only. record->options stays the plain set from which the
  // follow-up blocks are built.
  std::vector<coap::Option> options = record->options;
  const uint8_t* data = record->payload;
  size_t data_length = record->length;
  // Exactly 1024 bytes still go out whole; 1025 bytes become block 0 with 1024 bytes and block 1
  // with a single one. Other methods are not sliced.
  if ((method == kPost || method == kPut) && record->length > kMaxSinglePayload) {
    RUX_LOGI(kCoapClientTag,
             "the maximum load that can be sent at a time has been exceeded, so slice transmission is used");
    record->blockMode = true;
    record->block = coap::Block{0, kMaxSinglePayload < record->length, coap::kSzx1024};
    options.push_back({coap::kBlock1, EncodeUint(record->block.value())});
    // Announces the length of the whole body, not of this block.
    options.push_back({coap::kSize1, EncodeUint(static_cast<uint32_t>(record->length))});
    data_length = record->block.size();
  }
  coap_pdu_t* pdu = NewPdu(*record, options, data, data_length);
  if (!pdu) {
    RUX_LOGE(kCoapClientTag, "CoapNewRequest pdu is null");
    coap_set_app_data(context_, nullptr);
    record->client = nullptr;
    return kRequestNotBuilt;
  }
  // Read before sending: coap_send takes the message over, even when it fails, so pdu must not be
  // used or deleted afterwards.
  int mid = coap_pdu_get_mid(pdu);
  if (coap_send(session_, pdu) == COAP_INVALID_MID) {
    RUX_LOGE(kCoapClientTag, "DoCoapSend coap_send failed");
    coap_set_app_data(context_, nullptr);
    record->client = nullptr;
    return kRequestFailed;
  }
  RUX_LOGD(kCoapClientTag, "%s, method = %d, data size = %zu, msgId = 0x%x, type = %d", "DoCoapSend", method,
           record->length, mid, COAP_MESSAGE_CON);
  return 0;
}

// Ends on a NACK or closed session, a finished answer, a libcoap error or an expired wait, and
// then judges the record's flags. A wait of 250 ms runs as passes of at most 100, 100 and 50 ms if
// nothing arrives.
int CoapClient::RunRequest(int wait_ms, RequestContext* record) {
  base::threading::SetThreadName(-1, "COCR");
  // Never an unbounded wait: a non-positive wait is the default one.
  record->waitMs = wait_ms > 0 ? wait_ms : kRequestWaitMs;
  while (!clientQuit_) {
    if (record->quit) break;
    // An answer alone is not enough: it can overtake the acknowledgement and leave the request in
    // libcoap's send queue. The loop then goes on until the queue is empty or the wait ends; in
    // the latter case the result is still kRequestDone, and RunTask drops the session.
    if (record->ready && !record->fetchingBlock2 && coap_can_exit(context_)) break;
    int64_t start = NowMs();
    // waitMs is at least 1 here, since the time-out test below leaves the loop before it could
    // reach 0. That matters: libcoap reads 0 as a wait without limit.
    int result = coap_io_process(context_, static_cast<uint32_t>(std::min(record->waitMs, kMaxPassMs)));
    if (result < 0) {
      RUX_LOGE(kCoapClientTag, "3. coap_run_once return value :%d", result);
      break;
    }
    if (record->waitReset) {
      // A block exchange went out: the next answer gets a whole wait of its own.
      record->waitReset = false;
      continue;
    }
    int64_t took = NowMs() - start;
    if (took >= record->waitMs) {
      RUX_LOGE(kCoapClientTag, "1. timeout");
      break;
    }
    record->waitMs -= static_cast<int>(took);
  }
  base::threading::SetThreadName(-1, "coapgov cli");
  // Detached before RunTask may release the session: cancelling the queued messages can call the
  // NACK and event handlers, which must then find no record. It also keeps a late answer from
  // reaching a finished request.
  coap_set_app_data(context_, nullptr);
  record->client = nullptr;
  // Tested first, so a NACK or closed session wins over an answer that has also arrived.
  if (record->quit) {
    RUX_LOGE(kCoapClientTag, "RUX_COAP_REQEST_QUIT");
    return kRequestQuit;
  }
  // The class is the top three bits of the code: 2.05 is 69, and 69 >> 5 is 2; 4.04 is 132 and
  // gives 4. Code 0, set when a follow-up block could not be sent, has class 0 and fails here as
  // well.
  if (record->ready && !record->fetchingBlock2 && !record->overflow && (record->responseCode >> 5) == 2)
    return kRequestDone;
  return kRequestFailed;
}

// ---- answers (task thread, inside coap_io_process)

void CoapClient::SendNextBlock2(coap_session_t* session, const coap::Block& block2, RequestContext* record) {
  RUX_LOGD(kCoapClientTag, "found the M bit, block size is %u, block nr. %u", static_cast<unsigned>(block2.size()),
           block2.num);
  std::vector<coap::Option> options =
      Keep(record->options, {coap::kUriHost, coap::kUriPort, coap::kUriPath, coap::kUriQuery});
  options.push_back({coap::kBlock2, EncodeUint(coap::Block{block2.num + 1, false, block2.szx}.value())});
  RUX_LOGD(kCoapClientTag, "query block %u", block2.num + 1);
  coap_pdu_t* pdu = NewPdu(*record, options, nullptr, 0);
  coap_mid_t mid = pdu ? coap_send(session, pdu) : COAP_INVALID_MID;
  if (mid == COAP_INVALID_MID) {
    RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
    RUX_LOGI(kCoapClientTag, "failure of some sort");
    record->fetchingBlock2 = false;
    // Ready ends the loop in RunRequest, and the cleared code turns the partial answer into
    // kRequestFailed.
    record->ready = true;
    record->responseCode = 0;  // the answer is incomplete
    return;
  }
  // From here on HandleRequestMessage has this block to compare answers against, so a repeat of
  // the previous one is not joined twice.
  record->block2Wanted = coap::Block{block2.num + 1, false, block2.szx};
  // The new wait is the default, not the caller's: after a first wait of 500 ms each further block
  // gets 2000 ms. waitReset stops RunRequest from subtracting the current pass from it.
  record->waitMs = kRequestWaitMs;
  record->waitReset = true;
  record->fetchingBlock2 = true;
}

// Moves the upload on by one acknowledged block, or completes it. For 3000 bytes, block 0 is
// followed by block 1, then by block 2 with the last 952 bytes and the more flag clear; its
// acknowledgement covers 3 x 1024 = 3072 bytes and ends the upload.
void CoapClient::SendNextBlock1(coap_session_t* session, const coap::Message& received, RequestContext* record) {
  coap::Block acked;
  received.GetBlock(coap::kBlock1, &acked);
  RUX_LOGD(kCoapClientTag, "found Block1 option, block size is %u, block nr. %u", static_cast<unsigned>(acked.size()),
           acked.num);
  uint32_t done_num = acked.num;
  if (acked.szx < record->block.szx) {
    // Renumbers the progress in the smaller size. If block 0 of 1024 bytes is answered with size
    // 512, 1024 bytes are done, which is block 1 in the new count; the next is block 2, again at
    // byte 1024.
    size_t bytes_sent = (static_cast<size_t>(record->block.num) + 1) << (record->block.szx + 4);
    if (bytes_sent % acked.size() == 0) {
      record->block.num = static_cast<uint32_t>(bytes_sent / acked.size()) - 1;
      record->block.szx = acked.szx;
      done_num = record->block.num;
      RUX_LOGD(kCoapClientTag, "new Block1 size is %u, block number %u completed", static_cast<unsigned>(acked.size()),
               done_num);
    } else {
      RUX_LOGD(kCoapClientTag,
               "ignoring request to increase Block1 size, next block is not aligned on requested block size "
               "boundary. (%u x %u mod %u = %u != 0)",
               record->block.num + 1, static_cast<unsigned>(record->block.size()), static_cast<unsigned>(acked.size()),
               static_cast<unsigned>(bytes_sent % acked.size()));
      done_num = record->block.num;
    }
  } else {
    // A server never grows the block size past ours; what it acknowledged is our current block.
    done_num = record->block.num;
  }
  const size_t size = record->block.size();
  if ((static_cast<size_t>(done_num) + 1) * size >= record->length) {
    RUX_LOGD(kCoapClientTag, "upload ready");
    // The answer to the last block carries the response to the whole upload.
    record->responseData += received.payload;
    record->ready = true;
    return;
  }
  record->block.num = done_num + 1;
  // True while bytes remain beyond the block about to go out, hence the + 2: the finished blocks
  // plus this one.
  record->block.more = (static_cast<size_t>(done_num) + 2) * size < record->length;
  size_t offset = record->block.offset();
  size_t chunk = std::min(size, record->length - offset);
  std::vector<coap::Option> options =
      Keep(record->options, {coap::kUriHost, coap::kUriPort, coap::kUriPath, coap::kContentFormat, coap::kUriQuery});
  options.push_back({coap::kBlock1, EncodeUint(record->block.value())});
  options.push_back({coap::kSize1, EncodeUint(static_cast<uint32_t>(record->length))});
  RUX_LOGI(kCoapClientTag, "send block %u", record->block.num);
  coap_pdu_t* pdu = NewPdu(*record, options, record->payload + offset, chunk);
  if (!pdu || coap_send(session, pdu) == COAP_INVALID_MID) {
    RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
    record->ready = true;
    record->responseCode = 0;  // the upload is incomplete
    return;
  }
  RUX_LOGD(kCoapClientTag, "reset wait time");
  record->waitMs = kRequestWaitMs;
  record->waitReset = true;
}

// Decides what an answer with the right token means: late, one block of a longer answer, an
// acknowledged upload block, or the end. Blocks of one request share its token, so the token check
// in Response cannot tell them apart.
void CoapClient::HandleRequestMessage(coap_session_t* session, const coap::Message& in, RequestContext* record) {
  // A datagram link delivers answers late and out of order: the 2.31 of block n after that of
  // block n + 1 would count block n + 1 as taken and send the next before the peer took it, and a
  // late Block2 answer would join its block to the answer twice. A check against only the message
  // id of the last answer taken misses an older one; such an answer changes nothing.
  coap::Block named;
  // The upload's block is compared only in block mode; otherwise no Block1 is in flight.
  if (uint16_t late = coap::LateBlockOption(in, record->blockMode ? &record->block : nullptr, record->block2Wanted,
                                            &named)) {
    uint64_t unsaid = 0;
    if (LateAnswers().Due(&unsaid)) {
      RUX_LOGI(kCoapClientTag, "late answer dropped: it answers %s block %u, %u is in flight (%llu more dropped "
               "before, unsaid)", late == coap::kBlock2 ? "Block2" : "Block1", named.num,
               late == coap::kBlock2 ? record->block2Wanted.num : record->block.num,
               static_cast<unsigned long long>(unsaid));
    }
    return;
  }
  record->responseCode = in.code;
  record->responseCodeNumber = (in.code >> 5) * 100 | (in.code & 0x1f);
  record->responseType = in.type;
  record->responseMid = in.id;
  const int klass = in.code >> 5;
  if (klass == 2) {
    coap::Block block2;
    // Looked at before Block1, so the final answer to an upload can itself be block-wise and is
    // then fetched like any other.
    if (in.GetBlock(coap::kBlock2, &block2)) {
      // Tested before joining, so the limit holds for the stored data: 64 full blocks of 1024
      // bytes just fit, and the 65th ends the request.
      if (record->responseData.size() + in.payload.size() > kMaxResponseData) {
        RUX_LOGE(kCoapClientTag, "answer above %zu bytes, given up", kMaxResponseData);
        record->overflow = true;
        record->fetchingBlock2 = false;
        record->ready = true;
        return;
      }
      record->responseData += in.payload;
      if (block2.more) {
        SendNextBlock2(session, block2, record);
        return;
      }
      RUX_LOGI(kCoapClientTag, "failure of some sort");
      // No more blocks are announced, so the joined answer is complete.
      record->fetchingBlock2 = false;
      record->ready = true;
      return;
    }
    coap::Block block1;
    if (record->blockMode && in.GetBlock(coap::kBlock1, &block1)) {
      SendNextBlock1(session, in, record);
      return;
    }
    record->responseData += in.payload;
    RUX_LOGD(kCoapClientTag, "received response code = %d%02d, data size = %zu", klass, in.code & 0x1f,
             in.payload.size());
  } else if (klass >= 4) {
    RUX_LOGE(kCoapClientTag, "%d.%02d", klass, in.code & 0x1f);
    // The peer's text, printable and clipped.
    if (!in.payload.empty()) {
      std::string text = in.payload.substr(0, 64);
      for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
      RUX_LOGE(kCoapClientTag, "received error respose data : %s", text.c_str());
    }
  }
  // Plain answers and error classes both end here. Ready means only that the exchange is over;
  // RunRequest tells success from the response class.
  record->fetchingBlock2 = false;
  record->ready = true;
  RUX_LOGD(kCoapClientTag, "%s, msgId = 0x%x, type = %d, code = %d", "HandleRequestMessage", in.id, in.type, in.code);
}

// ---- libcoap handlers

coap_response_t ClientHandlers::Response(coap_session_t* session, const coap_pdu_t* sent, const coap_pdu_t* received,
                                         coap_mid_t) {
  if (!received) {
    RUX_LOGW(kCoapClientTag, "requestHandle received parameter is null");
    return COAP_RESPONSE_OK;
  }
  coap_pdu_type_t type = coap_pdu_get_type(received);
  if (type == COAP_MESSAGE_RST) {
    RUX_LOGI(kCoapClientTag, "requestHandle got RST");
    return COAP_RESPONSE_OK;
  }
  auto* record = static_cast<RequestContext*>(coap_get_app_data(coap_session_get_context(session)));
  coap::Message in = rpcasynccoapgovernor::FromPdu(received);
  // The length is compared first, so memcmp does not read past a shorter token.
  const bool ours = record && in.token.size() == sizeof(record->token) &&
                    memcmp(in.token.data(), record->token, sizeof(record->token)) == 0;
  if (record && record->client) {
    RUX_LOGD(kCoapClientTag, "check token, %s <-> %s, check token bret = %d", ToHexString(in.token).c_str(),
             ToHexString(record->token, sizeof(record->token)).c_str(), ours ? 1 : 0);
  } else if (!record) {
    RUX_LOGW(kCoapClientTag, "requestHandle  is null");
  } else {
    RUX_LOGW(kCoapClientTag, "reqConText  self is null");
  }
  if (!ours || !record->client) {
    if (record) RUX_LOGW(kCoapClientTag, "check token failed!");
    // Something that answers nothing of ours: a reset tells the sender so, once.
    if (!sent && (type == COAP_MESSAGE_CON || type == COAP_MESSAGE_NON)) return COAP_RESPONSE_FAIL;
    return COAP_RESPONSE_OK;
  }
  // Runs inside coap_io_process on the task thread, so the record's changes are seen by RunRequest
  // as soon as the pass returns.
  record->client->HandleRequestMessage(session, in, record);
  return COAP_RESPONSE_OK;
}

// Ends the request with kRequestQuit, but only if the failed message carries its token; a NACK for
// an earlier message leaves the current one running.
void ClientHandlers::Nack(coap_session_t* session, const coap_pdu_t* sent, coap_nack_reason_t reason, coap_mid_t mid) {
  auto* record = static_cast<RequestContext*>(coap_get_app_data(coap_session_get_context(session)));
  if (!record) {
    // No request runs: a message of one that ended, cancelled with its session.
    RUX_LOGD(kCoapClientTag, "requestHandle  is null");
    return;
  }
  bool match = false;
  if (sent) {
    coap_bin_const_t token = coap_pdu_get_token(sent);
    match = token.length == sizeof(record->token) && memcmp(token.s, record->token, sizeof(record->token)) == 0;
  }
  RUX_LOGE(kCoapClientTag, "%s, reason = %d, message id = 0x%x, token check bret = %d, request timeout!!!",
           "OnNakMessage", static_cast<int>(reason), static_cast<unsigned>(mid), match ? 1 : 0);
  if (match) record->quit = true;
}

int ClientHandlers::Event(coap_session_t* session, coap_event_t event) {
  RUX_LOGI(kCoapClientTag, "OnEventMessage");
  auto* record = static_cast<RequestContext*>(coap_get_app_data(coap_session_get_context(session)));
  if (!record) {
    RUX_LOGD(kCoapClientTag, "requestHandle  is null");
    return -1;
  }
  // An event carries no token, so a closed session ends whichever request is running. Other events
  // are only logged.
  if (event == COAP_EVENT_DTLS_CLOSED || event == COAP_EVENT_TCP_CLOSED || event == COAP_EVENT_SESSION_CLOSED) {
    RUX_LOGE(kCoapClientTag, "eventHandler() event:%d ", static_cast<int>(event));
    record->quit = true;
  }
  return 0;
}

}  // namespace coapgov
}  // namespace rux
