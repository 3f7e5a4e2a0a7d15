// Test helpers of the service manager: recording stand-ins for remote method invocation, the event
// station, a server application's and a client application's callback objects, and a manager over
// the real app manager (its App and Service workers run by hand) with a fixed identity.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_env.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

// Sends nothing: each call leaves a journal entry and returns the result field the test has set.
// Tests change those fields between calls to script failures, such as message_result = -1 for a
// block that cannot be sent.
struct RecordingRmi : rux::IRmiController {
  uint32_t port = 0xD9AB;
  int send_result = 0;
  int message_result = 0;
  // Unlike the two results above, this one starts at -1, so a test that wants 0 from a v1 response
  // has to set it.
  int v1_result = -1;
  Journal j;
  std::vector<rux::RpcIpGovernorInfo> governor;
  // Empty until the first sendMessage and replaced by each later one, even when message_result
  // reports a failure. Nothing here calls it: the test does, with the code the transfer should end
  // in.
  std::function<void(int)> last_done;
  uint32_t serverPort() override { return port; }
  int send(const rux::LevelConnInfo& l, const rux::AgentEndpointInfo& p, int type, const std::string&) override {
    j.Add("send " + std::to_string(type) + " " + l.remote_ip + " " + p.id_hash);
    return send_result;
  }
  int sendMessage(const rux::LevelConnInfo&, const rux::AgentEndpointInfo&, std::function<void(int)> done,
                  int command, const std::string&) override {
    j.Add("sendMessage " + std::to_string(command));
    last_done = std::move(done);
    return message_result;
  }
  int sendV1Response(const RUXServiceProto::RUXResponse& r) override {
    j.Add("v1 " + r.clientid());
    return v1_result;
  }
  void transmitRPCIpGovernorInfo(const rux::RpcIpGovernorInfo& g) override {
    // Borrows the journal's mutex because the call may come from a worker thread. The vector
    // itself is public, so a test reads it after that thread has been joined.
    std::lock_guard<std::mutex> lock(j.mutex);
    governor.push_back(g);
  }
};

// Answers each int call with 0 and records it as one line, the operation followed by its ids, for
// example "clientUnregister xyz:cli12345". Tests compare or count these strings, so changing a
// wording here breaks their expectations.
struct RecordingStation : rux::IEventStation {
  Journal j;
  int subscribe(const std::string& c, const RUXServiceProto::RUXEvent& e) override {
    j.Add("subscribe " + c + " " + e.serviceid());
    return 0;
  }
  int unsubscribe(const std::string& c, const RUXServiceProto::RUXEvent& e) override {
    j.Add("unsubscribe " + c + " " + e.serviceid());
    return 0;
  }
  void notifyEventResponse(const RUXServiceProto::RUXEventResponse& r) override { j.Add("eventResponse " + r.clientid()); }
  void subscribeEventResult(const RUXServiceProto::RUXEventResult& r) override { j.Add("result " + r.serviceid()); }
  int publish(int id, const RUXServiceProto::RUXEvent& e) override {
    j.Add("publish " + std::to_string(id) + " " + e.serviceid());
    return 0;
  }
  int handleRemoteServiceRemoved(const std::string& s) override {
    j.Add("serviceRemoved " + s);
    return 0;
  }
  int handleClientUnregister(const std::string& c) override {
    j.Add("clientUnregister " + c);
    return 0;
  }
  void renameService(const std::string& from, const std::string& to) override { j.Add("rename " + from + " " + to); }
};

// Keeps two separate records: one-line entries in the journal, read by Take(), and whole
// connection reports, read by Codes() and Reports(). A connect status therefore does not show up
// in Take(), and the callbacks with empty bodies leave no trace at all.
class ServerCb : public rux::IRUXServer {
 public:
  explicit ServerCb(std::string id) : id_(std::move(id)) {}
  std::string GetServerId() override { return id_; }
  void onRequest(const RUXServiceProto::RUXRequest& r) override { Add("request " + r.serviceid() + " " + r.clientid()); }
  void onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult& r) override {
    Add("adv " + std::to_string(r.code()) + " " + r.serviceid());
  }
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest& s) override {
    // The full message is kept, not a line of text, because tests look into its nested endpoint
    // and connection parameters.
    std::lock_guard<std::mutex> lock(mutex_);
    reports.push_back(s);
  }
  void onSetEventCallback(const RUXServiceProto::RUXEvent&) override {}
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& c) override { Add("account " + c.idhash()); }
  void onSubscribeEventStatus(const RUXServiceProto::RUXEvent&) override {}
  void onNotifyEventResponse(const RUXServiceProto::RUXEventResponse&) override {}
  void onOobInfoCreatedResult(const SMGRParamProto::OnOobInfoCreatedResult&) override {}
  void onBlockSendResult(const std::string& s, const std::string& c, int32_t sn, int32_t code) override {
    Add("block " + s + " " + c + " " + std::to_string(sn) + " " + std::to_string(code));
  }
  void onBlockReceived(const RUXServiceProto::RUXBlock& b) override { Add("blockIn " + b.serviceid()); }

  std::vector<std::string> Take() { return j.Take(); }
  // The result codes in order of arrival since the object was made. Reading does not clear them,
  // so a later check has to list the earlier codes too: 13, 0 and then whatever came after.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& r : reports) out.push_back(r.connresult());
    return out;
  }
  std::vector<RUXServiceProto::RUXConnectServiceRequest> Reports() {
    // The copy is made under the lock, so the caller can walk through it while further reports
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return reports;
  }

 private:
  void Add(const std::string& s) { j.Add(s); }
  std::string id_;
  Journal j;
  std::mutex mutex_;
  std::vector<RUXServiceProto::RUXConnectServiceRequest> reports;
};

