// Test helpers of remote method invocation: an in-memory network of loopback governors that
// carries every message between the runtimes of one process by the peer's IP text, on one
// delivery thread of its own (as a governor's client thread reports), and keeps what went over it;
// one device, an app manager with a recording app layer, an RMI controller over that network and a
// service manager with its own event station; and two devices with a client app on A linked to the
// service of a server app on B, each side's link reported through its app manager's callbacks.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_env.h"
#include "ipc/service_type_ids.h"
#include "rmi_framework/event_station.h"
#include "rmi_framework/rmi_controller.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"
#include "svcmgr_env.h"  // the service types

struct Captured {
  std::string to;  // the peer's IP text
  bool async;      // the asynchronous service (blocks), else RPC over IP
  unsigned cmd;
  std::string payload;
};

class LoopbackNet {
 public:
  LoopbackNet() : thread_([this] { Run(); }) {}
  ~LoopbackNet() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Waits until every message sent so far, and all they caused, has been delivered.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }
  void Listen(const std::string& ip, bool async, rux::rmi::MessageHandler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    (async ? async_ : ip_)[ip] = std::move(h);
  }
  // The handler at ip, or an empty one; the message is kept either way.
  rux::rmi::MessageHandler Route(const std::string& ip, bool async, unsigned cmd, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep) captured_.push_back({ip, async, cmd, payload});
    auto& table = async ? async_ : ip_;
    auto it = table.find(ip);
    return it == table.end() ? rux::rmi::MessageHandler() : it->second;
  }
  bool Knows(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_.count(ip) != 0;
  }
  bool keep = true;  // keep what went over the network (Take); set before traffic starts
  std::vector<Captured> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Captured> out;
    out.swap(captured_);
    return out;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stop_ = false;
  std::map<std::string, rux::rmi::MessageHandler> ip_;
  std::map<std::string, rux::rmi::MessageHandler> async_;
  std::vector<Captured> captured_;
  std::thread thread_;
};

class LoopIpGovernor : public rux::rmi::IRpcIpGovernor {
 public:
  LoopIpGovernor(LoopbackNet& net, std::string ownIp) : net_(net), ip_(std::move(ownIp)) {}
  int StartServer(rux::rmi::MessageHandler h) override {
    net_.Listen(ip_, false, std::move(h));
    return 55683;
  }
  // An unknown address fails at once, as a first send that found no peer.
  int SendRequest(const std::string& ip, unsigned, int, int cmd, int id, const std::string& payload,
                  ResultFn done) override {
    if (!net_.Knows(ip)) return -1;
    LoopbackNet* net = &net_;
    net_.Post([net, ip, cmd, id, payload, done] {
      rux::rmi::MessageHandler h = net->Route(ip, false, static_cast<unsigned>(cmd), payload);
      if (h) h(payload, static_cast<unsigned>(cmd));
      done(h ? 205 : 506, id);
    });
    return 0;
  }

 private:
  LoopbackNet& net_;
  std::string ip_;
};

class LoopAsyncGovernor : public rux::rmi::IRpcAsyncGovernor {
 public:
  LoopAsyncGovernor(LoopbackNet& net, std::string ownIp) : net_(net), ip_(std::move(ownIp)) {}
  int StartService(bool dtls, rux::rmi::MessageHandler h) override {
    dtls_ = dtls;
    net_.Listen(ip_, true, std::move(h));
    return 0;
  }
  int SendMsg(const std::string&, const std::string&, const std::string& ip, uint32_t, uint32_t cmd,
              const std::string& payload, Completion done) override {
    LoopbackNet* net = &net_;
    net_.Post([net, ip, cmd, payload, done] {
      rux::rmi::MessageHandler h = net->Route(ip, true, cmd, payload);
      if (h) h(payload, cmd);
      done(h ? 204 : 404);
    });
    return 1;
  }
  void DeliverRpcInfo(const rux::rmi::RmiLinkInfo& info) override { links.push_back(info); }
  bool GetCurrentEnableDtls() override { return dtls_; }
  std::vector<rux::rmi::RmiLinkInfo> links;

 private:
  LoopbackNet& net_;
  std::string ip_;
  bool dtls_ = false;
};

// One runtime on the loopback network at ip, with short id hash idHash.
struct Device {
  Device(LoopbackNet& net, const std::string& ip, const std::string& idHash)
      : apps(env), mgr(&apps, &rmi, nullptr), async(net, ip), ip(ip) {
    mgr.setIdentity(idHash, "dev-" + idHash);
    rux::rmi::RmiTransports t;
    t.makeIpGovernor = [&net, ip] { return std::unique_ptr<rux::rmi::IRpcIpGovernor>(new LoopIpGovernor(net, ip)); };
    t.async = &async;
    rmi.init(&mgr, &apps, t);
  }
  rux::event::EventStation& station() { return static_cast<rux::event::EventStation&>(mgr.eventStation()); }

