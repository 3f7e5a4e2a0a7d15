// The local service agent: one per service that a server application on this device advertises.
// It advertises the service through the app manager (the service type's id as app id, the two-byte
// service header in front of the app data), is that app's callback in the server role, keeps one
// RemoteClient per remote peer, reports every connection step to the server application, runs the
// connect handshake with each local client in a ServiceConnStateMgr on the "Service Thread", and
// hands requests, responses and blocks on.
//
// Locks: remoteClientsLock guards the remote-client table, stateMgrsLock the state managers; each
// RemoteClient guards its own fields and hands them out as copies. No lock is held while the agent
// calls out (the app manager, the server callback, the client agents, the remote-method layer), and
// the two table locks are never held together.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "appmanager/app_manager.h"
#include "appmanager/conn_object_base.h"
#include "service_manager/agent_common.h"
#include "service_manager/local_handshake.h"
#include "service_manager/rux_callbacks.h"
#include "service_manager/service_ports.h"

namespace rux {

class ServiceManagerV2;

// The record of one registered service: name, type, the uuid its server gave it, app data.
class IRUXService {
 public:
  IRUXService(std::string name, std::string type, std::string uuid, std::string appData)
      : name(std::move(name)), type(std::move(type)), uuid(std::move(uuid)), appData(std::move(appData)) {}
  virtual ~IRUXService() = default;
  const std::string name;
  const std::string type;
  const std::string uuid;
  const std::string appData;
};

class RemoteClient {
 public:
  RemoteClient(std::string clientId, std::string type, const AgentEndpointInfo& info)
      : clientId_(std::move(clientId)), type_(std::move(type)), info_(info) {}
  virtual ~RemoteClient() = default;

  const std::string& clientId() const { return clientId_; }
  const std::string& type() const { return type_; }
  AgentEndpointInfo getInfo() const;
  void setInfo(const AgentEndpointInfo& info);
  // Levels 0 to 2; any other is logged and read as level 0.
  LevelConnInfo getLevelInfo(int level) const;
  bool isConnected() const;
  // The level used for traffic (see the .cpp).
  LevelConnInfo getCurrentLevelInfo() const;
  // Whether a connected level has this remote ip.
  bool hasConnectedIp(const std::string& ip) const;
  // Runs fn on the info and the level record under the record's lock; fn must not call out.
  template <class Fn>
  void update(int level, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(info_, levels_[ClampLevel(level)]);
  }