// Records found and lost services, responses and account changes in a public journal; the other
// callbacks are accepted silently, so a test cannot tell from here whether they came.
class ClientCb : public rux::IRUXClient {
 public:
  explicit ClientCb(std::string id) : id_(std::move(id)) {}
  std::string GetClientId() override { return id_; }
  std::string GetSecondaryId() override { return std::string(); }
  void onDiscoveryResult(int32_t) override {}
  void onServiceFound(const RUXServiceProto::RUXService& s) override { j.Add("found " + s.serviceid()); }
  void onServiceLost(const std::string& s) override { j.Add("lost " + s); }
  void onResponse(const RUXServiceProto::RUXResponse& r) override {
    j.Add("response " + std::to_string(r.code()) + " " + r.serviceid());
  }
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse&) override {}
  void onInviteConnection(int32_t, const std::string&) override {}
  void onInvitationAccepted(const RUXServiceProto::RUXService&) override {}
  void onEvent(const RUXServiceProto::RUXEvent&) override {}
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& c) override { j.Add("account " + c.idhash()); }
  void onSubscribeEventResult(const RUXServiceProto::RUXEventResult&) override {}
  void onBlockSendResult(const std::string&, int32_t, int32_t) override {}
  void onBlockReceived(const RUXServiceProto::RUXBlock&) override {}
  Journal j;

 private:
  std::string id_;
};

// A local client agent that records what its local services tell it and can claim a connection.
class LocalClient : public rux::RUXClientAgent {
 public:
  LocalClient(rux::ServiceManagerV2* m, const std::string& id) : RUXClientAgent(m) {
    setClientId(id);
    rux::AgentEndpointInfo local;
    // The same hash as the identity ManagerFixture sets, so the client appears to live on the
    // manager's own device; the handshake tests expect it in each report.
    local.id_hash = "abc";
    setLocalEndpoint(local);
  }
  void syncStatusFromService(const std::string& s, int status) override {
    j.Add("sync " + s + " " + std::to_string(status));
  }
  bool isConnectedToLocalService(const std::string&) override { return connected; }
  // The answer given for whatever service is asked about, set by the test and not changed by
  // syncStatusFromService.
  bool connected = false;
  Journal j;
};

// A manager over the real app manager with a recording app layer, identity "abc"/"dev".
struct ManagerFixture {
  ManagerFixture() : apps(env), mgr(&apps, &rmi, &station) {
    auto& m = base::threading::CThreadManager::GetInstance();
    // Marked as manual before Init, so that work for these two threads waits in the queue until
    // Drain runs it. Tests thereby decide when a posted message takes effect.
    m.SetManualThreads({base::threading::kAppThread, base::threading::kServiceThread});
    m.Init();
    mgr.setIdentity("abc", "dev");
  }
  ~ManagerFixture() {
    auto& m = base::threading::CThreadManager::GetInstance();
    // A destructor's body runs before the members are destroyed, so the threads are shut down
    // while the manager and app layer still exist. Emptying the manual list afterwards keeps the
    // setting from leaking into the next test.
    m.DeInit();
    m.SetManualThreads({});
  }
  // Runs what is queued for the thread on the caller's own and returns how many messages that was,
  // including those whose target has since gone.
  size_t Drain(int id) { return base::threading::CThreadManager::GetInstance().RunPending(id); }
  std::shared_ptr<ServerCb> Server(const std::string& id) {
    auto s = std::make_shared<ServerCb>(id);
    mgr.registerRuxServerProc(s);
    return s;
  }
  // Advertises under the server's own uuid and returns the id the manager uses for it. The server
  // must have been registered through Server() first, as AgentFixture does.
  std::string Advertise(const std::string& server, const std::string& uuid, const std::string& type, int disc,
                        const std::string& appData = "") {
    RUXServiceProto::RUXService s;
    s.set_serviceid(uuid);
    s.set_type(type);
    s.set_name("svc");
    s.set_appdata(appData);
    mgr.startAdvertising(server, s, disc, 4, 0x10);
    return mgr.getRealServiceId(server, uuid);
  }

  // The order matters: the manager is given pointers to the three objects before it and the app
  // manager is built on env, so each is constructed after what it uses and destroyed before it.
  RecordingEnv env;
  rux::AppManager apps;
  RecordingRmi rmi;
  RecordingStation station;
  rux::ServiceManagerV2 mgr;
};

constexpr const char* kHubType = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0";  // id 6
constexpr const char* kTvType = "urn:zanth-spec-v3:com.zeb.rux:service:zebcast-tv:00017802:1.0";    // id 4
