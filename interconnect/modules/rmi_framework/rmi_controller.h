// Remote method invocation (RMI): the single entry through which the service manager and the
// event station reach the runtimes of peer devices, and through which those peers' messages reach
// the service manager.
//
// Outbound, sendControlCommand takes a request slot (the request id) and lets the first transport
// controller of the chain that can reach the peer carry the message: CoAP on IP when the link has
// an IP address, else Bluetooth through the app manager; the end of the chain refuses. Blocks go
// through the asynchronous CoAP service instead. Inbound, the command of a message indexes the
// handler table (rmi_handlers.h); the chain controllers decrypt first (rmi_encryptors.h).
//
// The request table: 1024 slot pairs (request, response) indexed by request id. A pair is taken
// from the store in sendControlCommand to the transport's result (requestResultHandler), or freed
// at once when no controller could carry the message. One mutex guards the table, the id cursor,
// the per-request governors and the first-version peers; it is never held while a controller,
// handler or callback runs.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "rmi_framework/rmi_governors.h"
#include "rmi_framework/rmi_types.h"
#include "service_manager/service_ports.h"

namespace rux {

class IAppManager;
class ServiceManagerV2;

namespace rmi {

struct SM_Request {
  SM_Command cmd = KREQUEST;
  std::string payload;  // serialised, before any encryption
  std::function<void(int)> callback;
};

struct SM_Response {
  int rspCode = -1;
  std::function<void(int requestId, int rspCode)> callback = [](int, int) {};
};

struct RmiContext;
// A handler of the command table: the payload of one received message, already decrypted.
using CommandHandler = int (*)(RmiContext& ctx, const std::string& payload);

// A first-version peer owed a response, by the client id of its request.
struct V1Peer {
  std::string ip;
  int port = 0;
  std::chrono::steady_clock::time_point since;
};

struct RmiContext {
  // First-version peers kept at most, and for how long.
  static constexpr size_t kMaxV1Peers = 256;
  static constexpr std::chrono::seconds kV1PeerAge{120};

  std::mutex mutex;  // the slots, rpcGovernors, lastRequestId, v1Requests
  std::array<std::shared_ptr<SM_Request>, kRequestSlots> requests;
  std::array<std::shared_ptr<SM_Response>, kRequestSlots> responses;
  std::array<std::shared_ptr<IRpcIpGovernor>, kRequestSlots> rpcGovernors;
  int lastRequestId = 0;
  std::map<std::string, V1Peer> v1Requests;

  std::atomic<int> coapServerPort{0};
  IAppManager* appManager = nullptr;       // carries Bluetooth messages
  ServiceManagerV2* serviceManager = nullptr;  // target of every handler
  std::array<CommandHandler, kCommandCount> handlers{};
  RmiTransports transports;
  // The controller's requestResultHandler and dispatchCommand.
  std::function<int(int rspCode, int requestId)> resultHandler;
  std::function<int(const std::string& payload, unsigned cmd)> dispatch;

  // (request, response) of a taken id; both empty otherwise.
  std::pair<std::shared_ptr<SM_Request>, std::shared_ptr<SM_Response>> take(int id);
  // Files a first-version peer (replacing its entry), dropping aged entries and the oldest beyond the cap.
  void rememberV1Peer(const std::string& clientId, const std::string& ip, int port);
};

// The transport controllers: a chain of responsibility (see the .cpp for each one's checks).
class BaseController {
 public:
  BaseController(RmiContext& ctx, bool enabled, bool encrypt) : ctx_(ctx), enabled_(enabled), encrypt_(encrypt) {}
  virtual ~BaseController() = default;
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;

  virtual int virtualTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id);
  // The chain walk: this controller's own task when it can, else the next one; -1 at the end.
  int dispatchTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id);
  virtual void handleMsgRecived(const std::vector<uint8_t>& bytes);
  // A received message: decrypted when this controller encrypts, then its command's handler.
  int service_handler(const std::string& payload, unsigned cmd);

  void setEnabled(bool on) { enabled_ = on; }
  bool isEncrypt() const { return encrypt_; }
  void setNext(std::unique_ptr<BaseController> next) { next_ = std::move(next); }
  BaseController* next() const { return next_.get(); }

 protected:
  // The payload to send for the request: encrypted for peers of 1.5 or later when this controller
  // encrypts. False when it must not go out (a data field that could not be encrypted).
  bool outboundPayload(const AgentEndpointInfo& peer, const SM_Request& req, std::string& out);

