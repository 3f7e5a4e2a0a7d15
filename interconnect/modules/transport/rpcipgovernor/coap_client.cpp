/*
 * Carries one remote call as a small state machine driven by the client pool's thread. The caller
 * prepares it first: the DTLS choice and key file, client_init for the peer,
 * client_send_one_request for the payload, then client_start to submit it. From there the pool
 * passes the peer's session to Begin and each answer to OnResponse, which either sends the next
 * block or settles the status that Report relays. The block and deadline fields belong to that
 * thread; client_quit reaches it through atomic flags and a wake-up.
 */
#include "transport/rpcipgovernor/coap_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include <algorithm>

#include "base/log/repeated_line.h"
#include "base/log/rux_log.h"
#include "transport/rpcipgovernor/coap_client_pool.h"
#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/rpc_psk.h"

namespace rux {
namespace {

constexpr const char* kCoapClientTag = "rux_CoapClient";
constexpr const char* kClientResource = "rux_request";

// Late answers come in runs while a link reorders: the first is said, the rest counted.
log::RepeatedLine& LateAnswers() {
  // Made on first use and never deleted, so exit cannot destroy it while the pool's thread still
  // logs.
  static auto* line = new log::RepeatedLine(60000, nullptr, [](uint64_t n) {
    RUX_LOGI(kCoapClientTag, "%llu more late answers dropped since the last line", static_cast<unsigned long long>(n));
  });
  return *line;
}

void SayLateAnswer(const char* what, unsigned answered, unsigned in_flight) {
  uint64_t unsaid = 0;
  if (!LateAnswers().Due(&unsaid)) return;
  RUX_LOGI(kCoapClientTag, "late answer dropped: it answers %s %u, %u is in flight (%llu more dropped before, unsaid)",
           what, answered, in_flight, static_cast<unsigned long long>(unsaid));
}

}  // namespace

CoapClient::CoapClient() = default;

CoapClient::~CoapClient() = default;

void CoapClient::client_set_dtls() {
  dtls_ = true;
  RUX_LOGD(kCoapClientTag, "CoapClient::set dtls enable");
}

void CoapClient::client_quit() {
  // The exchange lets the first quit through and turns repeats into no-ops, so the pool is woken
  // once at most.
  if (client_quit_.exchange(true)) return;
  RUX_LOGD(kCoapClientTag, "CoapClient::client_quit");
  // A call still under way leaves its session now, not at its deadline.
  if (started_.load() && !reported_.load()) CoapClientPool::Instance().Wake();
}

// Call client_set_dtls and set_psk_file before this: both are read here, and the DTLS choice also
// goes into the peer key.
int CoapClient::client_init(const std::string& address, unsigned port) {
  if (dtls_) {
    psk_ = LoadRpcPsk(psk_file_.empty() ? kRpcPskFile : psk_file_);
    if (psk_.empty()) {
      RUX_LOGE(kCoapClientTag, "CoapClient set PSK for DTLS-coap failed!");
      return -1;
    }
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(address.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    RUX_LOGE(kCoapClientTag, "getaddrinfo: %s", gai_strerror(rc));
    RUX_LOGE(kCoapClientTag, "failed to resolve address");
    return -1;
  }
  coap_address_init(&dst_);
  bool found = false;
  for (struct addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    dst_.size = ai->ai_addrlen;
    memcpy(&dst_.addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(res);
  if (!found) {
    RUX_LOGE(kCoapClientTag, "failed to resolve address");
    return -1;
  }
  coap_address_set_port(&dst_, static_cast<uint16_t>(port));
  // The session is the peer's: calls to one resolved address and port share it.
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = dst_.addr.sa.sa_family == AF_INET6 ? static_cast<const void*>(&dst_.addr.sin6.sin6_addr)
                                                        : static_cast<const void*>(&dst_.addr.sin.sin_addr);
  inet_ntop(dst_.addr.sa.sa_family, raw, text, sizeof(text));
  // The scheme keeps a plain and a DTLS session to the same address and port apart in the pool's
  // map.
  peer_key_ = std::string(dtls_ ? "coaps://" : "coap://") + text + ":" + std::to_string(port);
  return 0;
}

// Copies the bytes, so the caller may free its buffer. It also clears an earlier quit, so
// client_quit counts only when it comes afterwards.
int CoapClient::client_send_one_request(const uint8_t* data, size_t length) {
  RUX_LOGD(kCoapClientTag, "%s, send payload size = %zu", "client_send_one_request", length);
  payload_.assign(reinterpret_cast<const char*>(data), length);
  client_quit_ = false;
  return 0;
}

// Everything is stored before Submit, because the pool's thread may run Begin before this returns.
// shared_from_this needs the object to be held by a shared_ptr already; the pool then shares
// ownership.
void CoapClient::client_start(int wait_seconds, int request_id) {
  wait_seconds_ = wait_seconds;
  request_id_ = request_id;
  started_ = true;
  CoapClientPool::Instance().Submit(shared_from_this());
}

// reported_ is set first, so a later client_quit no longer wakes the pool. Status 0 is never
// relayed; the pool uses it to finish a call that was quit.
void CoapClient::Report(int status) {
  reported_ = true;
  if (status && !client_quit_ && relay_) relay_(status, request_id_);
}

coap_pdu_t* CoapClient::NewRequest(coap_session_t* session) const {
  coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session);
  if (!pdu) return nullptr;
  // The empty token and the empty Uri-Host are what deployed servers see. Over DTLS the server is
  // libcoap's, which resets a zero-length Uri-Host as malformed, so the option is left out there.
  if (!dtls_) coap_add_option(pdu, COAP_OPTION_URI_HOST, 0, nullptr);
  // Options are encoded as differences from the number before, so they go in rising order:
  // Uri-Host 3, Uri-Path 11, then the callers' Block2 23, Block1 27 and Size1 60.
  coap_add_option(pdu, COAP_OPTION_URI_PATH, strlen(kClientResource),
                  reinterpret_cast<const uint8_t*>(kClientResource));
  return pdu;
}

bool CoapClient::SendBlock1(coap_session_t* session) {
  coap_pdu_t* pdu = NewRequest(session);
  if (!pdu) return false;
  // A size exponent of 6 gives 1 << 10 = 1024 bytes, so block 2 starts at offset 2048.
  size_t size = size_t{1} << (block_szx_ + 4);
  size_t offset = block_num_ * size;
  uint8_t buf[4];
  coap::Block block{block_num_, block_more_, block_szx_};
  coap_add_option(pdu, COAP_OPTION_BLOCK1, coap_encode_var_safe(buf, sizeof(buf), block.value()), buf);
  coap_add_option(pdu, COAP_OPTION_SIZE1, coap_encode_var_safe(buf, sizeof(buf), payload_.size()), buf);
  // The inner min stops the unsigned subtraction from wrapping when the offset lies past the end.
  // With 2500 bytes, block 2 carries min(1024, 2500 - 2048) = 452.
  size_t length = std::min(size, payload_.size() - std::min(offset, payload_.size()));
  coap_add_data(pdu, length, reinterpret_cast<const uint8_t*>(payload_.data()) + offset);
  return Send(session, pdu);
}

bool CoapClient::Send(coap_session_t* session, coap_pdu_t* pdu) {
  // coap_send takes the PDU over even when it fails, so it must not be freed or used after this.
  coap_mid_t mid = coap_send(session, pdu);
  if (mid == COAP_INVALID_MID) return false;
  request_mid_ = mid;
  return true;
}

bool CoapClient::Begin(coap_session_t* session) {
  ready_ = false;
  status_ = 0;
  request_mid_ = COAP_INVALID_MID;
  block2_wanted_ = coap::Block{0, false, coap::kSzx1024};
  fetching_blocks_ = false;
  // wait_seconds_ bounds the first exchange; every further block that is sent sets a new deadline.
  deadline_ = Clock::now() + std::chrono::seconds(wait_seconds_);
  if (payload_.size() > coap::kBlockSize) {
    RUX_LOGD(kCoapClientTag, "%zu bytes: sent in 1024-byte blocks", payload_.size());
    block_mode_ = true;
    block_szx_ = coap::kSzx1024;
    block_num_ = 0;
    block_more_ = true;
    if (!SendBlock1(session)) {
      RUX_LOGE(kCoapClientTag, "coap_send() failed, return %d", COAP_INVALID_MID);
      return false;
    }
    return true;
  }
  block_mode_ = false;
  coap_pdu_t* pdu = NewRequest(session);
  if (!pdu) {
    RUX_LOGE(kCoapClientTag, "cannot create PDU");
    return false;
  }
  if (!payload_.empty()) coap_add_data(pdu, payload_.size(), reinterpret_cast<const uint8_t*>(payload_.data()));
  if (!Send(session, pdu)) {
    RUX_LOGE(kCoapClientTag, "coap_send() failed, return %d", COAP_INVALID_MID);
    return false;
  }
  return true;
}

// Only notes the outcome. The pool reads it through status() once OnResponse has returned true,
// and reports it outside libcoap's handler.
void CoapClient::Ready(int status) {
  ready_ = true;
  status_ = status;
}

bool CoapClient::OnResponse(coap_session_t* session, const coap_pdu_t* received, coap_mid_t mid) {
  coap_pdu_type_t type = coap_pdu_get_type(received);
  // A reset is not settled here; the pool's nack handler turns it into kNack.
  if (type == COAP_MESSAGE_RST) {
    RUX_LOGD(kCoapClientTag, "got RST");
    return false;
  }
  // Every answer is matched to the datagram in flight. Only a reset, or an exact repeat of the last
  // answer, is kept from here by libcoap: an older answer that a reordering link delivers after a
  // newer one (the 2.31 of block n after that of block n + 1) would otherwise send block n + 1
  // again and end the call with that 2.31. Checking only for the message id of the last Block1
  // answer, as a single remembered id, misses it; such an answer changes nothing here.
  if (type == COAP_MESSAGE_ACK && mid != request_mid_) {
    SayLateAnswer("message id", static_cast<unsigned>(mid), static_cast<unsigned>(request_mid_));
    return false;
  }
  // An answer sent as a message of its own carries the server's message id, so it is not compared
  // above; the block number, where there is one, is checked below.
  int code = coap_pdu_get_code(received);
  // The call ends with the answer's own code: a failed handler's 4.04 is 404 and a refused upload's
  // 4.08 is 408, never 200 for any answer that ended the exchange, so the caller can tell a failed
  // remote call from a done one.
  int status = coap::CodeToStatus(static_cast<uint8_t>(code));
  coap_opt_iterator_t it;
  // The class is the top three bits: 2.31 is 95, and 95 >> 5 is 2.
  if (code >> 5 == 2) {
    coap_opt_t* block2 = coap_check_option(received, COAP_OPTION_BLOCK2, &it);
    coap_opt_t* block1 = coap_check_option(received, COAP_OPTION_BLOCK1, &it);
    if (block2) {
      uint32_t num = coap_opt_block_num(block2);
      uint8_t szx = COAP_OPT_BLOCK_SZX(block2);
      if (!coap::AnswersBlock(coap::Block{num, false, szx}, block2_wanted_)) {
        SayLateAnswer("Block2 block", num, block2_wanted_.num);
        return false;
      }
      // The content of the blocks is not kept; they are fetched only to bring the exchange to its
      // end.
      if (COAP_OPT_BLOCK_MORE(block2)) {
        RUX_LOGD(kCoapClientTag, "found the M bit, block size is %u, block nr. %u", 1u << (szx + 4), num);
        coap_pdu_t* pdu = NewRequest(session);
        if (pdu) {
          uint8_t buf[4];
          RUX_LOGD(kCoapClientTag, "query block %u", num + 1);
          // The block number sits above four low bits, the M bit and the size exponent: after
          // block 0 at exponent 6 this is (1 << 4) | 6 = 22.
          coap_add_option(pdu, COAP_OPTION_BLOCK2, coap_encode_var_safe(buf, sizeof(buf), ((num + 1) << 4) | szx),
                          buf);
          if (!Send(session, pdu)) {
            RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
          } else {
            // Moved on only after a successful send, so a repeat of the block just received no
            // longer matches.
            block2_wanted_ = coap::Block{num + 1, false, szx};
            deadline_ = Clock::now() + CoapClientPool::kStepWait;
            fetching_blocks_ = true;
            return false;
          }
        }
      }
      // The last block clears the mark; left set, it would make the return below keep the call
      // open.
      fetching_blocks_ = false;
      Ready(status);
    } else if (block1 && block_mode_) {
      uint32_t n = coap_opt_block_num(block1);
      uint8_t e = COAP_OPT_BLOCK_SZX(block1);
      if (!coap::AnswersBlock(coap::Block{n, false, e}, coap::Block{block_num_, block_more_, block_szx_})) {
        SayLateAnswer("Block1 block", n, block_num_);
        return false;
      }
      RUX_LOGD(kCoapClientTag, "found Block1 option, block size is %u, block nr. %u", 1u << (e + 4), n);
      if (e != block_szx_) {
        size_t sent_bytes = (block_num_ + 1) * (size_t{1} << (block_szx_ + 4));
        size_t asked = size_t{1} << (e + 4);
        // Only a smaller size is followed, and the block number is recounted in the new unit. If
        // block 0 of 1024 bytes is answered with 256, then 1024 / 256 - 1 = 3 blocks count as the
        // last one done, and block 4 goes on at byte 1024.
        if (e < block_szx_ && sent_bytes % asked == 0) {
          block_num_ = static_cast<uint32_t>(sent_bytes / asked - 1);
          block_szx_ = e;
          n = block_num_;
          RUX_LOGD(kCoapClientTag, "new Block1 size is %u, block number %u completed", 1u << (e + 4), n);
        } else {
          RUX_LOGD(kCoapClientTag,
                   "ignoring request to increase Block1 size, next block is not aligned on requested block "
                   "size boundary. (%zu x %u mod %zu = %zu != 0)",
                   sent_bytes / (block_num_ + 1), block_num_ + 1, asked, sent_bytes % asked);
        }
      }
      size_t size = size_t{1} << (block_szx_ + 4);
      // The upload ends when the acknowledged blocks cover the payload, or early when the server
      // answers with anything but 2.31 Continue.
      if ((block_num_ + 1) * size >= payload_.size() || status != 231) {
        RUX_LOGD(kCoapClientTag, "upload ready");
        Ready(status);
      } else {
        block_num_ = n + 1;
        // Block n + 1 ends at byte (n + 2) * size, so more follows only if the payload reaches
        // beyond. For 2500 bytes in 1024-byte blocks, block 1 has 2048 < 2500 and sets it; block 2
        // has 3072 and does not.
        block_more_ = (n + 2) * size < payload_.size();
        RUX_LOGD(kCoapClientTag, "send block %u", block_num_);
        if (!SendBlock1(session)) {
          RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
        } else {
          // Each block sent restarts the wait, so a long upload is not held to the time allowed
          // for its first block.
          deadline_ = Clock::now() + CoapClientPool::kStepWait;
        }
      }
    } else {
      size_t length = 0;
      const uint8_t* data = nullptr;
      coap_get_data(received, &length, &data);
      RUX_LOGD(kCoapClientTag, "received response code = %d%02d, data size = %zu", code >> 5, code & 0x1f, length);
      Ready(status);
    }
  } else {
    // An error code during an upload ends it at once: no further block is sent, and the code
    // becomes the call's status.
    RUX_LOGE(kCoapClientTag, "%d.%02d", code >> 5, code & 0x1f);
    size_t length = 0;
    const uint8_t* data = nullptr;
    if (coap_get_data(received, &length, &data) && length)
      RUX_LOGE(kCoapClientTag, "received error respose data : %zu bytes", length);
    Ready(status);
  }
  if (ready_) RUX_LOGD(kCoapClientTag, "tid:%d, type:%d, code:%d", mid, type, code);
  // False keeps the call active in the pool until another answer, a nack, a quit or the deadline.
  return ready_ && !fetching_blocks_;
}

}  // namespace rux
