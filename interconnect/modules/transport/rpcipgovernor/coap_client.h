// The sending side of remote method invocation over IP: one CoapClient per call. The encoded
// request goes out as one confirmable GET on "rux_request" with an empty Uri-Host (left out over
// DTLS) and an empty token, in 1024-byte Block1 blocks (Size1 on each, one block per
// acknowledgement, following a smaller size the server asks for) when longer. The call reports one
// status through its relay: the final answer's code (class × 100 + detail), 505 for a NACK, reset
// or closed session, 506 when the wait ran out, 507 when the request could not be sent; nothing
// after client_quit. An answer counts only for the datagram in flight: an answer to an earlier
// block that a reordering link delivers late changes nothing.
//
// Calls do not own libcoap state: they run on the process's CoAP client pool (coap_client_pool.h),
// which keeps one session per peer on one thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <coap3/coap.h>

#include "transport/rpcipgovernor/coap_message.h"

namespace rux {

class CoapClient : public std::enable_shared_from_this<CoapClient> {
 public:
  using ResultRelay = int (*)(int status, int request_id);
  using Clock = std::chrono::steady_clock;
  static constexpr int kNack = 505;
  static constexpr int kTimeout = 506;
  static constexpr int kIoError = 507;

  CoapClient();
  virtual ~CoapClient();
  CoapClient(const CoapClient&) = delete;
  CoapClient& operator=(const CoapClient&) = delete;

  void client_set_dtls();
  // Resolves the peer and, over DTLS, reads the key; -1 when either fails.
  int client_init(const std::string& address, unsigned port);
  // Keeps the encoded request for the call.
  int client_send_one_request(const uint8_t* data, size_t length);
  // Hands the call to the pool; the first datagram goes out on the pool's thread.
  void client_start(int wait_seconds, int request_id);
  // The call ends without a report; a call under way leaves its session, which is rebuilt.
  void client_quit();

  void set_result_relay(ResultRelay relay) { relay_ = relay; }
  void set_psk_file(const std::string& path) { psk_file_ = path; }

  // The pool's side, on its thread only.
  const std::string& peer_key() const { return peer_key_; }
  const coap_address_t& destination() const { return dst_; }
  bool dtls() const { return dtls_; }
  const std::string& psk() const { return psk_; }
  bool quit() const { return client_quit_.load(); }
  Clock::time_point deadline() const { return deadline_; }
  // Sends the first datagram on the peer's session; false when it could not be sent.
  bool Begin(coap_session_t* session);
  // A response on the call's session; true once the call has its status.
  bool OnResponse(coap_session_t* session, const coap_pdu_t* received, coap_mid_t mid);
  int status() const { return status_; }
  // Reports the status through the relay unless the call was quit.
  void Report(int status);

 private:
  coap_pdu_t* NewRequest(coap_session_t* session) const;
  bool SendBlock1(coap_session_t* session);
  // Sends a request made by NewRequest and notes its message id; false when it could not be sent.
  bool Send(coap_session_t* session, coap_pdu_t* pdu);
  void Ready(int status);

  ResultRelay relay_ = nullptr;
  std::atomic<bool> client_quit_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> reported_{false};
  bool dtls_ = false;
  std::string psk_file_;
  std::string psk_;
  std::string peer_key_;
  coap_address_t dst_{};
  int wait_seconds_ = 0;
  int request_id_ = 0;
  std::string payload_;
  Clock::time_point deadline_{};
  // What is in flight: an answer is taken only for it (a piggybacked one by its message id, a
  // block's by its block number), never for an earlier datagram answered late.
  coap_mid_t request_mid_ = COAP_INVALID_MID;
  coap::Block block2_wanted_{};
  bool block_mode_ = false;
  bool ready_ = false;
  int status_ = 0;
  uint32_t block_num_ = 0;
  bool block_more_ = false;
  uint8_t block_szx_ = 6;
  bool fetching_blocks_ = false;
};

}  // namespace rux
