// The service manager: the process-wide registry and router of the runtime's service model. It
// knows every client application (a RUXClientAgent per client id), every server application (its
// IRUXServer per server id) and every advertised service (a ByoServiceAgent per real service id),
// and maps each server's own service uuids to the runtime-wide real service ids:
//   - a discoverable service (disc type not 0): this device's short id hash followed by the
//     decimal 16-bit id of its type, so one device has one discoverable service per type;
//   - a local-only service (disc type 0): its uuid, refused when another server holds that uuid.
// The server map files server id + ":" + uuid -> real id; a key is split at its first ":".
//
// Every operation runs on the caller's thread. Each map has its own mutex, held only to look up,
// insert, erase or copy; agents and process objects leave a map as shared-pointer copies and are
// called after the lock is dropped. An account change re-keys the discoverable services; it moves
// a service's table key and map entry under the service lock, then the server-map lock, the only
// nesting of the manager's locks.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "appmanager/conn_object_base.h"
#include "service_manager/rux_callbacks.h"
#include "service_manager/service_ports.h"

namespace rux {

class IAppManager;
class IRUXService;
class ByoServiceAgent;
class RUXClientAgent;
class ILocalClientEnd;
class ILocalServiceEnd;
class ZebAccountStateListener;

class ServiceManagerV2 {
 public:
  static constexpr int kAdvertisingRefused = -69;

  static ServiceManagerV2& GetInstance();
  // A manager of its own (tests): apps, rmi and station outlive it. A null station is a station of
  // its own; a null rmi a controller of its own without transports, which refuses every send.
  ServiceManagerV2(IAppManager* apps, IRmiController* rmi, IEventStation* station);
  virtual ~ServiceManagerV2();
  ServiceManagerV2(const ServiceManagerV2&) = delete;
  ServiceManagerV2& operator=(const ServiceManagerV2&) = delete;

  // Registers the account-state listener, whose changes reach accountChanged, and reads the
  // device's short id hash and name.
  void init();
  // Unregisters every client, then stops every service that has a server-map entry.
  void deinit();
  std::string getShortIdHash() const;
  std::string getDeviceName() const;
  // Sets both without the identity module (tests).
  void setIdentity(const std::string& shortIdHash, const std::string& deviceName);

  // What remote method invocation and the event station are here; the manager's own by default.
  void setRmiController(IRmiController* rmi);
  void setEventStation(IEventStation* station);
  IRmiController& rmi();
  IEventStation& eventStation();
  IAppManager* appManager() const { return apps_; }

  // ---- client side ----
  int registerRuxClient(const std::shared_ptr<IRUXClient>& client);
  // Files an agent made elsewhere under its client id; -1 when the id is taken or empty.
  int fileClientAgent(const std::shared_ptr<RUXClientAgent>& agent);
  int unRegisterRuxClient(const std::string& clientId);
  std::shared_ptr<RUXClientAgent> findClientAgent(const std::string& clientId);
  int startDiscovery(const std::string& clientId, const std::vector<std::string>& types,
                     const std::vector<std::string>& ids, uint16_t securityType, int discType);
  int stopDiscovery(const std::string& clientId);
  void inviteConnection(const std::string& clientId, const std::string& type, const RUXServiceProto::InviteParam& p);
  void abortInvitation(const std::string& clientId, const std::string& type, const RUXServiceProto::InviteParam& p);
  void connectService(const std::string& clientId, const RUXServiceProto::RUXService& service, int commType,
                      int commDataType, int connLevel, int role, uint16_t securityType, const std::string& privateData);
  int acceptServiceConnection(const std::string& clientId, const std::string& serviceId, int connLevel);
  int rejectServiceConnection(const std::string& clientId, const std::string& serviceId, int connLevel);
  void disconnectService(const std::string& clientId, const std::string& serviceId, int connLevel, int mode);
  void sendBlock(const RUXServiceProto::RUXBlock& block);
  std::string getRemoteServiceInfo(const std::string& clientId, const std::string& serviceId);
  int setEventCallback(const std::string& clientId, const RUXServiceProto::RUXEvent& event);
  void notifyEventResponse(const RUXServiceProto::RUXEventResponse& response);

