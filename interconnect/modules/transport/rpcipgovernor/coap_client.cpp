#include "transport/rpcipgovernor/coap_client.h"

#include <coap3/coap.h>
#include <netdb.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "base/log/rux_log.h"
#include "base/threading/base_thread.h"
#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/rpc_psk.h"

namespace rux {
namespace {

constexpr const char* kCoapClientTag = "rux_CoapClient";
constexpr const char* kIdentity = "nkf-agl-qmrqtn";
constexpr const char* kClientResource = "rux_request";
constexpr size_t kClientMtu = 1472;

}  // namespace

CoapClient::CoapClient() = default;

CoapClient::~CoapClient() {
  release_resources();
}

void CoapClient::client_set_dtls() {
  dtls_ = true;
  RUX_LOGI(kCoapClientTag, "CoapClient::set dtls enable");
}

void CoapClient::client_quit() {
  client_quit_ = true;
  RUX_LOGI(kCoapClientTag, "CoapClient::client_quit");
}

void CoapClient::release_resources() {
  if (session_) coap_session_release(session_);
  session_ = nullptr;
  if (context_) coap_free_context(context_);
  context_ = nullptr;
}

int CoapClient::client_init(const std::string& address, unsigned port) {
  coap_startup();
  coap_set_log_level(LOG_INFO);
  std::string key;
  if (dtls_) {
    key = LoadRpcPsk(psk_file_.empty() ? kRpcPskFile : psk_file_);
    if (key.empty()) {
      RUX_LOGE(kCoapClientTag, "CoapClient set PSK for DTLS-coap failed!");
      return -1;
    }
    RUX_LOGI(kCoapClientTag, "DTLS pre-shared key set (%zu bytes)", key.size());
    coap_dtls_set_log_level(LOG_INFO);
    scheme_ = 1;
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
  coap_address_t dst;
  coap_address_init(&dst);
  bool found = false;
  for (struct addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    dst.size = ai->ai_addrlen;
    memcpy(&dst.addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(res);
  if (!found) {
    RUX_LOGE(kCoapClientTag, "failed to resolve address");
    return -1;
  }
  context_ = coap_new_context(nullptr);
  if (!context_) {
    RUX_LOGE(kCoapClientTag, "cannot create context");
    return -1;
  }
  coap_address_set_port(&dst, static_cast<uint16_t>(port));
  if (scheme_ == 1) {
    coap_dtls_cpsk_t setup {};
    setup.version = COAP_DTLS_CPSK_SETUP_VERSION;
    setup.psk_info.identity.s = reinterpret_cast<const uint8_t*>(kIdentity);
    setup.psk_info.identity.length = strlen(kIdentity);
    setup.psk_info.key.s = reinterpret_cast<const uint8_t*>(key.data());
    setup.psk_info.key.length = key.size();
    session_ = coap_new_client_session_psk2(context_, nullptr, &dst, COAP_PROTO_DTLS, &setup);
  } else {
    session_ = coap_new_client_session(context_, nullptr, &dst, COAP_PROTO_UDP);
  }
  if (!session_) {
    RUX_LOGE(kCoapClientTag, "cannot create client session");
    coap_free_context(context_);
    context_ = nullptr;
    return -1;
  }
  coap_session_set_mtu(session_, kClientMtu);
  coap_register_option(context_, COAP_OPTION_BLOCK2);
  coap_register_response_handler(context_, &CoapClient::MessageHandler);
  coap_register_nack_handler(context_, &CoapClient::NakHandler);
  coap_register_event_handler(context_, &CoapClient::EventHandler);
  coap_set_app_data(context_, this);
  coap_session_set_ack_timeout(session_, coap_fixed_point_t{0, 500});
  coap_session_set_ack_random_factor(session_, coap_fixed_point_t{1, 0});
  coap_session_set_max_retransmit(session_, 3);
  // libcoap keeps its own floor under the ACK time-out; the log shows what the session runs with.
  coap_fixed_point_t ack = coap_session_get_ack_timeout(session_);
  coap_fixed_point_t factor = coap_session_get_ack_random_factor(session_);
  RUX_LOGI(kCoapClientTag, "session ack timeout %u.%03u s, random factor %u.%03u, max retransmit %u", ack.integer_part,
           ack.fractional_part, factor.integer_part, factor.fractional_part, coap_session_get_max_retransmit(session_));
  return 0;
}

coap_pdu_t* CoapClient::NewRequest() {
  coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session_);
  if (!pdu) return nullptr;
  // The empty token and the empty Uri-Host are what deployed servers see. Over DTLS the server is
  // libcoap's, which resets a zero-length Uri-Host as malformed, so the option is left out there.
  if (scheme_ == 0) coap_add_option(pdu, COAP_OPTION_URI_HOST, 0, nullptr);
  coap_add_option(pdu, COAP_OPTION_URI_PATH, strlen(kClientResource),
                  reinterpret_cast<const uint8_t*>(kClientResource));
  return pdu;
}

bool CoapClient::SendBlock1() {
  coap_pdu_t* pdu = NewRequest();
  if (!pdu) return false;
  size_t size = size_t{1} << (block_szx_ + 4);
  size_t offset = block_num_ * size;
  uint8_t buf[4];
  coap::Block block{block_num_, block_more_, block_szx_};
  coap_add_option(pdu, COAP_OPTION_BLOCK1, coap_encode_var_safe(buf, sizeof(buf), block.value()), buf);
  coap_add_option(pdu, COAP_OPTION_SIZE1, coap_encode_var_safe(buf, sizeof(buf), payload_.size()), buf);
  size_t length = std::min(size, payload_.size() - std::min(offset, payload_.size()));
  coap_add_data(pdu, length, reinterpret_cast<const uint8_t*>(payload_.data()) + offset);
  if (coap_send(session_, pdu) == COAP_INVALID_MID) return false;
  return true;
}

int CoapClient::client_send_one_request(const uint8_t* data, size_t length) {
  RUX_LOGD(kCoapClientTag, "%s, send payload size = %zu", "client_send_one_request", length);
  payload_.assign(reinterpret_cast<const char*>(data), length);
  coap_mid_t mid;
  if (length > coap::kBlockSize) {
    RUX_LOGI(kCoapClientTag,
             "the maximum load that can be sent at a time has been exceeded, so slice transmission is used");
    block_mode_ = true;
    block_szx_ = coap::kSzx1024;
    block_num_ = 0;
    block_more_ = coap::kBlockSize < length;
    RUX_LOGI(kCoapClientTag, "set block1 option");
    if (!SendBlock1()) {
      RUX_LOGE(kCoapClientTag, "coap_send() failed, return %d", COAP_INVALID_MID);
      return -1;
    }
  } else {
    coap_pdu_t* pdu = NewRequest();
    if (!pdu) {
      RUX_LOGE(kCoapClientTag, "cannot create PDU");
      return -1;
    }
    if (length) coap_add_data(pdu, length, data);
    mid = coap_send(session_, pdu);
    if (mid == COAP_INVALID_MID) {
      RUX_LOGE(kCoapClientTag, "coap_send() failed, return %d", mid);
      return -1;
    }
  }
  client_quit_ = false;
  return 0;
}

void CoapClient::client_start(int wait_seconds, int request_id) {
  wait_seconds_ = wait_seconds;
  request_id_ = request_id;
  self_ = shared_from_this();
  std::thread([this] { client_thread_main(); }).detach();
}

void CoapClient::Ready(int status) {
  ready_ = 1;
  status_ = status;
}

void CoapClient::client_thread_main() {
  std::shared_ptr<CoapClient> self = std::move(self_);
  RUX_LOGD(kCoapClientTag, "Starting coap client send()...");
  base::threading::SetThreadName(-1, "RMI Coap Client Thread");
  ready_ = 0;
  wait_ms_ = wait_seconds_ * 1000;
  bool timed_out = false, io_error = false;
  while (quit_ == 0 && !client_quit_ && !(ready_ && !fetching_blocks_ && coap_can_exit(context_))) {
    int wait = wait_ms_ == 0 ? 1000 : std::min(wait_ms_, 1000);
    int spent = coap_io_process(context_, static_cast<uint32_t>(wait));
    if (spent < 0) {
      RUX_LOGD(kCoapClientTag, " send error, result = %d ", spent);
      io_error = true;
      break;
    }
    if (wait_ms_ != 0 && !wait_reset_) {
      if (spent >= wait_ms_ && !ready_) {
        RUX_LOGI(kCoapClientTag, "send timeout");
        timed_out = true;
        break;
      }
      wait_ms_ = std::max(wait_ms_ - spent, 1);
    } else {
      RUX_LOGI(kCoapClientTag, "nothing to do, wait time:%d, is wait reset:%d", wait_ms_, wait_reset_);
    }
    wait_reset_ = false;
  }
  RUX_LOGD(kCoapClientTag, "============= client_thread_main() end");
  RUX_LOGI(kCoapClientTag, "coap client release resources");
  release_resources();
  int status = ready_ ? status_ : quit_ ? kNack : timed_out ? kTimeout : io_error ? kIoError : 0;
  if (status && !client_quit_ && relay_) relay_(status, request_id_);
}

coap_response_t CoapClient::MessageHandler(coap_session_t* session, const coap_pdu_t* sent,
                                           const coap_pdu_t* received, const coap_mid_t mid) {
  (void)sent;
  auto* client = static_cast<CoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  if (!client) {
    RUX_LOGE(kCoapClientTag, "can not get client from context.");
    return COAP_RESPONSE_OK;
  }
  coap_bin_const_t token = coap_pdu_get_token(received);
  if (token.length != 0) {
    // Not ours: libcoap resets it once when the handler refuses it.
    RUX_LOGW(kCoapClientTag, "response with a foreign token refused");
    return COAP_RESPONSE_FAIL;
  }
  coap_pdu_type_t type = coap_pdu_get_type(received);
  if (type == COAP_MESSAGE_RST) {
    RUX_LOGI(kCoapClientTag, "got RST");
    return COAP_RESPONSE_OK;
  }
  int code = coap_pdu_get_code(received);
  int status = coap::CodeToStatus(static_cast<uint8_t>(code));
  coap_opt_iterator_t it;
  if (code >> 5 == 2) {
    coap_opt_t* block2 = coap_check_option(received, COAP_OPTION_BLOCK2, &it);
    coap_opt_t* block1 = coap_check_option(received, COAP_OPTION_BLOCK1, &it);
    if (block2) {
      uint32_t num = coap_opt_block_num(block2);
      uint8_t szx = COAP_OPT_BLOCK_SZX(block2);
      if (num != 0 && mid != client->last_block2_mid_) return COAP_RESPONSE_OK;
      if (COAP_OPT_BLOCK_MORE(block2)) {
        RUX_LOGD(kCoapClientTag, "found the M bit, block size is %u, block nr. %u", 1u << (szx + 4), num);
        coap_pdu_t* pdu = client->NewRequest();
        if (pdu) {
          uint8_t buf[4];
          RUX_LOGD(kCoapClientTag, "query block %u", num + 1);
          coap_add_option(pdu, COAP_OPTION_BLOCK2,
                          coap_encode_var_safe(buf, sizeof(buf), ((num + 1) << 4) | szx), buf);
          coap_mid_t next = coap_send(session, pdu);
          if (next == COAP_INVALID_MID) {
            RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
          } else {
            client->last_block2_mid_ = next;
            client->wait_ms_ = 1000;
            client->wait_reset_ = true;
            client->fetching_blocks_ = true;
            return COAP_RESPONSE_OK;
          }
        }
      }
      client->fetching_blocks_ = false;
      client->Ready(status);
    } else if (block1 && client->block_mode_) {
      uint32_t n = coap_opt_block_num(block1);
      uint8_t e = COAP_OPT_BLOCK_SZX(block1);
      RUX_LOGD(kCoapClientTag, "found Block1 option, block size is %u, block nr. %u", 1u << (e + 4), n);
      if (e != client->block_szx_) {
        size_t sent_bytes = (client->block_num_ + 1) * (size_t{1} << (client->block_szx_ + 4));
        size_t asked = size_t{1} << (e + 4);
        if (e < client->block_szx_ && sent_bytes % asked == 0) {
          client->block_num_ = static_cast<uint32_t>(sent_bytes / asked - 1);
          client->block_szx_ = e;
          n = client->block_num_;
          RUX_LOGD(kCoapClientTag, "new Block1 size is %u, block number %u completed", 1u << (e + 4), n);
        } else {
          RUX_LOGD(kCoapClientTag,
                   "ignoring request to increase Block1 size, next block is not aligned on requested block "
                   "size boundary. (%zu x %u mod %zu = %zu != 0)",
                   sent_bytes / (client->block_num_ + 1), client->block_num_ + 1, asked, sent_bytes % asked);
        }
      }
      if (mid == client->last_block1_mid_) {
        RUX_LOGI(kCoapClientTag, "last block1 tid is equal to current received tid!");
        return COAP_RESPONSE_OK;
      }
      client->last_block1_mid_ = mid;
      size_t size = size_t{1} << (client->block_szx_ + 4);
      if ((client->block_num_ + 1) * size >= client->payload_.size() || status != 231) {
        RUX_LOGD(kCoapClientTag, "upload ready");
        client->Ready(status);
      } else {
        client->block_num_ = n + 1;
        client->block_more_ = (n + 2) * size < client->payload_.size();
        RUX_LOGI(kCoapClientTag, "send block %u", client->block_num_);
        if (!client->SendBlock1()) {
          RUX_LOGE(kCoapClientTag, "message_handler: error sending new request");
        } else {
          RUX_LOGD(kCoapClientTag, "reset wait time");
          client->wait_ms_ = 1000;
          client->wait_reset_ = true;
        }
      }
    } else {
      size_t length = 0;
      const uint8_t* data = nullptr;
      coap_get_data(received, &length, &data);
      RUX_LOGD(kCoapClientTag, "received response code = %d%02d, data size = %zu", code >> 5, code & 0x1f, length);
      client->Ready(status);
    }
  } else {
    RUX_LOGE(kCoapClientTag, "%d.%02d", code >> 5, code & 0x1f);
    size_t length = 0;
    const uint8_t* data = nullptr;
    if (coap_get_data(received, &length, &data) && length)
      RUX_LOGE(kCoapClientTag, "received error respose data : %zu bytes", length);
    client->Ready(status);
  }
  if (client->ready_) RUX_LOGI(kCoapClientTag, "tid:%d, type:%d, code:%d", mid, type, code);
  return COAP_RESPONSE_OK;
}

void CoapClient::NakHandler(coap_session_t* session, const coap_pdu_t*, const coap_nack_reason_t reason,
                            const coap_mid_t) {
  auto* client = static_cast<CoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  if (!client) {
    RUX_LOGE(kCoapClientTag, "can not get client from context.");
    return;
  }
  client->quit_ = 1;
  RUX_LOGE(kCoapClientTag, "nak_handler() reason:%d ", reason);
}

int CoapClient::EventHandler(coap_session_t* session, const coap_event_t event) {
  auto* client = static_cast<CoapClient*>(coap_get_app_data(coap_session_get_context(session)));
  if (!client) {
    RUX_LOGE(kCoapClientTag, "can not get client from context.");
    return 0;
  }
  if (event == COAP_EVENT_DTLS_CLOSED || event == COAP_EVENT_TCP_CLOSED || event == COAP_EVENT_SESSION_CLOSED) {
    RUX_LOGE(kCoapClientTag, "event_handler() event:%d ", event);
    client->quit_ = 1;
  }
  return 0;
}

}  // namespace rux