 private:
  static int ClampLevel(int level);
  const std::string clientId_;
  const std::string type_;
  mutable std::mutex mutex_;
  AgentEndpointInfo info_;
  LevelConnInfo levels_[3];
};

class ByoServiceAgent : public RUXServiceAgent,
                        public IAppManagerCallback,
                        public LocalHandshake,
                        public ILocalServiceEnd,
                        public std::enable_shared_from_this<ByoServiceAgent> {
 public:
  static const char* LocalStateName(int state);

  class ServiceConnStateMgr;

  ByoServiceAgent(ServiceManagerV2* manager, IAppManager* appManager);
  ~ByoServiceAgent() override;

  void setService(const std::shared_ptr<IRUXService>& service);
  std::shared_ptr<IRUXService> getService() const;
  std::string serviceAppData() const override;
  AgentEndpointInfo serviceEndpoint() const override { return getInfo(); }
  uint16_t getAppId() const { return appId_.load(); }

  virtual void startAdvertising(int discType, int commType, uint16_t securityType);
  virtual int stopAdvertising();
  virtual int updateAdvertising(RUXServiceProto::ServerUpdateService& msg);
  virtual void acceptClientConnection(const std::string& clientId, int connLevel);
  virtual void rejectClientConnection(const std::string& clientId, int connLevel);
  virtual void disconnectClient(const std::string& clientId, int connLevel);
  virtual void response(RUXServiceProto::RUXResponse& resp);
  virtual int acceptInvitation(const std::string& inviteStr);

  // 1 handed to the server application, 0 dropped.
  uint8_t request(RUXServiceProto::RUXRequest& req);
  void sendBlock(RUXServiceProto::RUXBlock& blk);
  void accountChanged(const RUXServiceProto::OnAccountChangeResult& acc, bool& notified);
  void onClientConnectStatus(const std::string& clientId, int code) override;
  void onBlockReceived(RUXServiceProto::RUXBlock& blk) override;
  std::shared_ptr<RemoteClient> findRemoteClient(const std::string& fullId);
  std::shared_ptr<RemoteClient> findRemoteClientByPureId(const std::string& pureId);
  std::shared_ptr<ServiceConnStateMgr> getServiceConnectStateMgr(const std::string& clientId);
  bool isLocalClient(const std::string& clientId);

  // IAppManagerCallback, from the app manager's server-role delegate.
  void onAdvertisingResult(int appId, int result) override;
  void onDiscoveryResult(int, int) override {}
  void onEndpointFound(int, int, const AppEndPointInfo*, const std::vector<uint8_t>&) override {}
  void onConnectionInitiated(int appId, int appEndPointId, const AppEndPointInfo* desc, std::string compareNum,
                             const std::string& commData) override;
  void onConnectionInitiated(int appId, int appEndPointId, const AppEndPointInfo* desc, int connLevel,
                             const AppConnectionInfo* params, std::string compareNum,
                             const std::string& commData) override;
  void onConnectionResult(int appId, int appEndPointId, const AppEndPointInfo* desc, int connResult) override;
  void onConnectionResult(int appId, int appEndPointId, const AppEndPointInfo* desc, int connLevel,
                          const AppConnectionInfo* params, int connResult) override;
  void onDisconnection(int appId, int appEndPointId) override;
  void onDisconnection(int appId, int appEndPointId, int connLevel) override;
  void onPayloadSentResult(int appId, int appEndPointId, int result) override;
  void onPayloadReceived(int appId, int appEndPointId, const std::vector<uint8_t>& payload) override;
  void onEndpointLost(int, int, const AppEndPointInfo*) override {}
  void onInviteConnection(int appEndPointId, int code, const std::string& bytes) override;
  void onInvitationAccepted(int, int, const AppEndPointInfo*, const std::vector<uint8_t>&) override {}
  void onOobInfoCreatedResult(int requestId, int code, const std::string& info) override;

  // The uuid under which the server application knows this service; empty when unmapped.
  std::string serverSideServiceId();
  std::shared_ptr<IRUXServer> serverCallback();
  // Builds and hands one connection report to the server application.
  void reportConnectStatus(int code, const std::string& clientId, const AgentEndpointInfo& info, int connLevel,
                           const LevelConnInfo& level, const std::string& privateData);

 private:
  void addRemoteClient(const std::string& fullId, int appEndPointId, const std::string& type,
                       const AppEndPointInfo* desc);
  void updateEndPointAndConnInfo(const std::shared_ptr<RemoteClient>& record, int appId, int connLevel,
                                 int connResult, const AppEndPointInfo* desc, const AppConnectionInfo* params);
  void transmitRPCIpGovernorInfo(const AgentEndpointInfo* info, const AppEndPointInfo* desc, int connStat,
                                 const std::string& clientId);
  void notifySDKAccountChange(const RUXServiceProto::OnAccountChangeResult& acc);
  void updateServiceInfo(const RUXServiceProto::OnServiceChangeResult& msg);
  std::string fullIdOfEndpoint(int appEndPointId);
  std::vector<uint8_t> advHeader();
  uint16_t ownAppId();

  ServiceManagerV2* manager_;  // not owned
  IAppManager* appManager_;    // not owned
  std::shared_ptr<IRUXService> service_;  // under agent_mutex_
  std::atomic<uint16_t> appId_{0};
  // Set once the app withdrew its advert: results of the withdrawal then reach it no more, however
  // the worker thread's stop and the callback's removal interleave.
  std::atomic<bool> withdrawn_{false};

  std::mutex remoteClientsLock;
  std::unordered_map<std::string, std::shared_ptr<RemoteClient>> remoteClients;
  std::mutex endpointClientsLock;
  std::unordered_map<int32_t, std::string> endpointClients;
  std::mutex stateMgrsLock;
  std::unordered_map<std::string, std::shared_ptr<ServiceConnStateMgr>> stateMgrs;
};

// The connect handshake with one local client (local_handshake.h). It holds the agent weakly: a
// message for an agent gone in the meantime does nothing.
class ByoServiceAgent::ServiceConnStateMgr : public LocalHandshakeMachine {
 public:
  ServiceConnStateMgr(const std::shared_ptr<ByoServiceAgent>& agent, std::string clientId);
  ~ServiceConnStateMgr() override;

  void synConnectStatusToClient(int status);
  void reportStatusToRuxService(int code);
  int status() const { return state(); }
  const std::string& clientId() const { return clientId_; }

 private:
  void report(int code) override { reportStatusToRuxService(code); }
  std::weak_ptr<ByoServiceAgent> agent_;
  const std::string clientId_;
};

}  // namespace rux