  // ---- server side ----
  // -1 for an empty id or one holding ':'.
  int registerRuxServerProc(const std::shared_ptr<IRUXServer>& server);
  int unRegisterRuxServerProc(const std::string& serverId);
  std::shared_ptr<IRUXServer> getServerProc(const std::string& serverId);
  std::shared_ptr<IRUXServer> getRuxServerProcByServiceId(const std::string& serviceId);
  std::string startAdvertising(const std::string& serverId, const RUXServiceProto::RUXService& service, int discType,
                               int commType, uint16_t securityType);
  std::string registerService(const std::string& serverId, const std::shared_ptr<IRUXService>& record, int discType);
  int updateAdvertising(const std::string& serverId, const std::string& uuid,
                        RUXServiceProto::ServerUpdateService& update);
  int stopAdvertising(const std::string& serverId, const std::string& uuid);
  std::shared_ptr<ByoServiceAgent> findServiceAgent(const std::string& serviceId);
  // The two ends of a handshake on this device as each other sees them (none when unknown), and
  // whether a local service has this id now; the local services' records, copied under the lock.
  std::shared_ptr<ILocalServiceEnd> findLocalService(const std::string& serviceId);
  std::shared_ptr<ILocalClientEnd> findLocalClient(const std::string& clientId);
  bool hasLocalServiceId(const std::string& serviceId);
  std::vector<std::shared_ptr<RUXServiceAgent>> localServiceRecords();
  void acceptInvitation(const std::string& serverId, const std::string& uuid, const std::string& inviteStr);
  void acceptClientConnection(const std::string& serverId, const std::string& uuid, const std::string& clientId,
                              int connLevel);
  void rejectClientConnection(const std::string& serverId, const std::string& uuid, const std::string& clientId,
                              int connLevel);
  void disconnectClient(const std::string& serverId, const std::string& uuid, const std::string& clientId,
                        int connLevel);
  void sendBlock(const std::string& serverId, const RUXServiceProto::RUXBlock& block);
  std::string getServiceInfo(const std::string& serverId, const std::string& uuid);
  void subscribeEventResult(const std::string& serverId, const RUXServiceProto::RUXEventResult& result);
  void notifyEvent(const std::string& serverId, int eventId, const RUXServiceProto::RUXEvent& event);

  // ---- requests, responses, losses ----
  // The service agent's result, 1 when a client agent sent it on, 0 when nobody here knows it.
  int request(const RUXServiceProto::RUXRequest& request);
  void response(const std::string& serverId, RUXServiceProto::RUXResponse& response);
  void handleServiceLost(const std::string& serviceId);
  void handleClientLost(const std::string& clientId);
  void accountChanged(const RUXServiceProto::OnAccountChangeResult& change);

  // ---- server map ----
  std::string getRealServiceId(const std::string& serverId, const std::string& uuid);
  void addServerMapServie(const std::string& serverId, const std::string& uuid, const std::string& realId);
  bool updateServerMapServie(const std::string& oldId, const std::string& newId);
  void delServerMapService(const std::string& serverId, const std::string& uuid);
  std::vector<std::string> getServiceUuidListByServerId(const std::string& serverId);
  std::string getServiceUuidByServiceId(const std::string& serviceId);
  std::string getServerIdByServiceId(const std::string& serviceId);

  // Snapshots (tests, the benchmark).
  std::vector<std::string> serviceIds();
  // The local service agents, copied under the table's lock.
  std::vector<std::shared_ptr<ByoServiceAgent>> serviceAgentsSnapshot();
  size_t serverMapSize();

 private:
  static constexpr const char* kServiceManagerTag = "SMGR_ServiceManagerV2";

  ServiceManagerV2();
  AgentEndpointInfo localEndpoint() const;
  void refuseAdvertising(const std::string& serverId, const std::string& uuid);
  void notifyLocalClients(const std::shared_ptr<ByoServiceAgent>& agent, bool found);
  std::vector<std::shared_ptr<RUXClientAgent>> clientAgents();

  IAppManager* apps_;
  std::unique_ptr<IRmiController> own_rmi_;
  std::unique_ptr<IEventStation> own_station_;
  std::mutex ports_mutex_;  // rmi_ and station_
  IRmiController* rmi_;
  IEventStation* station_;

  mutable std::mutex identity_mutex_;  // short_id_hash_ and device_name_
  std::string short_id_hash_;
  std::string device_name_;
  std::mutex client_mutex_;
  std::mutex service_mutex_;
  std::mutex server_mutex_;
  std::mutex server_map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<RUXClientAgent>> client_agents_;
  std::unordered_map<std::string, std::shared_ptr<ByoServiceAgent>> service_agents_;
  std::unordered_map<std::string, std::shared_ptr<IRUXServer>> server_procs_;
  std::unordered_map<std::string, std::string> server_map_;
  std::shared_ptr<ZebAccountStateListener> account_listener_;
};

}  // namespace rux
