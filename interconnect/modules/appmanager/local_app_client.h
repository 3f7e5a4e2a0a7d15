// The local app client: the discovering side of one app registered in the client role. It records
// the app's discovery request for the discovery manager's snapshot, turns the found and lost
// devices the manager hands it into one remote app server per peer (matched by
// Endpoint::isSameEndpoint), reports them to the app with their change counting, checks a found
// peer against the local account, and forwards the app's requests to the right server.
//
// Threads: the app's requests run on the App Thread; found and lost arrive on the Discovery Thread
// and are posted to the App Thread as tasks that hold a shared reference to this object, so the
// table and the servers are touched by that thread only. servers_mutex_ guards the table for the
// lookups other threads make (the attribute manager) and is never held while a server or the app
// is called.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_conn_request.h"
#include "appmanager/app_objects.h"
#include "appmanager/app_wifi_links.h"
#include "appmanager/remote_app_server.h"
#include "attribute/app_callbacks.h"
#include "common/app_base.h"
#include "identity/identity_session.h"

#ifndef RUX_MAX_REMOTE_SERVERS
#define RUX_MAX_REMOTE_SERVERS 256
#endif

namespace rux {

struct AppEndPointInfo;
struct AppConnectionInfo;

struct RemoteServerInfo {
  int32_t deviceType = 0;
  bool appMatched = false;
  std::string idHash;
  std::string name;
};

// Reads one attribute of a peer by uuid text (the attribute manager's synchronous read).
using PeerAttributeReader =
    std::function<std::vector<uint8_t>(uint16_t appId, const std::string& uuid, const std::shared_ptr<Endpoint>& peer)>;

class LocalAppClient : public AppBase,
                       public ILocalAppClient,
                       public ILocalAppClientCallback,
                       public IDiscoverySessionListener,
                       public IRemoteServerOwner,
                       public IConnRequestHost,
                       public IWifiLinkOwner,
                       public IClientWifiLink,
                       public std::enable_shared_from_this<LocalAppClient> {
 public:
  static constexpr size_t kMaxRemoteServers = RUX_MAX_REMOTE_SERVERS;
  enum Result : int {
    kDiscoveryStopped = 2,
    kAlreadyDiscovering = -6,
    kCertsInvalid = -9,
    kNotDiscovering = -13,
    kNoServer = -14,
  };

  LocalAppClient(uint16_t appId, IAppManagerInnerCallback* inner, PeerAttributeReader reader = nullptr);
  ~LocalAppClient() override;

  // IAppObject.
  void setAppUuid(const std::string& uuid) override { appUuid_ = uuid; }
  void setCallback(IAppManagerCallback* cb) override;
  uint32_t discType() const override { return discType_; }
  void onAccountChanged() override;
  void sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int sendRmiMessage(uint32_t endpointId, uint32_t discType, const std::vector<uint8_t>& payload) override;

  // ILocalAppClient.
  void startDiscovery(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType, uint32_t dataType,
                      uint16_t securityType) override;
  void stopDiscovery() override;
  void requestConnection(uint32_t endpointId, const std::vector<uint8_t>& data) override;
  void requestConnectionOfLevel(uint32_t endpointId, uint32_t commType, uint32_t dataType, uint32_t connLevel,
                                uint32_t linkRole, const std::vector<uint8_t>& data, uint16_t securityType) override;
  void inviteConnection(const RUXServiceProto::InviteParam& param) override;
  void abortInvitation(const RUXServiceProto::InviteParam& param) override;
  void acceptConnection(uint32_t endpointId, bool trusted, uint32_t connLevel) override;
  void rejectConnection(uint32_t endpointId, uint32_t connLevel) override;
  void disconnectFromEndPoint(uint32_t endpointId) override;
  void disconnectFromEndPoint(uint32_t endpointId, uint32_t levelBits, uint32_t reason) override;
  void disconnectAllEndPoint() override;
  void destroy() override;
  void clearAppServers() override;
  bool isDiscovering() const override { return discovering_.load(); }
  void onDiscoveryResult(int discType, int result) override;
  void OnRemoteAppServerFound(std::shared_ptr<Endpoint> peer, std::shared_ptr<ZebConnectAdvData> adv) override;
  void OnRemoteAppServerLost(std::shared_ptr<Endpoint> peer) override;

  // ILocalAppClientCallback (the attribute manager).
  std::shared_ptr<AppBase> getRemoteAppServer(const std::shared_ptr<Endpoint>& peer) override;
  void AttrNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void onConnectServiceResult(int result, int connType, std::shared_ptr<Endpoint> peer) override;

  // The discovery session's report that a peer's verification status changed: found again.
  void onVerifyStatusChanged(const std::shared_ptr<Endpoint>& peer);

  // App Thread.
  void handleRemoteAppServerFound(const std::shared_ptr<Endpoint>& found, const std::shared_ptr<ZebConnectAdvData>& adv,
                                  bool notify);
  void handleRemoteAppServerLost(const std::shared_ptr<Endpoint>& lost);
  void notifyEndPointFound(const std::shared_ptr<RemoteAppServer>& server);
  void ClearIdleAppServers();
  std::shared_ptr<RemoteAppServer> LoadServerFromStorage(int32_t endpointId) override;
  std::shared_ptr<RemoteAppServer> GetRemoteAppServerByEndpointId(int32_t endpointId, bool checkAppId);
  std::shared_ptr<RemoteAppServer> FindServer(const std::shared_ptr<Endpoint>& peer);
  int readRemoteServerInfo(const std::shared_ptr<Endpoint>& peer, RemoteServerInfo& out);
  // -1 without a discovery session.
  int getVerifyStatus(const std::string& shortIdHash);
  void ConnectionResultCallback(int endpointId, const AppEndPointInfo* info, int level,
                                const AppConnectionInfo* connInfo, int result) override;
  size_t RemoteServerCount();
  int verifyType() const { return verifyType_.load(); }

  // Remote app servers: their owner (reports, the app's settings) and the connection requests'
  // host. The Wi-Fi link the servers and the router reach is this client's (IClientWifiLink).
  void reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result,
                              const AppEndPointInfo* info) override;
  void OnRequestConnectDisconnected(const std::shared_ptr<RemoteAppServer>& server) override;
  AppBase& ClientApp() override { return *this; }
  std::shared_ptr<RemoteAppServer> GetRemoteAppServerByEndpointId(int endpointId) override;
  void reportConnectionResultOfLevel(int endpointId, int level, uint32_t commType, int result,
                                     const EndpointPtr& ep) override;
  void reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result) override;
  void ConnectionResultCallback(int endpointId, int level, int result) override;
  IGovernor* BtGovernor() override;
  IGovernor* CoapGovernor() override;
  int initialInviteStatus() override;
  int designatedInviteStatus() override;

  // The client's Wi-Fi link, invitations and invited peers (local_app_client_links.cpp).
  AppWifiLinks& links() { return *links_; }
  // Tests: the connection manager the links of clients made from now on register with (null: the
  // runtime's).
  static void SetLinkConnection(IConnection* connection);
  void DisconnectAdvancedLevel(const std::shared_ptr<RemoteAppServer>& server, uint32_t reason);
  bool HoldsAdvancedRequest(const std::shared_ptr<RemoteAppServer>& server);
  // A Mac-flow invitation is running: the found server is the invited peer when its app data
  // starts with the letter's random key (then the app hears it accepted), and is not reported as
  // found otherwise. False when no such invitation runs.
  bool MacInvitationDecides(const std::shared_ptr<RemoteAppServer>& server);
  // A known server found again: what changed is taken over, and the app told when anything did or
  // it was not told of the server yet.
  void UpdateFoundServer(const std::shared_ptr<RemoteAppServer>& server, const std::shared_ptr<Endpoint>& found,
                         const std::shared_ptr<ZebConnectAdvData>& adv, const std::vector<uint8_t>& appData,
                         bool notify);
  // A server not known yet: its stored record when there is one, else the found one, with the
  // governor that found it, and a remote app server made for it.
  void AddFoundServer(const std::shared_ptr<Endpoint>& found, const std::shared_ptr<ZebConnectAdvData>& adv,
                      const std::vector<uint8_t>& appData, bool notify);
  // IClientWifiLink: what connection requests and servers ask of the link, through links().
  bool StartSoftApBeforeRequest(int endpointId) override;
  void StartSoftApBeforeAdvancedRequest(int endpointId) override;
  void RequestAdvancedAsGroupClient(int endpointId, uint32_t commType, uint32_t commDataType,
                                    uint16_t securityType) override;
  int StartDesignatedInvite(const EndpointPtr& ep) override;
  int DostartWlan(int linkRole, const std::string& localIdHash) override;
  int startedRole() override;
  int linkRole() override;
  bool wlanStopped() override;
  WifiRequestState* requestState() override { return &wifi_request_; }
  // IWifiLinkOwner: what the link asks of the client.
  AppBase& LinkApp() override { return *this; }
  std::string LocalIdHash() override;
  WifiLinkServerPtr ServerByEndpointId(int endpointId) override;
  WifiLinkServerPtr ServerOf(const std::shared_ptr<Endpoint>& endpoint) override;
  bool AnyServerInAdvancedSession() override;
  void ConnectionResult(int endpointId, int level, int commType, int result) override;
  void InviteResult(int code, const std::string& description) override;
  void ContinueRequestConnection() override;
  uint16_t AdvancedSecurityType() override;
  void HandleRemoteAppServerFound(const std::shared_ptr<Endpoint>& endpoint,
                                  const std::shared_ptr<ZebConnectAdvData>& adv, bool notify) override;
  void NotifyInvitationAccepted(const WifiLinkServerPtr& server) override;
  int ReadRemoteServerInfo(const std::shared_ptr<Endpoint>& endpoint, PeerServerInfo* out) override;
  void StartDiscovery(uint32_t discType, uint32_t commType, uint32_t commDataType) override;
  void StopDiscovery() override;
  int ConnectService(const std::shared_ptr<Endpoint>& endpoint) override;
  std::vector<uint8_t> ReadAttribute(const std::string& uuid, const std::shared_ptr<Endpoint>& endpoint) override;
  IGovernor* JoinedPeerGovernor() override;

 private:
  // What the app hears of a peer in every report: version, name, addresses and id hash.
  static AppEndPointInfo PeerInfo(const Endpoint& ep);
  // Adds server to the table, making room from the oldest idle entry; false when the table is full
  // of servers in use.
  bool AddServer(const std::shared_ptr<RemoteAppServer>& server);
  void ReportDiscovery(int result);
  void MakeLinks();
  void CheckAccount(const std::shared_ptr<Endpoint>& found, const std::shared_ptr<ZebConnectAdvData>& adv);

  IAppManagerInnerCallback* inner_;
  PeerAttributeReader reader_;
  std::atomic<bool> discovering_{false};
  // The discovery session: its verify type (1 by the account's device table, 3 by the account
  // character), 0 while no session runs.
  std::atomic<int> verifyType_{0};
  std::mutex servers_mutex_;
  std::list<std::shared_ptr<RemoteAppServer>> remote_servers_;
  // The request state the connection requests and the Wi-Fi link share, and the link.
  WifiRequestState wifi_request_;
  std::shared_ptr<AppWifiLinks> links_;
  ConnRequestRouter router_;  // after the request state it shares
};

}  // namespace rux
