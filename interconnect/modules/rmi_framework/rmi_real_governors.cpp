// Adapters from the RMI controllers' governor interfaces to the runtime's CoAP governors.
#include <mutex>

#include "rmi_framework/rmi_governors.h"
#include "transport/rpcasynccoapgovernor/rpc_async_coap_governor.h"
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

namespace rux {
namespace rmi {

namespace {

// The RPC-over-IP governor relays results through one plain function for the whole process.
std::mutex g_result_mutex;
// Callback of the latest SendRequest, guarded by g_result_mutex. Each send replaces it, so results
// of several requests go through the same callback and are told apart by their request id.
IRpcIpGovernor::ResultFn g_result;

// Copies the callback under the lock and calls it after the lock is released. Called under the
// lock, a callback that starts another request would block on the same mutex in SendRequest.
int RelayResult(int status, int requestId) {
  IRpcIpGovernor::ResultFn fn;
  {
    std::lock_guard<std::mutex> lock(g_result_mutex);
    fn = g_result;
  }
  if (fn) fn(status, requestId);
  return 0;
}

class IpGovernor final : public IRpcIpGovernor {
 public:
  int StartServer(MessageHandler handler) override { return governor_.StartServer(std::move(handler)); }
  int SendRequest(const std::string& ip, unsigned port, int waitSeconds, int cmd, int requestId,
                  const std::string& payload, ResultFn done) override {
    {
      std::lock_guard<std::mutex> lock(g_result_mutex);
      // Stored before the send starts, so that even an immediate result finds its callback.
      g_result = std::move(done);
    }
    return governor_.SendRequest(ip, port, waitSeconds, cmd, requestId, payload, &RelayResult);
  }

 private:
  RuxRpcIpGovernor governor_;
};

class AsyncGovernor final : public IRpcAsyncGovernor {
 public:
  using Governor = rpcasynccoapgovernor::RpcAsyncCoapGovernor;
  int StartService(bool enableDtls, MessageHandler handler) override {
    // The lambda owns a copy of the handler. An empty handler answers -1 here, where calling it
    // would throw.
    return Governor::GetInstance().StartService(
        enableDtls, [handler](const std::string& data, uint32_t cmd) { return handler ? handler(data, cmd) : -1; });
  }
  int SendMsg(const std::string& address, const std::string& ltk, const std::string& ip, uint32_t port, uint32_t cmd,
              const std::string& payload, Completion done) override {
    // Only the status code is passed on; the other two arguments of the governor's callback are
    // ignored. done is copied into the lambda because the answer comes after this call has
    // returned.
    return Governor::GetInstance().SendMsg(address, ltk, ip, port, cmd, payload,
                                           [done](uint32_t code, uint32_t, std::string) {
                                             if (done) done(code);
                                             return 0;
                                           });
  }
  void DeliverRpcInfo(const RmiLinkInfo& link) override {
    RpcIpGovernorInfo info;
    info.role = link.role;
    info.connStat = link.connStat;
    info.ltk = link.ltk;
    info.ip = link.ip;
    info.rmi_port = link.rmiPort;
    info.communication_Identification_ = link.communicationId;
    Governor::GetInstance().DeliverRpcInfo(info);
  }
  bool GetCurrentEnableDtls() override { return Governor::GetInstance().GetCurrentEnableDtls(); }
};

}  // namespace

RmiTransports RealTransports() {
  // Static, so the pointer given out below stays valid after this function returns and every
  // caller shares one adapter.
  static AsyncGovernor async;
  RmiTransports t;
  t.makeIpGovernor = [] { return std::unique_ptr<IRpcIpGovernor>(new IpGovernor()); };
  t.async = &async;
  // Once cleared, RelayResult finds no callback and ignores later results.
  t.release = [] {
    std::lock_guard<std::mutex> lock(g_result_mutex);
    g_result = nullptr;
  };
  return t;
}

}  // namespace rmi
}  // namespace rux
