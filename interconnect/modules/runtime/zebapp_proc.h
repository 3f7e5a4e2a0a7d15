// The request processor of message class 5, the app protocol: a client registers apps with the app
// manager (through its adapter) and drives discovery, connections and payloads; the app manager's
// events come back as class-5 callback envelopes. No request is ever answered with a result.
//
// An app id counts as this connection's only once the adapter has accepted its registration, and
// every later operation on an id this connection has not registered (for that role) is refused
// with an error line, so one client cannot reach or tear down another client's apps.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>

#include "appmanager/quv_app_manager.h"
#include "runtime/sdk_client.h"

namespace rux {

class RUXZebAppProc : public RUXMessageHandlerBase {
 public:
  static constexpr int kMsgClass = 5;

  explicit RUXZebAppProc(SDKClient* client, IQuvAppManager* appManager = GetQuvAppManagerInstance());
  ~RUXZebAppProc() override;
  bool CanHandle(const runtime::ipc::Message& msg) override { return msg.msg_class() == kMsgClass; }
  void HandleMessage(const runtime::ipc::Message& msg) override;

  class CallbackWrapper final : public IQuvAppCallback {
   public:
    explicit CallbackWrapper(RUXZebAppProc* owner) : owner_(owner) {}
    void Disable();
    void onAdvertisingResult(uint32_t appId, int32_t result) override;
    void onDiscoveryResult(uint32_t appId, int32_t result) override;
    void onEndpointFound(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                         const std::vector<uint8_t>& advData) override;
    void onConnectionInitiated(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                               const std::string& connInfo, const std::string& compNum,
                               const std::string& commData) override;
    void onConnectionResult(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                            int32_t result) override;
    void onDisconnection(uint32_t appId, uint32_t endpointId) override;
    void onPayloadSentResult(uint32_t appId, uint32_t endpointId, int32_t result) override;
    void onPayloadReceived(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
    void onEndpointLost(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo) override;

   private:
    // Logs, then under the lock builds and sends one callback envelope while enabled.
    template <class Build>
    void Send(const char* name, int msgType, uint32_t appId, Build&& build);
    RUXZebAppProc* owner_;
    std::mutex mutex_;
    bool enabled_ = true;
  };

  const std::set<uint16_t>& client_apps() const { return client_apps_; }
  const std::set<uint16_t>& server_apps() const { return server_apps_; }

 private:
  struct Request;
  static const Request kRequests[];
  // The set of the role (1 server, 2 client), or null for any other role.
  std::set<uint16_t>* AppsOf(uint32_t role);
  // True when this connection registered appId under role; otherwise logged.
  bool Owns(const char* op, uint32_t appId, uint32_t role);

  IQuvAppManager* app_manager_;
  std::shared_ptr<CallbackWrapper> callback_;
  std::set<uint16_t> client_apps_;
  std::set<uint16_t> server_apps_;
};

}  // namespace rux
