// The legacy app facade: older SDK clients reach the app manager through the app-protocol
// processor, which calls IQuvAppManager. Every operation is forwarded to the app manager; each
// app's legacy callback is wrapped in a bridge, an IAppManagerCallback that turns the app
// manager's callbacks into legacy ones: endpoint and connection records become JSON texts, the
// level-carrying forms are folded into the legacy ones, and callbacks the legacy interface lacks
// are logged and dropped.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_manager.h"

// The legacy callback, implemented by the app-protocol processor.
class IQuvAppCallback {
 public:
  virtual void onAdvertisingResult(uint32_t appId, int32_t result) = 0;
  virtual void onDiscoveryResult(uint32_t appId, int32_t result) = 0;
  virtual void onEndpointFound(uint32_t appId, uint32_t endpointId, const std::string& endpointJson,
                               const std::vector<uint8_t>& appData) = 0;
  virtual void onConnectionInitiated(uint32_t appId, uint32_t endpointId, const std::string& endpointJson,
                                     const std::string& connectionJson, const std::string& compareNumber,
                                     const std::string& privateSetting) = 0;
  virtual void onConnectionResult(uint32_t appId, uint32_t endpointId, const std::string& endpointJson,
                                  int32_t result) = 0;
  virtual void onDisconnection(uint32_t appId, uint32_t endpointId) = 0;
  virtual void onPayloadSentResult(uint32_t appId, uint32_t endpointId, int32_t result) = 0;
  virtual void onPayloadReceived(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual void onEndpointLost(uint32_t appId, uint32_t endpointId, const std::string& endpointJson) = 0;

 protected:
  ~IQuvAppCallback() = default;
};

namespace rux {

// The JSON texts of the legacy callbacks: compact, members sorted by name, invalid UTF-8 refused
// (logged "Exception %s", empty text). A null record gives the empty text.
std::string EndpointInfoJson(const AppEndPointInfo* info);
std::string ConnectionInfoJson(const AppConnectionInfo* info);

class IQuvAppManager {
 public:
  virtual ~IQuvAppManager() = default;
  virtual int init() = 0;
  virtual int deinit() = 0;
  // 0 when the app manager took the registration; -1 when the facade already holds the app id for
  // that role, or the app manager refused it.
  virtual int registerApp(uint32_t appId, int role, IQuvAppCallback* cb) = 0;
  virtual int startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                               const std::string& privateSetting) = 0;
  virtual int stopAdvertising(uint32_t appId) = 0;
  virtual int startDiscovery(uint32_t appId, const std::vector<uint8_t>& commData, int discType, int commType,
                             int dataType) = 0;
  virtual int stopDiscovery(uint32_t appId) = 0;
  virtual int requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) = 0;
  virtual int acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int connLevel) = 0;
  virtual int rejectConnection(uint32_t appId, int role, uint32_t endpointId, int connLevel) = 0;
  virtual int disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) = 0;
  virtual int sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual int destroy(uint32_t appId, int role) = 0;
};

// The app manager's callback for one app registered through the facade; holds the legacy
// callback without owning it (null: every callback is logged and dropped).
class AppMgrToQuvCbBridge final : public IAppManagerCallback {
 public:
  explicit AppMgrToQuvCbBridge(IQuvAppCallback* cb) : quv_cb_(cb) {}
  void onAdvertisingResult(int appId, int result) override;
  void onDiscoveryResult(int appId, int result) override;
  void onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                       const std::vector<uint8_t>& appData) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, std::string compareNumber,
                             const std::string& privateSetting) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                             const AppConnectionInfo* connInfo, std::string compareNumber,
                             const std::string& privateSetting) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                          const AppConnectionInfo* connInfo, int result) override;
  void onDisconnection(int appId, int endpointId) override;
  // The client side's form: folded into the legacy disconnection.
  void onDisconnection(int appId, int endpointId, int connLevel) override;
  void onPayloadSentResult(int appId, int endpointId, int result) override;
  void onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) override;
  void onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) override;
  void onInviteConnection(int appId, int code, const std::string& text) override;
  void onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                            const std::vector<uint8_t>& appData) override;
  void onOobInfoCreatedResult(int requestId, int code, const std::string& info) override;

 private:
  IQuvAppCallback* quv_cb_;
};

class QuvAppManager final : public IQuvAppManager {
 public:
  explicit QuvAppManager(IAppManager* appManager) : app_manager_(appManager) {}
  int init() override;
  int deinit() override;
  int registerApp(uint32_t appId, int role, IQuvAppCallback* cb) override;
  int startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                       const std::string& privateSetting) override;
  int stopAdvertising(uint32_t appId) override;
  int startDiscovery(uint32_t appId, const std::vector<uint8_t>& commData, int discType, int commType,
                     int dataType) override;
  int stopDiscovery(uint32_t appId) override;
  int requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) override;
  int acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int connLevel) override;
  int rejectConnection(uint32_t appId, int role, uint32_t endpointId, int connLevel) override;
  int disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) override;
  int sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int destroy(uint32_t appId, int role) override;

 private:
  using Bridges = std::map<uint16_t, std::unique_ptr<AppMgrToQuvCbBridge>>;
  // Client bridges for role 2, server bridges for any other role.
  Bridges& BridgesOf(int role) { return role == kAppRoleClient ? client_bridges_ : server_bridges_; }
  IAppManager* app_manager_;
  std::mutex mutex_;
  Bridges client_bridges_;
  Bridges server_bridges_;
};

IQuvAppManager* GetQuvAppManagerInstance();

}  // namespace rux
