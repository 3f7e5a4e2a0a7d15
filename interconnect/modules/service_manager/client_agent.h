// The client side of the service layer: one RUXClientAgent per client application registered over
// the pipe, and the record of a service found on another device.
//
// The agent discovers services by type through the app manager (as its callback in the client role)
// and among the local services of the service manager; it keeps each found remote service under
// "<peer's short id hash><app id>", tells its client of services found and lost, relays invitations
// and account changes, connects to services and sends them requests and blocks.
//
// A remote connection is carried by the app manager, which reports each step back through the
// IAppManagerCallback operations; the state of each connection level lives in the remote
// service's LevelConnInfo records. A local service is connected without transport: one
// ClientConnStateMgr per local service id runs the five-state handshake on the "Service Thread",
// the twin of the local service agent's machine, and each side relays its steps to the other.
//
// Locks: services_mutex_ (remote services), endpoint_ids_mutex_ (endpoint id -> service id),
// state_mgrs_mutex_ (state managers) and mutex_ (identity, callback, filters, app-id sets); each is
// held only around its own table and never while calling out or while another is held. A remote
// service's records are guarded by the record's own mutex and handed out as copies.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "appmanager/app_manager.h"
#include "appmanager/conn_object_base.h"
#include "base/state_machine/state_machine.h"
#include "service_manager/local_handshake.h"
#include "service_manager/rux_callbacks.h"
#include "service_manager/service_ports.h"

namespace rux {

class ServiceManagerV2;

// A service found on another device: the agent's members plus one connection record per level
// (0 auto, 1 basic, 2 advanced; any other level reads and writes level 0).
class RemoteServiceAgent : public RUXServiceAgent {
 public:
  LevelConnInfo getConnInfo(int level) const;
  bool isConnected() const;
  // The record to send on: level 1 for the mirror type while it is connected, else level 2 when
  // connected, else level 1 when connected, else level 0 (connected or not).
  LevelConnInfo selectConnInfo() const;
  // Runs fn on the endpoint record and one level record under the agent's lock; fn must not call out.
  template <class Fn>
  void update(int level, Fn&& fn) {
    std::lock_guard<std::mutex> lock(agent_mutex_);
    fn(info_, levels_[ClampLevel(level)]);
  }
  // Hands the request to remote method invocation on the selected record (the first request
  // version, base64 with the sender's address, for peers of protocol 1.2 or SDK 1003000) and
  // answers code 2: the peer's answer comes later as a response of its own.
  RUXServiceProto::RUXResponse request(RUXServiceProto::RUXRequest& request, IRmiController& rmi);
  // Nothing to release: the record holds no link of its own.
  void detach() {}

  static bool speaksFirstRequestVersion(const AgentEndpointInfo& info);