  RecordingEnv env;
  rux::AppManager apps;
  rux::rmi::RMIController rmi;
  rux::ServiceManagerV2 mgr;
  LoopAsyncGovernor async;
  const std::string ip;
};

// Client and server apps that record what reaches them, one line per call.
struct Rec {
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class ClientApp : public rux::IRUXClient {
 public:
  explicit ClientApp(std::string id) : id_(std::move(id)) {}
  std::string GetClientId() override { return id_; }
  std::string GetSecondaryId() override { return std::string(); }
  void onDiscoveryResult(int32_t) override {}
  void onServiceFound(const RUXServiceProto::RUXService&) override {}
  void onServiceLost(const std::string&) override {}
  void onResponse(const RUXServiceProto::RUXResponse& r) override {
    rec.Add("response " + r.serviceid() + " " + r.response());
  }
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse&) override {}
  void onInviteConnection(int32_t, const std::string&) override {}
  void onInvitationAccepted(const RUXServiceProto::RUXService&) override {}
  void onEvent(const RUXServiceProto::RUXEvent& e) override {
    rec.Add(id_ + " event " + e.serviceid() + "/" + std::to_string(e.eid()) + " " + e.event());
  }
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult&) override {}
  void onSubscribeEventResult(const RUXServiceProto::RUXEventResult& r) override {
    rec.Add(id_ + " subscribed " + r.serviceid() + " " + std::to_string(r.code()));
  }
  void onBlockSendResult(const std::string& s, int32_t sn, int32_t code) override {
    rec.Add("block sent " + s + " " + std::to_string(sn) + " " + std::to_string(code));
  }
  void onBlockReceived(const RUXServiceProto::RUXBlock& b) override {
    rec.Add("block in " + b.serviceid() + " " + b.data());
  }
  Rec rec;

 private:
  std::string id_;
};

class ServerApp : public rux::IRUXServer {
 public:
  std::string GetServerId() override { return "srvB"; }
  void onRequest(const RUXServiceProto::RUXRequest& r) override {
    rec.Add("request " + r.serviceid() + " " + r.clientid() + " " + r.request());
  }
  void onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult&) override {}
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest&) override {}
  void onSetEventCallback(const RUXServiceProto::RUXEvent& e) override {
    rec.Add("set " + e.serviceid() + "/" + std::to_string(e.eid()));
  }
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult&) override {}
  void onSubscribeEventStatus(const RUXServiceProto::RUXEvent& e) override {
    rec.Add(std::string(e.enable() ? "on " : "off ") + e.clientid());
  }
  void onNotifyEventResponse(const RUXServiceProto::RUXEventResponse& r) override {
    rec.Add("event response " + r.serviceid() + " " + r.clientid() + " " + r.response());
  }
  void onOobInfoCreatedResult(const SMGRParamProto::OnOobInfoCreatedResult&) override {}
  void onBlockSendResult(const std::string& s, const std::string& c, int32_t sn, int32_t code) override {
    rec.Add("block sent " + s + " " + c + " " + std::to_string(sn) + " " + std::to_string(code));
  }
  void onBlockReceived(const RUXServiceProto::RUXBlock& b) override {
    rec.Add("block in " + b.serviceid() + " " + b.clientid() + " " + b.data());
  }
  Rec rec;
};

constexpr const char* kLtk = "0123456789abcdefFEDCBA9876543210";
constexpr int kEpOfB = 0x1111;
constexpr int kEpOfA = 0x2222;
constexpr int32_t kV15 = 0x00010005;

inline std::vector<uint8_t> HubAdvData() {
  rux::ServiceAdvHeader h{};
  rux::assembleServiceAdvData(&h, 55683);
  const std::string air = h.ToAir();
  return std::vector<uint8_t>(air.begin(), air.end());
}

inline rux::AppEndPointInfo Describe(const std::string& idHash, const std::string& ip, int32_t version) {
  rux::AppEndPointInfo d;
  d.idHash = idHash + "1234";
  d.name = "peer-" + idHash;
  d.bonjourIp = ip;
  d.version = version;
  d.verifyStatus = 1;
  d.connType = 32;
  d.ltk = kLtk;
  return d;
}

