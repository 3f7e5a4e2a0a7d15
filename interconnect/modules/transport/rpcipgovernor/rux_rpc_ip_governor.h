// Remote method invocation over IP as the RMI layer's IP CoAP controller uses it: StartServer once
// per runtime with the message handler, and one governor per outgoing call with SendRequest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/rpcipgovernor/coap_client.h"
#include "transport/rpcipgovernor/coap_server.h"

namespace rux {

class RuxRpcIpGovernor {
 public:
  // Request data and command number; 0 is success.
  using MessageHandler = std::function<int(const std::string& data, unsigned cmd)>;
  // Status and request id, on the client's thread.
  using SendCallback = int (*)(int status, int request_id);

  RuxRpcIpGovernor() = default;
  ~RuxRpcIpGovernor();
  RuxRpcIpGovernor(const RuxRpcIpGovernor&) = delete;
  RuxRpcIpGovernor& operator=(const RuxRpcIpGovernor&) = delete;

  // The bound port; -3 when this governor has a server or the set-up failed, -2 for no handler.
  int StartServer(MessageHandler handler);
  // 0 when the call was handed to the peer's session (a send that then fails reports 507); -2 for
  // no callback, -3 when this governor already has a client, the port is above 65535, the address
  // does not resolve or the DTLS key is missing.
  int SendRequest(const std::string& address, unsigned port, int wait_seconds, int cmd, int request_id,
                  const std::string& data, SendCallback callback);

  // The DTLS switch; off unless set. The key is the provisioned setting (rpc_psk.h).
  void SetDtls(bool on) { dtls_ = on; }
  void SetPskFile(const std::string& path) { psk_file_ = path; }
  CoapServer* server() { return server_.get(); }

  static int OnServerRequest(const uint8_t* data, size_t size, std::vector<uint8_t>* answer);
  static int OnClientResult(int status, int request_id);

 private:
  bool dtls_ = false;
  std::string psk_file_;
  std::unique_ptr<CoapServer> server_;
  std::shared_ptr<CoapClient> client_;
};

}  // namespace rux