  RmiContext& ctx_;
  std::unique_ptr<BaseController> next_;
  bool enabled_;
  bool encrypt_;
};

class BtController : public BaseController {
 public:
  using BaseController::BaseController;
  int virtualTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id) override;
  // The Bluetooth form: the payload followed by one command byte.
  void handleMsgRecived(const std::vector<uint8_t>& bytes) override;
};

class IpCoapController : public BaseController {
 public:
  // Starts the server that receives first-version messages.
  IpCoapController(RmiContext& ctx, bool enabled, bool encrypt);
  int virtualTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id) override;

 private:
  std::unique_ptr<IRpcIpGovernor> governor_;
};

// Blocks over the asynchronous CoAP service, and that service's received messages.
class IpCoapControllerV2 {
 public:
  explicit IpCoapControllerV2(RmiContext& ctx) : ctx_(ctx) {}
  void start(bool enableDtls);
  void deliverRpcInfo(const RmiLinkInfo& info);
  int sendBlockData(const LevelConnInfo& conn, const AgentEndpointInfo& peer, const std::string& address,
                    const std::shared_ptr<SM_Request>& req);

 private:
  RmiContext& ctx_;
  std::mutex mutex_;  // start
};

// Links each controller to the one behind it; the first is returned.
std::unique_ptr<BaseController> buildControllerChain(std::vector<std::unique_ptr<BaseController>> list);

class RMIController : public IRmiController, public IRmiInceptor {
 public:
  // The process-wide controller, which the process-wide service manager initialises.
  static RMIController& GetInstance();
  RMIController() = default;
  ~RMIController() override;
  RMIController(const RMIController&) = delete;
  RMIController& operator=(const RMIController&) = delete;

  // Wires the context and builds the controllers over the given transports; registers with the
  // app manager (when there is one) as its RMI interceptor.
  void init(ServiceManagerV2* manager, IAppManager* apps, RmiTransports transports);

  // -1 when not initialised, the link is not connected, the table is full or no controller could
  // carry the message; 0 when one took it.
  int sendControlCommand(const LevelConnInfo& conn, const AgentEndpointInfo& peer, SM_Command cmd,
                         const std::string& payload);
  int sendBlock(const LevelConnInfo& conn, const AgentEndpointInfo& peer, std::function<void(int)> callback,
                SM_Command cmd, const RUXServiceProto::RUXBlock& block);
  int sendV1Response(const RUXServiceProto::RUXResponse& response) override;
  void startRpcService(bool enableDtls);
  void deliverRpcInfo(const RmiLinkInfo& info);

  // IRmiInceptor: posted to the "RMI RECEIVE Thread"; handleMsgIntercept runs there.
  void intercept(uint8_t controllerType, int flag, std::shared_ptr<const std::vector<uint8_t>> payload) override;
  void handleMsgIntercept(uint8_t controllerType, int flag, const std::shared_ptr<const std::vector<uint8_t>>& payload);

  // A transport's result for a request id: 0, -1 for an id not taken, -2 when it was freed meanwhile.
  int requestResultHandler(int rspCode, int requestId);
  // A received message's command handler, without decryption; -1 for a command above 10.
  int dispatchCommand(const std::string& payload, unsigned cmd);

  // IRmiController, as the service manager's agents call it.
  uint32_t serverPort() override { return static_cast<uint32_t>(ctx_.coapServerPort.load()); }
  int send(const LevelConnInfo& level, const AgentEndpointInfo& peer, int type, const std::string& payload) override;
  int sendMessage(const LevelConnInfo& level, const AgentEndpointInfo& peer, std::function<void(int)> done,
                  int command, const std::string& message) override;
  void transmitRPCIpGovernorInfo(const RpcIpGovernorInfo& info) override;

  RmiContext& context() { return ctx_; }
  BaseController* chainHead() { return chain_.get(); }

 private:
  RmiContext ctx_;
  std::mutex init_mutex_;  // chain_, controllers_, rpc_
  std::unique_ptr<BaseController> chain_;
  std::array<BaseController*, 3> controllersByType_{};
  std::unique_ptr<IpCoapControllerV2> rpc_;
};

// The process-wide controller's server port (0 until its server started).
int getCoapServerPort();

}  // namespace rmi
}  // namespace rux
