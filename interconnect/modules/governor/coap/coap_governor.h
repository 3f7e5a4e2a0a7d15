// The CoAP governor: the runtime's GATT-like attribute model over IP. The local attribute table is
// published as resources of a CoAP server on UDP port 56666 (the next free of five higher ports
// when busy); peers find, read and write the attributes, switch notifications, and post batches of
// operations to the protocol entry "32" (or "256").
//
// libcoap is not thread-safe, so one thread owns it: "COSR" runs the server loop and every request
// handler, and every change to the server's resources made from another thread is posted to it
// and wakes it through an eventfd. A caller that registers resources waits for the loop to have
// made them (no handler ever sees a half-made one) but holds no governor lock meanwhile, and the
// loop never waits on a caller. The task thread "coapgov serv" runs the work posted with
// RunOnGovernorThread: every heartbeat step.
//
// Towards peers the governor keeps one client (coap_client.h) per app and peer; read, write,
// notify and (un)subscribe wait for their answer on the caller's thread, bounded by the client's
// per-exchange wait. Peers of version 1.5 and later get the operations as CoapMessages posted to
// their "32"; older peers one URI per operation.
//
// Heartbeats: a local app client connected to a remote server reads the heartbeat target of that
// server every 5 s and reports the connection lost after two failures in a row; a local app
// server checks every second that each joined remote client was heard from within 11 s. Both
// kinds of peer share one connected-remote table, keyed by IP and role, whose entries hold the
// apps that share the peer. Times come from one monotonic clock (MonotonicMs) that follows the
// runtime's manual clock when a test installs one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/base_thread.h"
#include "base/timer/timer.h"
#include "common/connection_event.h"
#include "governor/coap/coap_client.h"
#include "governor/igovernor.h"
#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/coap_slice_processing.h"

struct coap_context_t;
struct coap_resource_t;
struct coap_session_t;
struct coap_pdu_t;
struct coap_string_t;

namespace rux {

// One registered resource name; resource is set by the loop thread once the resource exists.
struct CoapUriResouce {
  std::string name;
  coap_resource_t* resource = nullptr;
  bool requested = false;  // its creation is posted to the loop thread
  int reserved = 0;
  std::vector<uint8_t> reservedData;
};

enum RemoteRole : int { kRemoteClient = 1, kRemoteServer = 2 };

// The identity of one app on one peer in the connected-remote table.
struct ConnEndpoint {
  ConnEndpoint(RemoteRole r, int app, const std::shared_ptr<Endpoint>& peer);
  ConnEndpoint(RemoteRole r, int app, std::string address, std::string port_text, std::string hash);
  std::string deviceKey;  // "<ip>-<role>"
  std::string appKey;     // "<app id>-<ip>-<role>"
  int appId = 0;
  std::string ip;
  std::string port;
  std::string idHash;
  RemoteRole role;
};

struct ConnectedRemoteApp {
  std::shared_ptr<ConnEndpoint> endpoint;
  std::weak_ptr<IConnectionEventCallback> callback;
  std::shared_ptr<HeartbeatContxet> context;
};

class CoapGovernor : public IGovernor {
 public:
  // Results of the attribute operations beyond 0 and -1 (and the client's 20, 50, 60).
  static constexpr int kInvalidHandle = 256;  // RUX_COAP_INVALID_HANDLE: no usable handle
  static constexpr int kNoLocalAttribute = 257;
  static constexpr int kNotFound = 258;
  static constexpr int kBadAnswer = 259;
  static constexpr int kEmptyAnswer = 260;
  static constexpr int kHeartbeatFirstMs = 2000;
  static constexpr int kHeartbeatPeriodMs = 5000;
  static constexpr int kMonitorPeriodMs = 1000;
  static constexpr int64_t kClientSilenceMs = 11000;

