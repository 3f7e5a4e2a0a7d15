// The CoAP services that carry remote method invocation over IP, as the RMI controllers see them:
// the RPC-over-IP governor (one per outgoing request, plus one whose server receives first-version
// messages) and the asynchronous RPC service used for blocks. The runtime's own are the
// RuxRpcIpGovernor and the RpcAsyncCoapGovernor (RealTransports); tests put an in-memory loopback
// in their place.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace rux {
namespace rmi {

// (payload, command) of a received message; the result goes back to the transport.
using MessageHandler = std::function<int(const std::string& payload, unsigned cmd)>;

class IRpcIpGovernor {
 public:
  // (status, request id) once the peer answered or the wait ended: the peer's code, or 505 (client
  // stopped), 506 (no answer in time), 507 (send error).
  using ResultFn = std::function<void(int status, int requestId)>;
  virtual ~IRpcIpGovernor() = default;
  // The listening port (> 0), or a negative code.
  virtual int StartServer(MessageHandler handler) = 0;
  // >= 0 when the send started; negative when it could not.
  virtual int SendRequest(const std::string& ip, unsigned port, int waitSeconds, int cmd, int requestId,
                          const std::string& payload, ResultFn done) = 0;
};

// One peer link as the asynchronous service learns of it.
struct RmiLinkInfo {
  uint8_t role = 0;
  uint8_t connStat = 0;  // 1 connected, 2 gone
  std::string ltk;
  std::string ip;
  uint32_t rmiPort = 0;
  std::string communicationId;  // client id followed by the service id
};

class IRpcAsyncGovernor {
 public:
  // The peer's status: 200..299 accepted.
  using Completion = std::function<void(uint32_t status)>;
  virtual ~IRpcAsyncGovernor() = default;
  virtual int StartService(bool enableDtls, MessageHandler handler) = 0;
  virtual int SendMsg(const std::string& address, const std::string& ltk, const std::string& ip, uint32_t port,
                      uint32_t cmd, const std::string& payload, Completion done) = 0;
  virtual void DeliverRpcInfo(const RmiLinkInfo& info) = 0;
  virtual bool GetCurrentEnableDtls() = 0;
};

struct RmiTransports {
  std::function<std::unique_ptr<IRpcIpGovernor>()> makeIpGovernor;
  IRpcAsyncGovernor* async = nullptr;  // not owned; outlives the controller
  // Called by the controller's destructor: results that come in later must not reach it.
  std::function<void()> release;
};

// The runtime's governors. Their message handler and result relay are process-wide, so one
// controller per process uses them.
RmiTransports RealTransports();

}  // namespace rmi
}  // namespace rux
