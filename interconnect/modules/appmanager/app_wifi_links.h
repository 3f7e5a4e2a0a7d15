// The Wi-Fi side of a local app client: the one Wi-Fi link the client holds for its app (a soft
// access point or group that this device offers, or a station or group-client join to a peer),
// the invitations that bring a peer onto that soft access point, and the hand-over of an invited
// peer to a remote app server.
//
// The link comes from the connection manager under the registration made at construction. Its six
// callbacks arrive on the connection manager's threads; each is checked against the registration
// and posted to the App Thread as a task holding a shared reference to this object, and every
// other step runs there, one at a time. Stopping a link never waits on the App Thread: a stop
// asked while the creation is still on its way is remembered and carried out when the creation's
// outcome arrives. The one-second settling wait before a station join on channel 1 runs on the
// Connection Thread.
//
// What the Wi-Fi side needs of its client and of the client's remote app servers is reached
// through the two small interfaces below, so that it can be built and driven alone.
//
// Secrets: no log line shows a passphrase, the key material or an invitation letter; settings are
// logged in their password-free JSON form only. A derived-passphrase link (a designated
// invitation's soft access point) needs the provisioned init key and is refused without it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appmanager/wifi_link_server.h"
#include "common/connset/app_setting.h"
#include "common/wifi_link_config.h"
#include "connection/connection_manager.h"
#include "identity/endpoint.h"
#include "invite/invite_manager.h"

