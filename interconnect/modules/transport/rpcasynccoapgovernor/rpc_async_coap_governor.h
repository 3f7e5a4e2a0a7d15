// Asynchronous remote method invocation over CoAP on IP, as the RMI layer's second-generation IP
// controller drives it: StartService once (with the DTLS choice and the RMI handler), the link
// status of every peer (DeliverRpcInfo), and SendMsg per message. Each message is one
// RpcCoapAsyncRequest (command and data) posted to the peer's "rux_request"; its completion gets
// the answer's code.
//
// Two workers: "RPCP" runs every send and every completion, in order, and never waits on the
// network (the clients' I/O threads do that); "RPSP" hands incoming messages to the RMI handler,
// one at a time. With DTLS the pair's identity and key come from the link's communication id and
// long-term key (peer_rules.h); a peer's key is in the server's table from its connected status to
// its disconnected one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/threading/base_thread.h"
#include "transport/rpc_ip_governor_info.h"
#include "transport/rpcasynccoapgovernor/async_coap_client.h"
#include "transport/rpcasynccoapgovernor/async_coap_server.h"

namespace rux {

namespace rpcasynccoapgovernor {

// (data, command); the result is ignored.
using RpcMessageHandler = std::function<int(const std::string& data, uint32_t cmd)>;

class RpcAsyncCoapGovernor : public ICoapMessageCallback {
 public:
  static constexpr int kConnected = 1;
  static constexpr int kDisconnected = 2;
  static constexpr uint32_t kSendRefused = 400;
  // Deliveries waiting for "RPSP": beyond this a stalled handler drops what peers send instead of
  // holding it all (each may be 64 KiB).
  static constexpr int kMaxPendingDeliveries = 256;

  // The process-wide governor, made on first use and destroyed at exit.
  static RpcAsyncCoapGovernor& GetInstance();

  RpcAsyncCoapGovernor();
  virtual ~RpcAsyncCoapGovernor();
  RpcAsyncCoapGovernor(const RpcAsyncCoapGovernor&) = delete;
  RpcAsyncCoapGovernor& operator=(const RpcAsyncCoapGovernor&) = delete;

  void DeInit();
  // 0, or -3 when the server could not start.
  int StartService(bool enableDtls, RpcMessageHandler handler);
  void DeliverRpcInfo(const RpcIpGovernorInfo& info);
  // Queues the message on "RPCP" and returns 1; the port argument is not used (the DTLS choice
  // picks the peer's port).
  int SendMsg(const std::string& identity, const std::string& ltk, std::string ip, uint32_t port, uint32_t cmd,
              std::string payload, CompletionCallback completion);
  bool GetCurrentEnableDtls() const { return mCurrentEnablDtls; }
  void OnRequest(std::shared_ptr<RequestMessage> request) override;

  // For tests and the driver.
  int ServerPort();
  size_t ServerPskCount();
  size_t ClientCount();
  std::shared_ptr<AsyncCoapClient> FindClient(const std::string& identity);
  // Runs a task on "RPCP" (in place once it has stopped).
  void RunOnSender(std::function<void()> task);

 private:
  void Init();
  int StartCoapServer(bool dtls);
  void StopCoapServer();
  std::shared_ptr<AsyncCoapClient> StartCoapClient(const std::string& identity, const std::string& key,
                                                   const std::string& ip, int port);
  void StopCoapClient(const std::string& identity, const std::string& ip, int port);
  void StopAllCoapClient();
  std::shared_ptr<AsyncCoapClient> GetCoapClient(const std::string& identity, const std::string& ip, int port);
  bool DoSendMsg(const std::string& identity, const std::string& ltk, const std::string& ip, uint32_t cmd,
                 const std::string& payload, const CompletionCallback& completion);
  void AddServerPsk(const std::string& identity, const std::string& key);
  void DelServerPsk(const std::string& identity);
  int CurrentPort() const;

  std::mutex clients_lock_;
  std::mutex server_lock_;
  std::map<std::string, std::shared_ptr<AsyncCoapClient>> clients_;
  std::shared_ptr<AsyncCoapServer> server_;
  base::threading::CBaseThread rpsp_;
  std::atomic<bool> mCurrentEnablDtls{false};
  std::atomic<int> pending_deliveries_{0};
  bool started_ = false;
  base::threading::CBaseThread rpcp_;
  // Posts to "RPCP" while it runs; DeInit turns it off before stopping the worker.
  std::mutex rpcp_gate_;
  bool rpcp_open_ = false;
  bool deinit_done_ = false;
};

}  // namespace rpcasynccoapgovernor
}  // namespace rux
