// The CoAP server of the asynchronous RPC governor: one resource, "rux_request", for POST, on all
// IPv4 interfaces, plain on UDP 56683 or DTLS on 56694 (the next free of six when busy). Block-wise
// uploads are put back together by the shared slice processor (which caps and times out what a
// peer leaves half done); every complete request goes to the message callback and is answered
// 2.04. With DTLS only PSK identities of its table may shake hands; the table is filled from the
// peers' link status, and neither identities' keys nor keys are logged. The DTLS endpoint sits
// behind DtlsHelloGate: nothing is kept for a peer before it returns a hello cookie, and half-open
// handshakes are bounded per source address and in total.
//
// libcoap runs on the server's own thread "RCOS" only; Destory wakes it through an eventfd beside
// libcoap's descriptor. A confirmable request repeated with the same message id from the same peer
// (its ACK was lost) is answered again without a second delivery.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <coap3/coap.h>

#include "transport/rpcasynccoapgovernor/dtls_hello_gate.h"
#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/coap_slice_processing.h"

namespace rux {

// Receives every complete request of the asynchronous server, on the server's thread.
class ICoapMessageCallback {
 public:
  virtual void OnRequest(std::shared_ptr<RequestMessage> request) = 0;

 protected:
  ~ICoapMessageCallback() = default;
};

namespace rpcasynccoapgovernor {

struct IdDeft {
  std::string identity;
  std::string key;
};

class AsyncCoapServer {
 public:
  AsyncCoapServer();
  ~AsyncCoapServer();
  AsyncCoapServer(const AsyncCoapServer&) = delete;
  AsyncCoapServer& operator=(const AsyncCoapServer&) = delete;

  void EnableDtls();
  void SetResqCallback(ICoapMessageCallback* callback);
  // 0, or -1 when no endpoint could be made on the port or the five above it.
  int Init(int udp_port, int dtls_port);
  bool IsRunning() const { return running_; }
  void StartThread();
  void AddDtlsPsk(const std::string& identity, const std::string& key);
  void DelDtlsPsk(const std::string& identity);
  void ClearAllPsk();
  // Stops the thread, frees the context and empties the PSK table. Idempotent.
  void Destory();

  int port() const { return port_; }
  bool dtls() const { return dtls_; }
  size_t PskCount();
  CoapSliceProcessing& slices() { return *slices_; }

 private:
  coap_context_t* get_server_context(const char* host, int port);
  void AddResource();
  void ServerLoop();
  void Handle(const coap::Message& request, const std::string& address, int peer_port, coap::Message* response);
  static void HandleRequest(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                            const coap_string_t* query, coap_pdu_t* response);
  static const coap_bin_const_t* ValidateIdentity(coap_bin_const_t* identity, coap_session_t* session, void* arg);
  static int OnSessionEvent(coap_session_t* session, coap_event_t event);

  struct Answered {
    std::string address;
    int port;
    uint16_t mid;
    int64_t at_ms;
    coap::Message response;
  };

  std::shared_ptr<CoapSliceProcessing> slices_;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  coap_context_t* context_ = nullptr;
  std::thread thread_;
  bool dtls_ = false;
  std::atomic<bool> running_{false};
  ICoapMessageCallback* callback_ = nullptr;
  std::mutex psk_lock_;
  std::map<std::string, std::shared_ptr<IdDeft>> psk_table_;
  // The key handed to libcoap by the last identity check (it copies it); RCOS only.
  std::string validated_key_;
  coap_bin_const_t validated_{0, nullptr};
  int wake_fd_ = -1;
  std::deque<Answered> answered_;  // RCOS only
  std::unique_ptr<DtlsHelloGate> gate_;  // DTLS only; RCOS only once the thread runs
};

}  // namespace rpcasynccoapgovernor
}  // namespace rux