  // One peer in the connected-remote table, with the apps that share it.
  class ConnectedRemoteDevice {
   public:
    explicit ConnectedRemoteDevice(std::string device_key) : key(std::move(device_key)) {}
    virtual ~ConnectedRemoteDevice() = default;
    void AddRemoteApp(const std::shared_ptr<ConnEndpoint>& endpoint, std::weak_ptr<IConnectionEventCallback> callback,
                      std::shared_ptr<HeartbeatContxet> context);
    void DelRemoteApp(const std::shared_ptr<ConnEndpoint>& endpoint);
    std::vector<std::shared_ptr<ConnectedRemoteApp>> Apps();
    bool HasApps();

    std::string name;
    const std::string key;
    std::atomic<int> alive{1};

   private:
    std::mutex appLock_;
    std::map<std::string, std::shared_ptr<ConnectedRemoteApp>> apps_;
  };
  class ConnectedRemoteClient : public ConnectedRemoteDevice {
   public:
    using ConnectedRemoteDevice::ConnectedRemoteDevice;
    std::atomic<int64_t> lastHeartbeat{0};
  };
  class ConnectedRemoteServer : public ConnectedRemoteDevice {
   public:
    explicit ConnectedRemoteServer(std::string device_key)
        : ConnectedRemoteDevice(std::move(device_key)), timer(std::make_shared<Timer>()) {}
    std::shared_ptr<Timer> timer;
    int failures = 0;        // governor task thread only
    uint64_t heartbeats = 0; // governor task thread only
  };
  static constexpr const char* kLogTag = "CoapGovernor";
  // The resources of the find and read requests.
  static constexpr const char* kFindName = "gatt-characteristics";
  static constexpr const char* kReadName = "gatt-characteristics-value";
  static constexpr int kServerPort = 56666;
  static constexpr int kPortRetries = 5;
  // Resource types of RegisterUriSource.
  static constexpr int kWriteSource = 1;
  static constexpr int kNotifySource = 2;
  static constexpr int kProtocolEntry = 3;
  // Target attribute id of a heartbeat in a protocol-entry batch.
  static constexpr int kHeartbeatAttrId = 0x0FFF;

  static CoapGovernor& GetInstance();

  // Tests make their own; the runtime uses the singleton.
  CoapGovernor();
  ~CoapGovernor() override;
  CoapGovernor(const CoapGovernor&) = delete;
  CoapGovernor& operator=(const CoapGovernor&) = delete;

