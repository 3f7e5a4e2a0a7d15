// The receiving side of remote method invocation over IP: one server per runtime on UDP port
// 55683 (the next free of six when busy), single resource "rux_request", GET only.
//
// Plain UDP is read from the server's own socket and framed with the CoAP message view: deployed
// clients send an empty Uri-Host, which libcoap 4.3 resets as malformed before any handler runs.
// With DTLS switched on, libcoap serves a DTLS endpoint (55694 upward) with the pre-shared key,
// and its requests go through the same handling.
//
// Everything runs on the "RMI Coap Server Thread": the slice processor, the request callback and
// the answers. Answers are piggybacked on the ACK. A confirmable request repeated with the same
// message id from the same peer (a lost ACK) gets the same answer again without reaching the
// callback. Datagrams that do not decode are logged and dropped.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/coap_slice_processing.h"

struct coap_context_t;
struct coap_resource_t;
struct coap_session_t;
struct coap_pdu_t;
struct coap_string_t;

namespace rux {

class CoapServer {
 public:
  // Takes the complete payload and fills the answer; 0 success. kUndecodable: the payload is not a
  // request of this protocol (answered 4.00).
  using RequestCallback = int (*)(const uint8_t* data, size_t size, std::vector<uint8_t>* answer);
  static constexpr int kUndecodable = -400;

  CoapServer();
  virtual ~CoapServer();
  CoapServer(const CoapServer&) = delete;
  CoapServer& operator=(const CoapServer&) = delete;

  void server_set_dtls(const std::string& key);
  int server_init(int udp_port, int dtls_port);
  void set_resq_callback(RequestCallback callback);
  void server_start();
  void server_quit();

  int port() const { return port_; }
  bool running() const { return running_; }
  CoapSliceProcessing& slices() { return *slice_processor_; }

  // One request from a peer: the response to send, or false when nothing is sent. Runs on the
  // server thread; public for the DTLS handler.
  bool HandleRequest(const coap::Message& request, const std::string& peer_address, int peer_port,
                     coap::Message* response);

 private:
  int get_server_socket(int port);
  coap_context_t* get_server_context(const char* address, int port);
  void server_thread_main();
  void HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& peer);
  static void OnDtlsGet(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                        const coap_string_t* query, coap_pdu_t* response);

  struct Answered {
    uint32_t address;
    uint16_t port;
    uint16_t mid;
    int64_t at_ms;
    std::string bytes;
  };

  int port_ = 0;
  std::shared_ptr<CoapSliceProcessing> slice_processor_;
  std::atomic<bool> quit_{false};
  coap_context_t* context_ = nullptr;
  std::thread thread_;
  bool dtls_ = false;
  std::string psk_;
  uint8_t key_[64] = {};
  int key_length_ = 0;
  bool key_defined_ = false;
  std::string identity_hint_ = "NnsQxzMufu";
  std::atomic<bool> running_{false};
  RequestCallback callback_ = nullptr;
  int sock_ = -1;
  int wake_fd_ = -1;
  uint16_t next_mid_ = 0;
  std::deque<Answered> answered_;
};

}  // namespace rux
