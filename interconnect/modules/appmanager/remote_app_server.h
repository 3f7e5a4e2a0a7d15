// The connecting side's view of one app server on a remote endpoint. A local app client makes one
// per endpoint it found, gives it the endpoint (which makes the three level machines: AUTO, BASIC,
// ADVANCED) and drives it through the request, accept, reject, disconnect and link operations.
// The server connects the app service of a level through the endpoint's governors, runs the
// security steps (transport pairing and authentication, or the account handshake), exchanges the
// connection messages and payloads with the peer, and reports to the app and to its owner.
//
// Threads: every operation runs on the App Thread unless its comment says otherwise. The service
// connection of AUTO and of BASIC runs on the BasicConn Thread and posts its result back; timer
// expiries and heartbeat losses arrive on their own threads and only post. Posted tasks hold a
// strong reference, so the server outlives its queued work.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_conn_codec.h"
#include "appmanager/app_info.h"
#include "appmanager/app_state_machine.h"
#include "appmanager/conn_object_base.h"
#include "appmanager/heartbeat_peers.h"
#include "appmanager/remote_server_port.h"
#include "appmanager/wifi_link_server.h"
#include "base/timer/timer.h"
#include "common/connset/app_setting.h"
#include "identity/endpoint.h"

namespace rux {

class Attribute;
class IAppManagerCallback;

using MsgData = std::shared_ptr<FlexMap>;

enum class ServiceConnectState : int { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };

// Result codes of connections and payloads (the numbers travel to the app).
enum RemoteServerResult : int {
  kResOk = 0,
  kResPeerDisconnected = 8,
  kResPayloadWritten = 9,
  kResFailed = -1,
  kResNoTarget = -2,
  kResBadCommType = -4,
  kResPayloadNotSent = -11,
  kResBasicBusy = -17,
  kResServiceFailed = -21,
  kResBasicIp = -27,
  kResLinkFailed = -129,
  kResLtkInvalid = -131,
  kResLost = -145,
  kResNotLoggedIn = -148,
  kResHandshakeFailed = -149,
};

// Message data keys.
extern const char kKeyResultCode[];
extern const char kKeyConnLevel[];
extern const char kKeySecurityType[];
extern const char kKeyCommType[];
extern const char kKeyConnResult[];

class RemoteAppServer : public AppTaskRunner,
                        public IAppStateMachineCallback,
                        public ITimerCallback,
                        public IConnectionEventCallback,
                        public IWifiLinkServer {
 public:
  static constexpr int kWaitLinkMs = 22000;

  RemoteAppServer(uint16_t appId, IRemoteServerPort* port, IRemoteServerOwner* owner, IClientWifiLink* wifi);
  // As the local app client's table makes one for a found device: the runtime's port, and no
  // owner or Wi-Fi link until the client gives them (SetOwner).
  explicit RemoteAppServer(uint16_t appId);
  void SetOwner(IRemoteServerOwner* owner, IClientWifiLink* wifi) {
    owner_ = owner;
    wifi_ = wifi;
  }
  ~RemoteAppServer() override;

  // Stores the endpoint and makes the three level machines (once per server).
  void setEndPoint(const std::shared_ptr<Endpoint>& endpoint) override;
  std::shared_ptr<Endpoint> getEndpoint() const override { return endPoint_; }
  int endpointId() const { return endPoint_ ? endPoint_->endpointId : 0; }

  // Session queries.
  int GetCurrentState(int level) const;
  virtual bool IsInBasicConnectSession() const;
  bool IsInAdvancedConnectSession() const override;
  bool IsAdvancedConnected() const;
  int getCommTypeForLevel(int level) const;

  // The app's answers and disconnects.
  void acceptConnection(bool trusted, int level);
  void rejectConnection(int level);
  void disconnect();
  void RequestDisconnectBasicConnection(int reason);
  void DisconnectBasicConnection(bool notice, int mode);
  void DisconnectRequestService() override;
  void clearAccountTrust();

  // Connection requests.
  void RequestConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType);
  void RequestAutoConnection(uint16_t securityType);
  void RequestBasicConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType);
  void RequestAdvancedConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) override;
  void ContinueRequestConnection(int result);
  void HandleConnectServiceResult(int result, int connType);

  // Payloads and messages.
  void sendPayload(const std::vector<uint8_t>& bytes);
  // On the caller's thread: the app's remote call written as the RMI attribute through the
  // endpoint's level-1 governor; the governor's write result, -1 without endpoint or governor.
  int sendRmiMessage(const std::vector<uint8_t>& bytes);
  // Any thread: notifications of attributes 6, 9, 10 and 11 (value already decrypted).
  void attrNotification(const std::shared_ptr<Attribute>& attribute);
  void OnConnectMsgReceived(const std::string& text);
  void onPayloadReceived(const std::string& payload);

  // Wi-Fi link events of the client (IWifiLinkServer).
  void OnSoftApClientConnectionChanged(bool connected, const std::string& mac, const std::string& ip) override;
  void HandleWifiConnectResultForAdvancedConnection(bool connected, const std::string& localIp,
                                                    const std::string& peerIp, bool wasInvited) override;
  void OnAdvancedWifiLinkDown(int errorCode);
  // The soft-AP link of a peer of the old protocol came up or went.
  void OnV1SoftApClientStatusChanged(bool connected, const std::string& localIp, const std::string& peerIp, bool store,
                                     int commType) override;
  void LocalDisconnectAdvancedConnection(int reason) override;
  void disconnectAdvancedSync();
  void MarkAdvancedRequest(bool inviteAbility) override;

  // Communication settings: fills the two current settings in place and returns the remote one
  // (empty when nothing fits).
  std::shared_ptr<AppCurrSetting> selectCommSetting(const std::shared_ptr<AppSuppSetting>& remoteSupp,
                                                    const std::shared_ptr<AppCurrSetting>& remoteCurr,
                                                    const std::shared_ptr<AppSuppSetting>& localSupp,
                                                    const std::shared_ptr<AppCurrSetting>& localCurr,
                                                    uint32_t commDataType);
  AppEndPointInfo BuildEndpointInfo() const;
  AppEndPointInfo BuildEndpointInfo(const std::string& ipv4, const std::string& ipv6) const;
  AppConnectionInfo BuildConnectionInfo(int level, int commType, int connType) const;

  std::shared_ptr<AppSuppSetting> getRemoteSuppSetting() override;
  std::shared_ptr<AppCurrSetting> getRemoteCurrSetting() override;
  void setRemoteCurrSetting(const std::shared_ptr<AppCurrSetting>& s) { currSetting_ = s; }
  bool IsSupportGo();
  bool pairedInSession() const { return paired_in_session_; }
  ServiceConnectState serviceConnectState() const { return service_state_; }
  bool idle() const { return idle_; }
  // What the local app client's table keeps with the server: the app data of the device's last
  // advertisement, its name, whether the app was told about it, and the idle flag (no connection
  // asked for since the server last returned to DISCONNECTED).
  std::vector<uint8_t> appData_;
  std::string name_;
  bool found_notified_ = false;
  bool idle_ = true;

  void setIdle(bool idle) { idle_ = idle; }
  bool basicControlUp() const { return basic_ctrl_up_; }
  bool advancedControlUp() const { return adv_ctrl_up_; }
  int basicPhysicalState() const { return basic_phy_state_; }

  // Security steps (on the thread of their caller). epoch: the endpoint's account epoch when the
  // request was made; the account step runs only while it still holds.
  int connectService(int level, uint16_t securityType, uint64_t epoch);
  int connectServiceStep2(int level, uint16_t securityType, uint64_t epoch);
  void OnControlChannelBringUp(int level);
  void OnControlChannelTearDown(int level);
  int disconnectService(int level);

  // IAppStateMachineCallback: the machines' notifications and the handlers of their six states.
  int StatusEnterCallback(int level, int state) override;
  int StatusExitCallback(int level, int state) override;
  int HandleDisconnectedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionInitiatedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionLocalAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionRemoteAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionBothAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  int HandleConnectedState(int level, int msg, std::shared_ptr<FlexMap> data) override;
  // ITimerCallback: the wait for the Wi-Fi link ran out.
  void OnTimer(const std::string& context) override;
  // IConnectionEventCallback: the CoAP heartbeat lost the peer (governor thread).
  void OnConnectionLost(const std::shared_ptr<HeartbeatContxet>& context) override;

  std::shared_ptr<AppStateMachine> machine(int level) const {
    return level >= 0 && level <= 2 ? machines_[level] : nullptr;
  }
  bool waitTimerRunning() const { return wait_timer_ != nullptr; }

 private:
  std::shared_ptr<RemoteAppServer> self();
  void Post(int thread, std::function<void(RemoteAppServer&)> fn);
  bool MachineIs(int level, int state) const { return GetCurrentState(level) == state; }
  // Posts a message (empty data when none) to the machine of the level.
  void Send(int level, int msg, const MsgData& data = nullptr);
  // The reject and disconnect cases of the per-state handlers: true when msg was one and was
  // handled. A local reject tells the peer; a local disconnect asks the peer to disconnect too.
  bool EndOnReject(int level, int msg);
  bool EndOnDisconnect(int level, int msg, const MsgData& data);
  IGovernor* DefaultGovernor() const { return endPoint_ ? endPoint_->foundByGovernor.load() : nullptr; }
  void SetDefaultGovernor(IGovernor* g) {
    if (endPoint_) endPoint_->foundByGovernor = g;
  }
  bool UseProtobuf() const;
  int64_t NextStamp();

  void SelectConnectGovernor();
  void ConnectServiceAsync(uint16_t securityType);
  // The peer's two settings, read on the calling thread without touching the caches.
  void ReadRemoteSettings(std::shared_ptr<AppSuppSetting>* supp, std::shared_ptr<AppCurrSetting>* curr);
  void KeepRemoteSettings(const std::shared_ptr<AppSuppSetting>& supp, const std::shared_ptr<AppCurrSetting>& curr);
  void DoRequestBasicConnection(uint16_t securityType, uint64_t epoch);
  int PrepairControlChannelForConnectingAdvanced(uint16_t securityType);
  void ProcessRequestConnectionMessageForAuto(const MsgData& data);
  void processRequestConnectionMessageForBasic(const MsgData& data);
  void processRequestConnectionMessageForAdvanced(const MsgData& data);
  std::string TakeCompareNumber();
  void BothAccepted(int level);
  void Reject(int level);
  void Disconnect(int level, const MsgData& data);
  void FinishAutoConnection(int result, bool report);
  void OnRequestAdvancedConnectDisconnected();
  void OnRequestBasicConnectDisconnected(int errorCode);
  void ReportLevelConnectionResult(int result, int level);
  void connectionResultCallback(int level, int commType, int result);
  void TryDisconnectBasicConnection(bool notice, int mode);
  void DoDisconnectBasicConnection(bool notice, int mode);
  void setBasicStatusToGovernor(bool on);

  int sendConnMsg(const std::string& name, const std::string& payload);
  void SendAcceptToRemote(int level);
  void SendRejectToRemote(int level);
  void SendRemoteDisconnect(int level, int mode);
  void SendDisconnectRequestToRemote(int level, int mode);
  int sendDeviceInfoForConnLevel(int level);
  void SendCurrSettingUpdate();
  int SendRequest(const char* connLevel, const std::shared_ptr<AppCurrSetting>& curr,
                  const std::shared_ptr<AppCurrSetting>& target);
  void ProcessOnConnectMsgReceived(const std::string& text);
  void HandlePayloadReceived(const std::string& text);
  void handleCurrSettingReceived(const Bytes& bytes);
  void LogSettings();

  // Takes the endpoint's account epoch for the request the app makes now.
  void TakeRequestEpoch();
  int doVerifySecurity(int level, uint16_t securityType, uint64_t epoch);
  int pairAndAuthEndPoint(int level);
  // epoch: the request's; refused when an account change came since, and the agreed key is stored
  // only while it still holds.
  int negotiationWithAccount(int level, uint16_t type, uint64_t epoch);
  int pairEndPointWithAccountVerify(uint16_t type, uint64_t epoch);
  void DestroySession();

  void StartWaitSoftApTimer(const std::string& context);
  void StopWaitTimer() { wait_timer_.reset(); }
  void SwitchHeartbeat(int type, int level);
  int AddSecondaryControlChannel();
  void updateWirelessService();
  std::string getLongIdHash();
  void OnSoftApClientConnected(const std::string& ip);

  IRemoteServerPort* port_;    // not owned
  IRemoteServerOwner* owner_;  // not owned
  IClientWifiLink* wifi_;      // not owned
  std::array<std::shared_ptr<AppStateMachine>, 3> machines_;

  int64_t request_start_ms_ = -1;
  ServiceConnectState service_state_ = ServiceConnectState::Idle;
  // Counts the AUTO service connections started: a result that comes back after a newer one
  // started belongs to a request that already ended, and must not decide the newer request.
  uint32_t service_connection_ = 0;
  bool wifi_prepared_ = false;
  // Written by the service connection on the BasicConn Thread, read on the App Thread.
  std::atomic<bool> basic_ctrl_up_{false};
  std::atomic<bool> adv_ctrl_up_{false};
  bool adv_link_on_ = false;
  bool disconnecting_adv_ = false;
  bool remote_rejected_adv_ = false;
  std::atomic<bool> paired_in_session_{false};
  int basic_comm_type_ = 0;
  std::atomic<int> basic_phy_state_{0};
  uint16_t pending_security_type_ = 0;
  // The endpoint's account epoch when the app made the current request (App Thread); the work
  // the request posts carries a copy, so work that runs only after an account change is refused.
  uint64_t request_epoch_ = 0;
  // The AUTO request started its own service connection (no soft AP first): its failure code is
  // the security step's own, as when the connection ran in the request.
  bool direct_request_ = false;
  int service_result_ = 0;  // of the AUTO request that waits for its service connection
  int basic_conn_type_ = -1;
  int adv_comm_type_ = 0;
  int adv_conn_type_ = -1;
  int adv_request_state_ = 0;
  std::string identity_session_id_;
  std::mutex vb_mutex_;
  std::string vb_;  // the compare value of the last pairing
  std::string peer_ip_;
  std::string local_ip_;
  std::string prev_peer_ip_;
  std::string softap_client_mac_;
  std::string softap_client_ip_;
  std::unique_ptr<Timer> wait_timer_;
  // Received connection message and payload records (retransmission checks).
  RecentStamps msgs_taken_;      // by name and stamp
  RecentStamps payloads_taken_;  // by stamp alone
  // Stamps of what this server sends: strictly increasing per peer, so two sends within one
  // millisecond are not taken for a retransmission.
  int64_t last_sent_ts_ = 0;
  uint8_t status_byte_ = 0;
  HeartbeatPeers heartbeat_peers_;
};

}  // namespace rux
