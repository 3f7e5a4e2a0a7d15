// The advertising side's view of one peer device that connects to a local server app. The app's
// local app server makes one per peer, when the peer first writes its device information; the
// attribute manager then hands it everything the peer writes to the app's attributes (device
// information, pairing and authentication, connection messages, payloads). It runs the server half
// of the app connection protocol through a five-state machine, answers the peer with connection
// messages, reports to the app through its callback, carries payloads both ways, keeps the peer's
// CoAP heartbeat while connected and sends remote method invocations over the app link.
//
// Threads: the attribute entry points run on the transport's thread and only decode, update the
// endpoint and post; the state machine, its hooks and the app callbacks run on the App Thread
// (thread 1), one message at a time. The pairing values are guarded by their own mutex because the
// connection request reads the verification value on the App Thread.
//
// Secrets: keys, nonces, challenges, setting texts and the bytes sent to the peer never reach a
// log line; settings are logged in their ToJson form, which carries no password.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HandShakeProto.pb.h"
#include "appmanager/app_conn_codec.h"
#include "appmanager/app_info.h"
#include "appmanager/app_state_machine.h"
#include "appmanager/conn_object_base.h"
#include "appmanager/heartbeat_peers.h"
#include "appmanager/local_app_server.h"
#include "attribute/app_callbacks.h"
#include "base/state_machine/state_machine.h"
#include "common/connection_event.h"

