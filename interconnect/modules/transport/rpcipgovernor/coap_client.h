// The sending side of remote method invocation over IP: one client per call, with its own libcoap
// context and session to the peer. The encoded request goes out as one confirmable GET on
// "rux_request" with an empty Uri-Host (left out over DTLS) and an empty token, in 1024-byte
// Block1 blocks (Size1 on each, one block per acknowledgement, following a smaller size the
// server asks for) when longer. The client then waits on its own detached thread, which shares
// ownership of the client, and reports one status through its relay: the final answer's code
// (class × 100 + detail), 505 for a NACK, reset or closed session, 506 when the wait ran out, 507
// for an I/O error; nothing after client_quit.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <coap3/coap.h>

namespace rux {

class CoapClient : public std::enable_shared_from_this<CoapClient> {
 public:
  using ResultRelay = int (*)(int status, int request_id);
  static constexpr int kNack = 505;
  static constexpr int kTimeout = 506;
  static constexpr int kIoError = 507;

  CoapClient();
  virtual ~CoapClient();
  CoapClient(const CoapClient&) = delete;
  CoapClient& operator=(const CoapClient&) = delete;

  void client_set_dtls();
  int client_init(const std::string& address, unsigned port);
  int client_send_one_request(const uint8_t* data, size_t length);
  void client_start(int wait_seconds, int request_id);
  void client_quit();
  void release_resources();

  void set_result_relay(ResultRelay relay) { relay_ = relay; }
  void set_psk_file(const std::string& path) { psk_file_ = path; }

 private:
  void client_thread_main();
  coap_pdu_t* NewRequest();
  bool SendBlock1();
  void Ready(int status);

  static coap_response_t MessageHandler(coap_session_t* session, const coap_pdu_t* sent,
                                        const coap_pdu_t* received, const coap_mid_t mid);
  static void NakHandler(coap_session_t* session, const coap_pdu_t* sent, const coap_nack_reason_t reason,
                         const coap_mid_t mid);
  static int EventHandler(coap_session_t* session, const coap_event_t event);

  ResultRelay relay_ = nullptr;
  std::atomic<int> quit_{0};
  bool dtls_ = false;
  std::atomic<bool> client_quit_{false};
  int wait_seconds_ = 0;
  int request_id_ = 0;
  std::string payload_;
  coap_context_t* context_ = nullptr;
  coap_session_t* session_ = nullptr;
  int last_block2_mid_ = -1;
  bool block_mode_ = false;
  int ready_ = 0;
  int status_ = 0;
  uint32_t block_num_ = 0;
  bool block_more_ = false;
  uint8_t block_szx_ = 6;
  int last_block1_mid_ = -1;
  int wait_ms_ = 0;
  bool wait_reset_ = false;
  bool fetching_blocks_ = false;
  int scheme_ = 0;
  std::string psk_file_;
  std::shared_ptr<CoapClient> self_;  // held by the running thread
};

}  // namespace rux