  bool IsAvailable() override { return available_; }
  int Init() override;
  int DeInit() override;
  void Destroy() override;
  void SetAttributeCallback(IAttributeCallback* callback) override { callback_ = callback; }
  void SetAdvertisingCallback(IAdvertisingCallback*) override {}
  void SetDiscoveryCallback(IDiscoveryCallback*) override {}
  int AddService() override;
  int RemoveService() override;
  int AddAttribute(std::shared_ptr<Attribute> attribute) override;
  int RemoveAttribute(std::shared_ptr<Attribute> attribute) override;
  int AddAttributeList(AttributeList attributes) override;
  int RemoveAttributeList(AttributeList attributes) override;
  // Operations towards a peer's server come with the per-peer client; until then they fail.
  int NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) override;
  int Reserved19() override { return governor_result::kOk; }
  int ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) override;
  int SetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int UnsetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int StartAdvertising(AdvDataPtr) override { return governor_result::kOk; }
  int UpdateAdvertising(AdvDataPtr) override { return governor_result::kOk; }
  int StopAdvertising() override { return governor_result::kOk; }
  int StartDiscovery(AdvDataPtr) override { return governor_result::kOk; }
  int UpdateDiscovery(AdvDataPtr) override { return governor_result::kOk; }
  int StopDiscovery() override { return governor_result::kOk; }
  int GetDiscType() override { return QUV_DISC_TYPE_NONE; }
  int GetConnType() override { return COAP; }

  int GetServerPort() const { return port_; }
  // 1 with a listening endpoint and the loop thread running, else 0 (nothing left behind).
  int StartCoapServer();
  void RunOnGovernorThread(std::function<void()> task);

  std::shared_ptr<Attribute> FindLocalAttribute(const std::string& uuid);
  std::shared_ptr<Attribute> GetAttributeFromLocalGattServerByHandle(uint32_t handle);

  void RegisterUriSource(const std::string& name, int type);
  void DeregisterUriSource(const std::string& name);
  void DeregisterAllUriSource();
  // Whether a resource of that name exists on the server now (a test's view of the table).
  bool HasUriSource(const std::string& name);

  // ---- client side
  std::shared_ptr<coapgov::CoapClient> FindConnectedCoapClient(int app_id, const std::shared_ptr<Endpoint>& peer);
  // The URI protocol's way to learn a remote handle into the attribute.
  int FindAttribute(const std::shared_ptr<coapgov::CoapClient>& client, const std::shared_ptr<Endpoint>& peer,
                    const std::shared_ptr<Attribute>& attribute);
  // The short id hash sent in CoapMessages; the identity's own unless set (tests, drivers).
  void SetLocalIdHash(const std::string& id_hash);
  size_t ClientCount();
  size_t RemoteAttributeCount(const std::shared_ptr<Endpoint>& peer);

  // ---- heartbeats (each of the first four posts its work to the task thread)
  void EnableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer, std::weak_ptr<IConnectionEventCallback> cb,
                       std::shared_ptr<HeartbeatContxet> context);
  void DisableHeartbeat(uint16_t app_id, const std::string& ip, int major, int minor);
  void JoinHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer, std::weak_ptr<IConnectionEventCallback> cb,
                     std::shared_ptr<HeartbeatContxet> context);
  void QuitHeartbeat(uint16_t app_id, const std::string& ip, int major, int minor);
  void StartHeartbeatMonitoring();
  void OnConnectionLost(const std::string& device_key);
  void RefreshConnectedRemote(const ConnEndpoint& sender);
  bool FindConnectedRemote(const ConnEndpoint& sender);
  // The monitor's pass over the table (also what the 1 s timer posts).
  void MonitorCheck();
  // Milliseconds on the monotonic clock: the runtime's manual clock while a test installs one.
  static int64_t MonotonicMs();
  static std::string ResourceName(coap_resource_t* resource);
  size_t ConnectedRemoteCount();
  std::shared_ptr<ConnectedRemoteDevice> GetConnectedRemote(const std::string& device_key);

  // The handlers' work on plain messages (public for the fuzz targets and the benchmark): the
  // response to send for a request from peer_address:peer_port, the query joined with "&".
  void HandleAttrFindRequest(const coap::Message& request, const std::string& query, const std::string& peer_address,
                             int peer_port, coap::Message* response);
  void HandleAttrReadRequest(const coap::Message& request, const std::string& query, const std::string& peer_address,
                             int peer_port, coap::Message* response);
  void HandleAttrWriteRequest(const coap::Message& request, const std::string& resource_name,
                              const std::string& query, const std::string& peer_address, int peer_port,
                              coap::Message* response);
  void attrNotifySetHandle(const coap::Message& request, const std::string& resource_name, const std::string& query,
                           const std::string& peer_address, int peer_port, coap::Message* response);
  void OnRequestProtoMessagesHandle(const coap::Message& request, const std::string& resource_name,
                                    const std::string& peer_address, int peer_port, coap::Message* response);

 private:
  using LoopTask = std::function<void(coap_context_t*)>;

  void CoapServerRun();
  // Runs the task on the loop thread (at once when called there) and waits for it; with no loop
  // running, runs it with a null context.
  void RunOnLoop(LoopTask task);
  void RunLoopTasks(coap_context_t* context);
  void AddAttrRead(coap_context_t* context);
  void AddAttrFind(coap_context_t* context);
  bool AddUriResource(coap_context_t* context, const std::shared_ptr<CoapUriResouce>& record, int type);
  bool IsLoopThread() const;
  std::shared_ptr<Endpoint> MakeRequester(const std::string& address, const std::string& port);
  std::string LocalIdHash();
  // One CoapMessage of the given type posted to the peer's "32": the request result, the answer in
  // *answer.
  int SendMessageRequest(const std::shared_ptr<coapgov::CoapClient>& client, const std::shared_ptr<Endpoint>& peer,
                         int type, int32_t target, const std::vector<uint8_t>& value, const char* name,
                         std::string* answer);
  int NotifyAttributeRequest(const std::shared_ptr<Attribute>& attribute, const std::shared_ptr<Endpoint>& peer);
  bool IsHeartbeatPeer(const char* name, const std::shared_ptr<Endpoint>& peer);
  std::shared_ptr<ConnectedRemoteDevice> AddRemote(RemoteRole role, int app_id, const std::shared_ptr<Endpoint>& peer,
                                                   std::weak_ptr<IConnectionEventCallback> cb,
                                                   std::shared_ptr<HeartbeatContxet> context);
  std::shared_ptr<ConnectedRemoteDevice> DelRemote(RemoteRole role, int app_id, const std::shared_ptr<Endpoint>& peer);
  void DoEnableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer, std::weak_ptr<IConnectionEventCallback> cb,
                         std::shared_ptr<HeartbeatContxet> context);
  void DoDisableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer);
  void DoJoinHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer, std::weak_ptr<IConnectionEventCallback> cb,
                       std::shared_ptr<HeartbeatContxet> context);
  void DoQuitHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer);
  void StartServerHeartbeat(const std::shared_ptr<ConnectedRemoteServer>& server);
  void DoHeartbeatTask(const std::string& device_key, std::weak_ptr<Timer> timer);
  void SendHeartbeat(const std::string& device_key, std::weak_ptr<Timer> timer);
  void HeartbeatLoss(const std::string& device_key, uint64_t total_seconds, std::weak_ptr<Timer> timer);
  void ClearHeartbeats();
  int DispatchWrite(const std::string& role, int handle, const std::string& data, const std::string& address,
                    const std::string& port);

  // libcoap's handler form: the governor comes from the context's app data.
  static void OnFind(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnRead(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnWrite(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnNotifySet(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnProtoEntry(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                           coap_pdu_t*);

  std::atomic<int> port_{kServerPort};
  coap_context_t* context_ = nullptr;  // written only while the loop thread is not running
  std::thread serverThread_;
  std::atomic<std::thread::id> loopThreadId_{};
  int wakeFd_ = -1;

  std::mutex localAttrLock_;
  std::map<std::string, std::shared_ptr<Attribute>> localAttributes_;
  std::mutex remoteAttrLock_;
  std::map<std::shared_ptr<Endpoint>, std::vector<std::shared_ptr<Attribute>>> remoteAttributes_;
  std::mutex resourceLock_;
  std::map<std::string, std::shared_ptr<CoapUriResouce>> resources_;
  std::mutex lifeLock_;  // Init against DeInit

  std::mutex loopTaskLock_;
  std::vector<LoopTask> loopTasks_;
  bool loopRunning_ = false;  // under loopTaskLock_: tasks are taken and wakeFd_ is open

  std::mutex clientLock_;
  std::map<std::string, std::shared_ptr<coapgov::CoapClient>> clients_;
  std::mutex idHashLock_;
  std::string localIdHash_;
  bool localIdHashSet_ = false;

  std::recursive_mutex remoteLock_;  // the connected-remote table; callbacks of a loss run under it
  std::map<std::string, std::shared_ptr<ConnectedRemoteDevice>> connectedRemotes_;
  Timer monitorTimer_;

  std::atomic<bool> quit_{false};
  std::atomic<bool> available_{false};
  std::atomic<IAttributeCallback*> callback_{nullptr};
  base::threading::CBaseThread taskThread_;
  std::shared_ptr<CoapSliceProcessing> sliceProcessor_;
};

}  // namespace rux