namespace rux {

class IGovernor;

// What a remote app client needs of the runtime around it. The default (DefaultRemoteClientLink)
// notifies through the attribute manager, keeps heartbeats on the CoAP governor and reads the
// monotonic clock; tests put a recorder in its place.
struct RemoteClientLink {
  // Notifies an attribute of the app to the peer; 0 on success.
  std::function<int(uint16_t appId, uint16_t number, const std::vector<uint8_t>& value,
                    const std::shared_ptr<Endpoint>& peer)>
      notify;
  std::function<bool(const IGovernor* governor)> isCoapGovernor;
  std::function<void(uint16_t appId, const std::shared_ptr<Endpoint>& peer, std::weak_ptr<IConnectionEventCallback> cb,
                     std::shared_ptr<HeartbeatContxet> context)>
      joinHeartbeat;
  std::function<void(uint16_t appId, const std::string& ip, int major, int minor)> quitHeartbeat;
  // The monotonic clock in microseconds.
  std::function<int64_t()> nowUs;
  // count random bytes from a cryptographic source (the pairing nonce).
  std::function<std::string(size_t count)> randomBytes;
};

RemoteClientLink DefaultRemoteClientLink();

// Connection statuses that the peer reads as one byte from the app's status attribute.
enum RemoteClientStatus : int32_t {
  kRemoteStatusDisconnected = 0,
  kRemoteStatusInitiated = 3,
  kRemoteStatusLocalAccepted = 4,
  kRemoteStatusRemoteAccepted = 5,
  kRemoteStatusConnected = 8,
};

// Connection results reported to the app.
enum RemoteClientResult : int {
  kRemoteResultOk = 0,
  kRemoteResultFailed = -1,
  kRemoteResultRejected = -20,
};
// Payload send results.
constexpr int kPayloadSent = 9;
constexpr int kPayloadSendFailed = -11;
// The result code a heartbeat loss carries.
constexpr int kResultConnectionLost = -145;

class RemoteAppClient : public AppTaskRunner,
                        public StateMachineRunner,
                        public IRemoteAppClient,
                        public IRemoteAppClientCallback,
                        public IConnectionEventCallback {
 public:
  static constexpr int kAppThreadId = 1;
  static constexpr size_t kPairNonceSize = 16;

  // parent: the app's local app server (not owned; it owns this client), whose current setting
  // the connection request replaces with the request's target setting. May be null in tests that
  // do not need it: a request then fails for want of the target setting.
  RemoteAppClient(uint16_t appId, AppBase* parent, RemoteClientLink link = DefaultRemoteClientLink());
  ~RemoteAppClient() override;

  // The construction order the server follows: make_shared, setEndPoint, setCallback, init.
  static std::shared_ptr<RemoteAppClient> Create(uint16_t appId, AppBase* parent, const std::shared_ptr<Endpoint>& peer,
                                                 IAppManagerCallback* callback,
                                                 RemoteClientLink link = DefaultRemoteClientLink());

  void setEndPoint(const std::shared_ptr<Endpoint>& endpoint) override;
  // Status 0, the transitions, DISCONNECTED current without its enter hook.
  void init();

  // What the local app server asks for; all post to the App Thread except disconnectSync,
  // sendPayload and sendRmiMessage, which run on the caller's thread.
  void acceptConnection(bool trusted) override;
  void rejectConnection() override;
  void disconnect() override;
  void disconnectSync();
  void sendPayload(const std::vector<uint8_t>& bytes) override;
  int sendRmiMessage(uint32_t discType, const std::vector<uint8_t>& bytes) override;
  // An account change: an endpoint trusted through the account loses its key and that trust.
  void clearAccountTrust() override;

  // What a local app server's client list asks of an entry.
  std::shared_ptr<AppBase> appBase() override { return shared_from_this(); }
  std::shared_ptr<Endpoint> peer() const override { return endPoint_; }
  void setAppCallback(IAppManagerCallback* cb) override { setCallback(cb); }
  void localDisconnect() override { disconnectSync(); }
  // DISCONNECTED with no request, pairing or handshake under way: the entry may make room.
  bool isIdle() const override;

  // The attribute entry points.
  void OnPairMsgWritten(const std::vector<uint8_t>& bytes) override;
  std::vector<uint8_t> OnPairMsgRead() override;
  std::vector<uint8_t> onAuthRead(int unused) override;
  void onAuthWritten(const std::vector<uint8_t>& bytes) override;
  void OnConnectMsgReceived(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) override;
  void OnPayloadReceived(const std::vector<uint8_t>& bytes) override;
  void deviceInfo(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) override;

  void OnConnectionLost(const std::shared_ptr<HeartbeatContxet>& context) override;

  // On the App Thread.
  void processMessage(int msgType, const std::shared_ptr<FlexMap>& data) override;
  void TransitionToState(int index);
  // 0, 1, 2, 3 or 5; -1 before init.
  int GetCurrentState() const;

  // Sends a connection message to the peer in its encoding; the attribute manager's result, -1
  // for an empty name or an encoding failure.
  int sendConnectMsg(const std::string& name, const std::string& payload);

  const std::string& peerIp() const { return peerIp_; }

 private:
  class ClientState : public base::State {
   public:
    void Bind(int index, RemoteAppClient* owner) {
      index_ = index;
      owner_ = owner;
    }
    int index() const { return index_; }
    void Enter() override;
    void Exit() override;

   private:
    int index_ = 0;
    RemoteAppClient* owner_ = nullptr;
  };

  struct ConnectRequest {
    std::string currSetting;  // decrypted setting bytes
    std::string targetSetting;
    std::shared_ptr<Endpoint> requester;  // this client's endpoint, or another device's
    std::shared_ptr<Endpoint> writer;     // the endpoint the transport made for the write
  };

  // Posts a message with a reference that keeps this client alive until it ran.
  void post(int msgType, std::shared_ptr<FlexMap> data = nullptr);
  void enterState(int index);
  void exitState(int index);

  int handleDisconnected(int msg, const std::shared_ptr<FlexMap>& data);
  int handleInitiated(int msg, const std::shared_ptr<FlexMap>& data);
  int handleLocalAccepted(int msg, const std::shared_ptr<FlexMap>& data);
  int handleRemoteAccepted(int msg, const std::shared_ptr<FlexMap>& data);
  int handleConnected(int msg, const std::shared_ptr<FlexMap>& data);
  // What the states after DISCONNECTED share, each true when msg was one and was handled: a
  // reject by the app (the peer is told) or by the peer; a repeated request, a disconnect (a local
  // one tells the peer) and a received payload.
  bool endOnReject(int msg);
  bool handleLaterStateMessage(int msg, const std::shared_ptr<FlexMap>& data);

  bool buildConnectRequest(const std::string& payload, int32_t ver, const std::shared_ptr<Endpoint>& writer);
  bool takeRequest(const std::shared_ptr<FlexMap>& data, ConnectRequest* out);
  int processRequestInDisconnected(const std::shared_ptr<FlexMap>& data);
  void handleRepeatedRequest(const std::shared_ptr<FlexMap>& data);
  int sendConnMsg(const std::string& name, const std::string& payload, const std::shared_ptr<Endpoint>& to);

  void reportConnectionResult(int result);
  void reportConnectionResult(const AppEndPointInfo& info, int result);
  void handleDisconnection();
  void payloadReceivedCallback(const std::shared_ptr<FlexMap>& data);
  void onPayloadReceived(const std::vector<uint8_t>& bytes);
  AppEndPointInfo buildEndpointInfo(const std::string& ipv4, const std::string& ipv6) const;
  void fillAddresses(AppEndPointInfo* info) const;
  void SwitchHeartbeat(int type, int smType);
  void onConnectedEnter();

  // Pairing and authentication (remote_app_client_pairing.cpp).
  int onClientHello(const HandShakeProto::HandShakeMessage& message);
  int authClient(const HandShakeProto::HandShakeMessage& message);
  HandShakeProto::HandShakeMessage onAuth();
  void clearHandShakeSession();
  bool isInHandShake();
  void clearPairing();
  // Takes the verification value (emptying it); the compare number is made from it.
  std::string takeVerification();

  AppBase* parent_;  // not owned
  RemoteClientLink link_;
  SendStamp stamp_;

  mutable std::mutex pairMutex_;  // the pairing values below up to authFailed_
  std::string pa_;
  std::string na_;
  std::string nb_;  // drawn for each pairing write, dropped once its read is answered
  std::string verification_;
  std::vector<uint8_t> authChallenge_;
  std::string sessionId_;
  bool authFailed_ = false;

  std::string peerIp_;
  base::StateMachine machine_;
  std::array<ClientState, 6> states_;  // index 4 unused: this side has no both-accepted state

  // Connection messages by name and stamp, payloads by stamp alone (retransmission checks).
  RecentStamps connTaken_;
  RecentStamps payloadsTaken_;

  mutable std::mutex requestMutex_;  // the two below
  std::map<int64_t, ConnectRequest> requests_;
  int64_t nextRequestId_ = 1;

  HeartbeatPeers heartbeatPeers_;
};

}  // namespace rux