namespace rux {

class AppBase;
class Endpoint;
class IGovernor;
class ZebConnectAdvData;

// A peer's general information (its server-information attributes).
struct PeerServerInfo {
  std::string name;
  std::string idHash;
  uint32_t deviceType = 0;
};

// What the Wi-Fi side asks of its local app client (App Thread unless said otherwise).
class IWifiLinkOwner {
 public:
  virtual ~IWifiLinkOwner() = default;
  // The client app: id, comm types, link role and its settings.
  virtual AppBase& LinkApp() = 0;
  virtual std::string LocalIdHash() = 0;
  virtual WifiLinkServerPtr ServerByEndpointId(int endpointId) = 0;
  virtual WifiLinkServerPtr ServerOf(const std::shared_ptr<Endpoint>& endpoint) = 0;
  // True when any remote app server of the client is in an advanced connection session (scanned
  // under the client's table lock).
  virtual bool AnyServerInAdvancedSession() = 0;
  // The connection-result path of the client.
  virtual void ConnectionResult(int endpointId, int level, int commType, int result) = 0;
  // The app's invitation callback (its description is the letter for code 16: never logged).
  virtual void InviteResult(int code, const std::string& description) = 0;
  // The request that waited for a soft access point goes on.
  virtual void ContinueRequestConnection() = 0;
  // The level-2 service security type of the client's last request.
  virtual uint16_t AdvancedSecurityType() = 0;
  // A peer found by invitation: makes or updates its remote app server (no found report when
  // notify is false).
  virtual void HandleRemoteAppServerFound(const std::shared_ptr<Endpoint>& endpoint,
                                          const std::shared_ptr<ZebConnectAdvData>& adv, bool notify) = 0;
  virtual void NotifyInvitationAccepted(const WifiLinkServerPtr& server) = 0;
  virtual int ReadRemoteServerInfo(const std::shared_ptr<Endpoint>& endpoint, PeerServerInfo* out) = 0;
  // The Mac flow's discovery over the IP network.
  virtual void StartDiscovery(uint32_t discType, uint32_t commType, uint32_t commDataType) = 0;
  virtual void StopDiscovery() = 0;
  // Synchronous peer operations of the attribute manager.
  virtual int ConnectService(const std::shared_ptr<Endpoint>& endpoint) = 0;
  virtual std::vector<uint8_t> ReadAttribute(const std::string& uuid, const std::shared_ptr<Endpoint>& endpoint) = 0;
  // The governor a joined peer is reached through (CoAP).
  virtual IGovernor* JoinedPeerGovernor() = 0;
};

// The invitation manager as the Wi-Fi side uses it.
class IInviteService {
 public:
  virtual ~IInviteService() = default;
  // Sets the manager's callback to cb, then starts the invitation; 16 when it started.
  virtual int InviteConnection(const std::shared_ptr<InviteContext>& context, InviteManagerCallback* cb) = 0;
  virtual int AbortInvitation(const std::shared_ptr<InviteContext>& context) = 0;
  virtual int NotifyInvited(const std::shared_ptr<InviteContext>& context) = 0;
  // The callback goes away: the manager must not call it any more.
  virtual void Forget(InviteManagerCallback* cb) = 0;
};
// The process-wide invitation manager.
IInviteService& DefaultInviteService();

// Routes the invitation adverts that discovery finds to the invitation manager.
void RegisterInviteManagerForInvitationAdverts();

// The parts of an invitation request the Wi-Fi side reads.
struct InviteRequest {
  uint32_t invite_type = 0;
  uint32_t connect_type = 0;
  uint32_t disc_type = 0;
};

class AppWifiLinks : public IConnectionCallback,
                     public InviteManagerCallback,
                     public std::enable_shared_from_this<AppWifiLinks> {
 public:
  enum WlanState : int32_t {
    kWlanStateStopped = 0,
    kWlanStateStarting = 1,
    kWlanStateStartEnd = 2,
    kWlanStateStarted = 3,
    kWlanStateStopping = 4,
  };
  enum WlanPurpose : int32_t {
    kWlanPurposeNone = 0,
    kWlanPurposeInitialInvite = 1,
    kWlanPurposeDesignatedInvite = 2,
    kWlanPurposeAdvancedRequestSoftAp = 3,
    kWlanPurposeRequestSoftAp = 4,
    kWlanPurposeAdvancedAsClient = 5,
  };
  enum InviteType : int32_t { INVITE_TYPE_NONE = 0, INVITE_TYPE_INITIAL = 1, INVITE_TYPE_DESIGNATED = 2 };
  enum InviteStatus : int32_t {
    INVITE_IDLE = 0,
    INVITE_STARTING = 1,
    INVITE_SENT = 2,
    INVITE_WIFI_CONNECTED = 3,
    INVITE_ACCEPTED = 4,
    INVITE_ABORTED = 5,
  };
  // Result codes reported to the app.
  enum Result : int32_t {
    kResInviteStarted = 16,
    kResInviteAborted = 17,
    kResResourcesReleased = 23,
    kResNoServer = -14,
    kResServiceFailed = -21,
    kResLinkInfo = -129,
    kResSoftApFailed = -132,
    kResInviteError = -134,
    kResInviteTimeout = -135,
    kResInviteBusy = -137,
    kResNotInInviting = -138,
    kResBusy = -141,
    kResWifiRejected = -143,
    kResWifiPassword = -146,
    kResStationFailed = -150,
    kResWifiDenied = -153,
    kResWifiNotFound = -156,
    kResLetterRefused = -9999,
  };
  static constexpr int64_t kInviteTimeoutMs = 70000;
  static constexpr uint32_t kCoapPort = 56666;
  static constexpr int kMirrorAppId = 3;
  static constexpr int32_t kMirrorSdkVersion = 1003000;
  static constexpr const char* kServerVersionUuid = "00000000-09da-4bed-9652-f507366fcfc5";
  static constexpr const char* kAcceptAppsUuid = "00000008-09da-4bed-9652-f507366fcfc5";

  // Registers with the connection; the registration is released, a running invitation aborted and
  // the invitation manager told to forget this callback by Shutdown (or the destructor). The
  // request state is the client's, shared with its connection requests; without one the links
  // keep their own.
  AppWifiLinks(IWifiLinkOwner* owner, IConnection* connection, IInviteService* invites,
               WifiRequestState* shared = nullptr);
  ~AppWifiLinks() override;
  AppWifiLinks(const AppWifiLinks&) = delete;
  AppWifiLinks& operator=(const AppWifiLinks&) = delete;
  void Shutdown();

  // Tests: the key material a derived passphrase needs (the provisioned init key by default), the
  // settling wait before a station join, and how the link's information is read (on the
  // Connection Thread, waited for, by default).
  void SetInitKeySource(std::function<std::string()> source) { init_key_ = std::move(source); }
  void SetSleep(std::function<void(int ms)> sleep) { sleep_ = std::move(sleep); }
  void SetLinkInfoReader(std::function<int(ConnectionInfo*)> reader) { link_info_reader_ = std::move(reader); }
  // A strong reference to the owner for each task posted to the App Thread (the task calls the
  // owner); an empty one (the owner is going away) drops the event.
  void SetOwnerKeeper(std::function<std::shared_ptr<void>()> keep) { keep_owner_ = std::move(keep); }

  // The client's Wi-Fi link operations for connection requests.
  bool StartSoftApBeforeRequest(int endpointId);
  void StartSoftApBeforeAdvancedRequest(int endpointId);
  void RequestAdvancedAsGroupClient(int endpointId, uint32_t commType, uint32_t commDataType, uint16_t securityType);
  // A designated invitation to this endpoint: its soft access point with a derived passphrase.
  // 0 when the start was asked for; otherwise the code already reported for the endpoint.
  int StartDesignatedInvite(const std::shared_ptr<Endpoint>& endpoint);
  // A link of this role (channel 0) under the local id hash; 0 accepted, 1 refused.
  int DostartWlan(int linkRole, const std::string& localIdHash);
  int startedRole() const { return started_role_; }
  int linkRole() const { return link_role_; }
  bool wlanStopped() const { return wlan_state_ == kWlanStateStopped; }

  // The link itself.
  int DostartWlan(const CreateOption& opt);
  void DostopWlan();
  int ChooseGoChannel(int endpointId);
  void UpdateSettingsWithLinkInfo(const WifiSysInfo& info);
  void ReleaseWifiClientApp();

  // Invitations (App Thread).
  void inviteConnection(const InviteRequest& param);
  void abortInvitation(const InviteRequest& param);
  void OnRequestConnectDisconnected(const WifiLinkServerPtr& server);
  // The app disconnects the ADVANCED level of this server: a designated invitation not yet under
  // way or a soft access point still starting is ended here, a mirror peer's link is closed, any
  // other server disconnects the level itself; a Mac-flow invitation ends with it.
  void DisconnectAdvancedLevel(const WifiLinkServerPtr& server, int reason);
  // Whether that disconnect has something to end besides the server's own ADVANCED session: an
  // invitation, a soft access point or a mirror peer's link.
  bool HoldsAdvancedRequest(const WifiLinkServerPtr& server) const;
  bool IsInvitationRequired(const std::shared_ptr<Endpoint>& endpoint) const;
  bool IsMirrorV1(const std::shared_ptr<Endpoint>& endpoint) const;
  void ResetInvitation();
  void ResetInvitationAndStopSoftAp();
  void ReportDesignatedInviteResult(int code, bool reset);
  void OnInviteResult(int code, const std::string& description);

  // Invited peers (App Thread).
  int ReadServerVersion(const std::shared_ptr<Endpoint>& endpoint, int* major, int* minor);
  int ReadAcceptInvitationApps(const std::shared_ptr<Endpoint>& endpoint, std::vector<uint8_t>* bytes);
  int HandleRemoteAppServerFoundByInvite(WifiLinkServerPtr* server, const std::vector<uint8_t>& bytes,
                                         const BonjourServiceInfo& record, bool* isAccepted, bool* isMirror);
  int ProcessMirrorRuxV1DesignatedInvite(const std::shared_ptr<Endpoint>& endpoint);

  // IConnectionCallback (the connection manager's threads).
  int onLinkCreate(const ConnectionInfo& info, unsigned softBusId) override;
  int onLinkDestory(const ConnectionReason& reason, unsigned softBusId) override;
  int onLinkConnect(const ConnectionInfo& info, unsigned softBusId) override;
  int onLinkDisconnect(const ConnectionReason& reason, unsigned softBusId) override;
  int onLinkExcepted(const ConnectionReason& reason, unsigned softBusId) override;
  int onLinkTimeout(const ConnectionReason& reason, unsigned softBusId) override;

  // InviteManagerCallback (the invitation manager's timer).
  void OnInviteTimeout(int code, std::shared_ptr<InviteContext> context) override;
  void OnInvitationReceived(int code, std::shared_ptr<InviteContext> context) override;

  // The purpose dispatchers (App Thread).
  void onWlanStarted(bool started, int code);
  void onWlanConnected(bool connected, const ConnectionInfo& info);
  void HandleWlanStopped();

  WifiRequestState& requestState() { return request_; }

 private:
  WifiRequestState own_request_;  // when the client shares none
  WifiRequestState& request_;

 public:
  // State the request logic of the client reads and sets; the request fields are the shared
  // record's.
  int32_t wlan_state_ = kWlanStateStopped;
  int& wlan_purpose_ = request_.wlan_purpose;
  int32_t started_role_ = 5;
  bool wlan_connected_ = false;
  std::string local_ip_;
  std::string peer_ip_;
  std::string peer_mac_;  // of the station that joined, when the link reported it
  WifiLinkServerPtr wifi_client_app_;
  int32_t last_endpoint_id_ = 0;
  int& requested_endpoint_id_ = request_.requested_endpoint_id;
  bool& waiting_client_ = request_.waiting_client;
  int& req_station_ep_id_ = request_.req_station_ep_id;
  bool& request_advanced_with_basic_ = request_.request_advanced_with_basic;
  int& link_role_ = request_.link_role;
  bool& initial_invite_pending_ = request_.initial_invite_pending;
  bool stop_pending_ = false;  // a stop asked while the creation was on its way

  struct InviteInfo {
    int32_t invite_type = INVITE_TYPE_NONE;
    int32_t connect_type = 0;
    int32_t disc_type = 0;
    int32_t randomKey = 0;
    std::shared_ptr<Endpoint> designated_endpoint;
    struct {
      int32_t invite_status = INVITE_IDLE;
      bool letter_sent = false;
    } initial;
    struct {
      int32_t invite_status = INVITE_IDLE;
    } designated;
    std::shared_ptr<InviteContext> context;
  } invite_info;
  // Peers accepted by an initial invitation, by their IPv4 address.
  std::map<std::string, std::shared_ptr<Endpoint>> invited_endpoints_;

  SoftBusObject* linkHandle() const { return link_handle_; }

 private:
  // Posts fn to the App Thread with a shared reference to this object; dropped (logged) when the
  // thread registry or the App Thread is not there.
  bool PostToApp(std::function<void(AppWifiLinks&)> fn);
  // The callback is for this client's registration, which is still held.
  bool Valid(unsigned softBusId) const;
  // Logs the event and tells whether it concerns this registration's Wi-Fi link (type 1).
  bool IsOwnWifiLinkEvent(const char* event, const ConnectionReason& reason, unsigned softBusId);
  uint16_t appId();
  uint32_t commSetting();
  static int MapSoftApCode(int code);
  static int MapStationCode(int code);
  int ReadLinkInfo(ConnectionInfo* info);
  std::string InitKey() const;
  bool IsMacFlow(uint32_t inviteType, uint32_t connectType, uint32_t discType) const;
  std::shared_ptr<Endpoint> MakeTemporaryEndpoint();

  void HandleSoftApStartedForRequestConnection(bool started, int code);
  void HandleSoftApClientForRequest();
  void HandleSoftApClientForAdvancedRequest();
  void HandleStationStartedForAdvancedConnection(bool started, int code);
  void HandleWifiConnectedForAdvancedClient(bool connected, bool clear);
  void JoinAsClient(const LinkCreateOption& attach, bool settle);

  int CreateLetterForInitialInvite();
  // Hands the initial invitation's letter over; a failure ends the invitation and is reported.
  void SendInitialLetterOrEnd();
  void FillInviteTypes(InviteContext& context) const;
  int SendInitialLetter(const std::shared_ptr<InviteContext>& context, const char* flow);
  bool startDesignatedInvition();
  void HandleSoftApStartedForInitialInvitation(bool started, int code);
  void HandleSoftApStartedForDesignatedInvitation(bool started, int code);

  void HandleWifiConnResultForInitialInvite();
  void HandleWifiConnectedResultForInitialInvite();
  void HandleWifiDisconnectedResultForInitialInvite();
  // The invited peer's remote app server hears that its link went (store: a peer of the old
  // protocol keeps its record).
  void TellInvitedServerLinkDown(bool store);
  void HandleSoftApStoppedForInitialInvite();
  void HandleWifiConnResultForDesignatedInvite();
  void HandleWifiConnectedResultForDesignatedInvite();
  void HandleWifiDisconnectedResultForDesignatedInvite();
  void HandleSoftApStoppedForDesignatedInvite();
  void MirrorV1FoundStep(const std::shared_ptr<Endpoint>& temp, int major, int minor);

  IWifiLinkOwner* owner_;        // not owned
  IConnection* connection_;      // not owned
  IInviteService* invites_;      // not owned
  std::atomic<SoftBusObject*> link_handle_{nullptr};  // read by the connection manager's threads
  std::function<std::string()> init_key_;
  std::function<void(int)> sleep_;
  std::function<int(ConnectionInfo*)> link_info_reader_;
  std::function<std::shared_ptr<void>()> keep_owner_;
};

}  // namespace rux