// Device A (ip .1, "aaa") runs client apps, device B (ip .2, "bbb") the server app of service
// "bbb6"; A sees B at version versionOfB, B sees A at versionOfA.
template <class Client, class Server>
struct TwoDevices {
  explicit TwoDevices(int32_t versionOfB = kV15, int32_t versionOfA = kV15, const std::string& ipOfAForB = "127.0.0.1")
      : a(net, "127.0.0.1", "aaa"), b(net, "127.0.0.2", "bbb"), server(std::make_shared<Server>()) {
    auto& m = base::threading::CThreadManager::GetInstance();
    m.SetManualThreads({base::threading::kAppThread, base::threading::kServiceThread});
    m.Init();
    rux::ServiceTypeIds::init();
    b.mgr.registerRuxServerProc(server);
    RUXServiceProto::RUXService s;
    s.set_serviceid("u-1");
    s.set_type(kHubType);
    s.set_name("hub");
    b.mgr.startAdvertising("srvB", s, 1, 4, 0x10);
    Drain();
    serviceB = b.mgr.findServiceAgent("bbb6");
    descA = Describe("aaa", ipOfAForB, versionOfA);
    descB = Describe("bbb", "127.0.0.2", versionOfB);
  }
  ~TwoDevices() {
    net.Drain();
    auto& m = base::threading::CThreadManager::GetInstance();
    m.DeInit();
    m.SetManualThreads({});
  }
  void Drain() {
    for (int i = 0; i < 4; ++i) {
      net.Drain();
      auto& m = base::threading::CThreadManager::GetInstance();
      m.RunPending(base::threading::kAppThread);
      m.RunPending(base::threading::kServiceThread);
    }
  }
  // A client app on A connected to B's service, and B's record of it as a remote client.
  std::shared_ptr<Client> AddClient(const std::string& id, int endpointOnB) {
    auto app = std::make_shared<Client>(id);
    a.mgr.registerRuxClient(app);
    auto agent = a.mgr.findClientAgent(id);
    agent->startDiscovery({kHubType}, {}, 0, 1);
    Drain();
    // Each client agent is the app manager's callback of its app: called as the app layer calls it.
    agent->onEndpointFound(6, kEpOfB, &descB, HubAdvData());
    agent->onConnectionResult(6, kEpOfB, &descB, 0, nullptr, 0);
    RUXServiceProto::CommunicationData comm;
    comm.set_clientid(id);
    b.apps.delegate(rux::kAppRoleServer)
        .onConnectionInitiated(6, endpointOnB, &descA, 0, nullptr, "1", comm.SerializeAsString());
    b.apps.delegate(rux::kAppRoleServer).onConnectionResult(6, endpointOnB, &descA, 0, nullptr, 0);
    Drain();
    linked = linked && agent->findRemoteService("bbb6") && serviceB->findRemoteClient("aaa:" + id);
    return app;
  }
  RUXServiceProto::RUXEvent Event(bool enable, const std::string& clientId = "") {
    RUXServiceProto::RUXEvent e;
    e.set_serviceid("bbb6");
    e.set_eid(3);
    e.set_enable(enable);
    e.set_clientid(clientId);
    return e;
  }
  // Subscribes and lets the server app answer 0; the station's result.
  int Subscribe(const std::string& clientId) {
    const int code = a.mgr.setEventCallback(clientId, Event(true, clientId));
    Drain();
    RUXServiceProto::RUXEventResult r;
    r.set_serviceid("u-1");
    r.set_clientid("aaa:" + clientId);
    r.set_eid(3);
    b.mgr.subscribeEventResult("srvB", r);
    Drain();
    return code;
  }
  void Publish(const std::string& data, const std::string& clientId = "") {
    RUXServiceProto::RUXEvent e;
    e.set_serviceid("u-1");
    e.set_eid(3);
    e.set_event(data);
    e.set_clientid(clientId);
    b.mgr.notifyEvent("srvB", 3, e);
    Drain();
  }
  std::vector<Captured> Sent(unsigned cmd) {
    std::vector<Captured> out;
    for (auto& c : net.Take())
      if (c.cmd == cmd) out.push_back(c);
    return out;
  }

  LoopbackNet net;
  Device a;
  Device b;
  std::shared_ptr<Server> server;
  bool linked = true;  // every client's link was recorded on both sides
  std::shared_ptr<rux::ByoServiceAgent> serviceB;
  rux::AppEndPointInfo descA;
  rux::AppEndPointInfo descB;
};

// The two devices with the recording client and server apps above.
using Devices = TwoDevices<ClientApp, ServerApp>;