 private:
  static int ClampLevel(int level);
  LevelConnInfo levels_[3];
};

class RUXClientAgent : public IAppManagerCallback,
                       public LocalHandshake,
                       public ILocalClientEnd,
                       public std::enable_shared_from_this<RUXClientAgent> {
 public:
  // Connection report codes.
  static constexpr int kConnected = 0;
  static constexpr int kDisconnected = 8;
  static constexpr int kConnectionInitiated = 13;
  static constexpr int kEndpointInvalid = -14;
  static constexpr int kNotConnected = -15;
  static constexpr int kSendFailed = -14;
  static constexpr int kInvalidServiceType = -72;

  class ClientConnStateMgr;

  // The app manager is the process-wide one unless given (tests); null skips every app-manager step.
  explicit RUXClientAgent(ServiceManagerV2* manager);
  RUXClientAgent(ServiceManagerV2* manager, IAppManager* apps);
  ~RUXClientAgent() override;

  void setLocalEndpoint(const AgentEndpointInfo& info);
  AgentEndpointInfo localEndpoint() const override;
  void setClientId(const std::string& clientId);
  std::string clientId() const;
  void setCallback(const std::shared_ptr<IRUXClient>& cb);
  std::shared_ptr<IRUXClient> getCallback() const;

  // Unregistration: drops the remote services (their links told gone), destroys the app ids
  // registered for this client and tells every local service it was connecting to that it is gone.
  void destroy();

  // ---- discovery ----
  int startDiscovery(const std::vector<std::string>& types, const std::vector<std::string>& ids,
                     uint16_t securityType, int discType);
  int stopDiscovery();
  bool discovering() const;
  // Discovery is on and the type or the service id is in its filter.
  bool matchesDiscoveryFilter(const std::string& type, const std::string& serviceId);
  void notifyServiceFound(const std::shared_ptr<RUXServiceAgent>& agent);
  void notifyServiceLost(const std::shared_ptr<RUXServiceAgent>& agent);
  void notifyInvitationAccepted(const std::shared_ptr<RUXServiceAgent>& agent);
  RUXServiceProto::RUXService generateRUXService(const std::shared_ptr<RUXServiceAgent>& agent);
  std::shared_ptr<RemoteServiceAgent> findRemoteService(const std::string& serviceId);
  std::string findRemoteServiceId(int endpointId);
  std::shared_ptr<RemoteServiceAgent> addRemoteServiceKnown(const RUXServiceProto::RUXService& service);
  void inviteConnection(const std::string& type, const RUXServiceProto::InviteParam& param);
  void abortInvitation(const std::string& type, const RUXServiceProto::InviteParam& param);
  void accountChanged(const RUXServiceProto::OnAccountChangeResult& change);

  // ---- connections and data ----
  void connectService(const RUXServiceProto::RUXService& service, int commType, int commDataType, int connLevel,
                      int role, uint16_t securityType, const std::string& privateData);
  void acceptServiceConnection(const std::string& serviceId, int connLevel);
  void rejectServiceConnection(const std::string& serviceId, int connLevel);
  int disconnectService(const std::string& serviceId, int connLevel, int mode);
  // Code 2 when handed to a connected remote service; -15 answered here otherwise.
  RUXServiceProto::RUXResponse request(const RUXServiceProto::RUXRequest& request);
  void sendBlock(const RUXServiceProto::RUXBlock& block);
  void handleBlockReceived(const RUXServiceProto::RUXBlock& block) override;
  void reportConnectStatus(int code, const std::string& serviceId, const AgentEndpointInfo& info, int connLevel,
                           const LevelConnInfo& level, const std::string& privateData);

  // ---- the local handshake ----
  // Creates the manager on first use: an unknown service simply starts disconnected.
  std::shared_ptr<ClientConnStateMgr> getClientConnectStateMgr(const std::string& serviceId);
  // A local service tells what it did (0 gone, 4 accepted, 5 rejected).
  void syncStatusFromService(const std::string& serviceId, int state) override;
  bool isConnectedToLocalService(const std::string& serviceId) override;
  bool isByoService(const std::string& serviceId);

  // ---- IAppManagerCallback, from the app manager's client-role delegate ----
  void onAdvertisingResult(int, int) override {}
  void onDiscoveryResult(int appId, int result) override;
  void onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                       const std::vector<uint8_t>& advData) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, std::string compareNumber,
                             const std::string& privateData) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                             const AppConnectionInfo* connInfo, std::string compareNumber,
                             const std::string& privateData) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                          const AppConnectionInfo* connInfo, int result) override;
  void onDisconnection(int appId, int endpointId) override;
  void onDisconnection(int appId, int endpointId, int connLevel) override;
  void onPayloadSentResult(int appId, int endpointId, int result) override;
  void onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) override;
  void onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) override;
  void onInviteConnection(int appId, int code, const std::string& text) override;
  void onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                            const std::vector<uint8_t>& advData) override;
  void onOobInfoCreatedResult(int, int, const std::string&) override {}

  ServiceManagerV2* manager() const { return manager_; }

 private:
  static constexpr const char* kClientAgentTag = "SMGR_RUXClientAgent";
  static constexpr uint32_t kRoleClient = 2;

  void registerAppIfNeeded(uint16_t appId);
  std::shared_ptr<RemoteServiceAgent> handleRemoteServiceFound(int appId, int endpointId, const AppEndPointInfo* info,
                                                               const std::vector<uint8_t>& advData);
  void addFoundService(const std::string& type, const std::string& serviceId, const AgentEndpointInfo& record,
                       const std::string& appData);
  void handleConnectService(const std::shared_ptr<RemoteServiceAgent>& service, int commType, int commDataType,
                            int connLevel, int role, uint16_t securityType, const std::string& privateData);
  void updateEndPointAndConnInfo(const std::shared_ptr<RemoteServiceAgent>& service, int appId, int connLevel,
                                 int result, const AppEndPointInfo* info, const AppConnectionInfo* connInfo);
  void transmitRPCIpGovernorInfo(const AgentEndpointInfo* record, const AppEndPointInfo* info, int status,
                                 const std::string& serviceId);
  std::string serviceIdOfEndpoint(int appId, int endpointId, const AppEndPointInfo* info);
  std::shared_ptr<ILocalServiceEnd> localService(const std::string& serviceId);

  ServiceManagerV2* manager_;  // not owned
  IAppManager* app_manager_;   // not owned

  mutable std::mutex mutex_;  // the members up to the first table
  std::string client_id_;
  std::shared_ptr<IRUXClient> callback_;
  bool discovering_ = false;
  AgentEndpointInfo local_endpoint_;
  std::vector<std::string> service_types_;
  std::vector<std::string> service_uuids_;
  std::set<uint16_t> discovering_app_ids_;
  std::set<uint16_t> registered_app_ids_;

  std::mutex services_mutex_;
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceAgent>> remote_services_;
  std::mutex endpoint_ids_mutex_;
  std::unordered_map<int32_t, std::string> endpoint_service_ids_;
  std::mutex state_mgrs_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ClientConnStateMgr>> conn_state_mgrs_;
};

// The connect handshake with one local service (local_handshake.h). It holds its agent weakly: a
// message for an agent gone meanwhile does nothing.
class RUXClientAgent::ClientConnStateMgr : public LocalHandshakeMachine {
 public:
  ClientConnStateMgr(const std::shared_ptr<RUXClientAgent>& owner, std::string serviceId);
  ~ClientConnStateMgr() override;

  void reportStatusToRuxClient(int code);
  void synConnectStatusToService(int state);
  int stateId() const { return state(); }
  const std::string& serviceId() const { return service_id_; }

 private:
  void report(int code) override { reportStatusToRuxClient(code); }
  std::weak_ptr<RUXClientAgent> owner_;
  const std::string service_id_;
};

// The state names the logs use ("LOCAl_..."); "" outside 0 to 6.
const char* ClientLocalStateName(int state);

}  // namespace rux
