// Test helpers of the app layer: the registry's App, Discovery and BasicConn workers run by hand,
// recording app objects, a recording environment that makes them, and a recording app callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_manager.h"
#include "base/threading/thread_manager.h"

// The log tag of the app manager's callback delegate (registrations and calls for unknown apps).
constexpr const char* kDelegateTag = "AppManagerCallbackDelegate";

// While alive the registry is initialised and its App, Discovery and BasicConn workers have no
// thread: their tasks run when the test drains them.
class ManualWorkers {
 public:
  // The manual list is set before Init so that the three workers come up without a thread. The
  // registry is one instance for the whole process, so two of these objects must not be alive
  // together: the first to go would shut down the registry under the other.
  ManualWorkers() {
    auto& m = base::threading::CThreadManager::GetInstance();
    m.SetManualThreads({base::threading::kAppThread, base::threading::kDiscoveryThread,
                        base::threading::kBasicConnThread});
    m.Init();
  }
  // Clearing the list afterwards keeps the manual setting from carrying over to later users of the
  // same registry.
  ~ManualWorkers() {
    auto& m = base::threading::CThreadManager::GetInstance();
    m.DeInit();
    m.SetManualThreads({});
  }
  // Runs the waiting tasks of one worker on the calling thread, by default the App worker's. Tasks
  // for Discovery or BasicConn need a call with their own id, also when an App task has just
  // posted them.
  size_t Drain(int id = base::threading::kAppThread) {
    return base::threading::CThreadManager::GetInstance().RunPending(id);
  }
};

// One journal shared by the objects and the environment of a test, in call order.
struct Journal {
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  // Hands out the lines collected so far and leaves the journal empty, so that each check covers
  // only what happened since the previous one. The swap happens under the lock, so a line added at
  // the same moment lands in this result or the next and isn't lost.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Recording objects keep the request flags and report request changes as the app objects do.
// hook, when set, runs at the start of every call with the call's name (to throw or re-enter).
class RecordingServer : public rux::ILocalAppServer {
 public:
  // The inner callback is kept as a plain pointer without a null check and is called on start,
  // stop and update, so it must be valid for as long as those calls can come.
  RecordingServer(uint16_t id, rux::IAppManagerInnerCallback* inner, Journal& j) : id_(id), inner_(inner), j_(j) {}
  // Writes a line when the last owner lets go, which lets a test check the release and its place
  // among the other calls.
  ~RecordingServer() override { j_.Add("server " + std::to_string(id_) + " gone"); }
  void setAppUuid(const std::string& u) override { uuid = u; }
  void setCallback(rux::IAppManagerCallback* c) override { cb = c; }
  uint32_t discType() const override { return disc_type; }
  void onAccountChanged() override { Rec("onAccountChanged"); }
  // The payload goes into the line as text, so tests should send printable bytes.
  void sendPayload(uint32_t ep, const std::vector<uint8_t>& p) override {
    Rec("sendPayload " + std::to_string(ep) + " " + std::string(p.begin(), p.end()));
  }
  // Returns whatever the test put into rmi_result, 0 unless changed.
  int sendRmiMessage(uint32_t ep, uint32_t, const std::vector<uint8_t>&) override {
    Rec("sendRmiMessage " + std::to_string(ep));
    return rmi_result;
  }
  void startAdvertising(const std::vector<uint8_t>& data, uint32_t disc, uint32_t, const std::string&,
                        uint16_t) override {
    // Recording comes first: if the hook throws here, no state changes and no request is reported.
    Rec("startAdvertising");
    disc_type = disc;
    adv_data = data;
    advertising = true;
    // Reported only after the fields are set, because the receiver may ask isAdvertising(),
    // discType() or advData() from inside this call and must get the new values.
    inner_->OnAdvertisingRequestUpdated(id_, rux::kRequestStarted, 0);
  }
  void stopAdvertising() override {
    Rec("stopAdvertising");
    // Only the flag is reset. The discovery type and data stay, so discType() and advData() still
    // answer for the last start.
    advertising = false;
    inner_->OnAdvertisingRequestUpdated(id_, rux::kRequestStopped, 0);
    // The app hears of the stop after the manager does, and only if a callback was set; it is null
    // until setCallback is called.
    if (cb) cb->onAdvertisingResult(id_, 4);
  }
  void updateAdvertising(const std::vector<uint8_t>&, bool, uint32_t, uint32_t mode, uint32_t value) override {
    Rec("updateAdvertising " + std::to_string(mode));
    // The mode is always stored under key 64, whatever the other arguments are, so repeated
    // updates overwrite one entry.
    adv_modes[64] = mode;
    inner_->OnAdvertisingRequestUpdated(id_, rux::kRequestUpdated, value);
  }
  void acceptConnection(uint32_t ep, bool trusted) override {
    Rec("acceptConnection " + std::to_string(ep) + " " + std::to_string(trusted));
  }
  void rejectConnection(uint32_t ep) override { Rec("rejectConnection " + std::to_string(ep)); }
  void disconnectFromEndPoint(uint32_t ep) override { Rec("disconnectFromEndPoint " + std::to_string(ep)); }
  // The added level in the line tells this overload from the one above.
  void disconnectFromEndPoint(uint32_t ep, uint32_t level) override {
    Rec("disconnectFromEndPoint " + std::to_string(ep) + " level " + std::to_string(level));
  }
  void disconnectAllEndPointSync() override { Rec("disconnectAllEndPointSync"); }
  void clearRemoteAppClients() override { Rec("clearRemoteAppClients"); }
  bool isAdvertising() const override { return advertising; }
  std::vector<uint8_t> advData() const override { return adv_data; }
  std::map<uint32_t, uint32_t> advModes() const override { return adv_modes; }
  // Only recorded: the result is not passed on to the app callback, so a test that expects a
  // callback here won't see one.
  void advertisingResult(int disc, int result) override {
    Rec("advertisingResult " + std::to_string(disc) + " " + std::to_string(result));
  }

  // The hook runs before the line is written. If it throws, the call leaves no trace, and if it
  // re-enters the object, the inner call's line comes before the outer one's.
  void Rec(const std::string& call) {
    if (hook) hook(call);
    j_.Add("server " + std::to_string(id_) + " " + call);
  }
  // Receives the text with its arguments but without the "server <id>" prefix, for example
  // "sendPayload 7 abc". Comparing it with a bare name works only for calls recorded without
  // arguments.
  std::function<void(const std::string&)> hook;
  std::string uuid;
  rux::IAppManagerCallback* cb = nullptr;
  uint32_t disc_type = 0;
  bool advertising = false;
  std::vector<uint8_t> adv_data;
  std::map<uint32_t, uint32_t> adv_modes;
  int rmi_result = 0;

 private:
  uint16_t id_;
  rux::IAppManagerInnerCallback* inner_;
  Journal& j_;
};

class RecordingClient : public rux::ILocalAppClient {
 public:
  // Same lifetime rule as for the server: the inner callback and the journal are borrowed and must
  // outlive this object.
  RecordingClient(uint16_t id, rux::IAppManagerInnerCallback* inner, Journal& j) : id_(id), inner_(inner), j_(j) {}
  ~RecordingClient() override { j_.Add("client " + std::to_string(id_) + " gone"); }
  void setAppUuid(const std::string& u) override { uuid = u; }
  void setCallback(rux::IAppManagerCallback* c) override { cb = c; }
  uint32_t discType() const override { return disc_type; }
  void onAccountChanged() override { Rec("onAccountChanged"); }
  void sendPayload(uint32_t ep, const std::vector<uint8_t>& p) override {
    Rec("sendPayload " + std::to_string(ep) + " " + std::string(p.begin(), p.end()));
  }
  int sendRmiMessage(uint32_t ep, uint32_t, const std::vector<uint8_t>&) override {
    Rec("sendRmiMessage " + std::to_string(ep));
    return rmi_result;
  }
  void startDiscovery(const std::vector<uint8_t>&, uint32_t disc, uint32_t, uint32_t, uint16_t) override {
    Rec("startDiscovery");
    disc_type = disc;
    discovering = true;
    // Sent after discovering is set, so a receiver that asks isDiscovering() during the call gets
    // true.
    inner_->OnDiscoveringRequestUpdated(id_, rux::kRequestStarted);
  }
  void stopDiscovery() override {
    Rec("stopDiscovery");
    // As in the server, the flag falls first, then the manager is told, and the app callback comes
    // last with result 2.
    discovering = false;
    inner_->OnDiscoveringRequestUpdated(id_, rux::kRequestStopped);
    if (cb) cb->onDiscoveryResult(id_, 2);
  }
  void requestConnection(uint32_t ep, const std::vector<uint8_t>&) override {
    Rec("requestConnection " + std::to_string(ep));
  }
  void requestConnectionOfLevel(uint32_t ep, uint32_t, uint32_t, uint32_t level, uint32_t,
                                const std::vector<uint8_t>&, uint16_t) override {
    Rec("requestConnectionOfLevel " + std::to_string(ep) + " level " + std::to_string(level));
  }
  // Of the whole parameter message only the invite type is recorded; a test can't check other
  // fields through the journal.
  void inviteConnection(const RUXServiceProto::InviteParam& p) override {
    Rec("inviteConnection " + std::to_string(p.invitetype()));
  }
  void abortInvitation(const RUXServiceProto::InviteParam& p) override {
    Rec("abortInvitation " + std::to_string(p.invitetype()));
  }
  void acceptConnection(uint32_t ep, bool trusted, uint32_t level) override {
    Rec("acceptConnection " + std::to_string(ep) + " " + std::to_string(trusted) + " level " + std::to_string(level));
  }
  void rejectConnection(uint32_t ep, uint32_t level) override {
    Rec("rejectConnection " + std::to_string(ep) + " level " + std::to_string(level));
  }
  void disconnectFromEndPoint(uint32_t ep) override { Rec("disconnectFromEndPoint " + std::to_string(ep)); }
  // Records level and reason, which separates it from the plain form above, where neither is
  // known.
  void disconnectFromEndPoint(uint32_t ep, uint32_t level, uint32_t reason) override {
    Rec("disconnectFromEndPoint " + std::to_string(ep) + " level " + std::to_string(level) + " reason " +
        std::to_string(reason));
  }
  void disconnectAllEndPoint() override { Rec("disconnectAllEndPoint"); }
  void destroy() override {
    Rec("destroy");
    // Dropped after the call is recorded. A stopDiscovery that follows still informs the manager
    // but no longer reaches the app.
    cb = nullptr;
  }
  void clearAppServers() override { Rec("clearAppServers"); }
  bool isDiscovering() const override { return discovering; }
  // Records the result without forwarding it; of this class's methods, only stopDiscovery calls
  // the app callback.
  void onDiscoveryResult(int disc, int result) override {
    Rec("onDiscoveryResult " + std::to_string(disc) + " " + std::to_string(result));
  }
  void OnRemoteAppServerFound(std::shared_ptr<rux::Endpoint>, std::shared_ptr<rux::ZebConnectAdvData>) override {
    Rec("OnRemoteAppServerFound");
  }
  void OnRemoteAppServerLost(std::shared_ptr<rux::Endpoint>) override { Rec("OnRemoteAppServerLost"); }

  // Works like the server's: hook first, then the line, here with the "client" prefix so that both
  // kinds can share a journal.
  void Rec(const std::string& call) {
    if (hook) hook(call);
    j_.Add("client " + std::to_string(id_) + " " + call);
  }
  std::function<void(const std::string&)> hook;
  std::string uuid;
  rux::IAppManagerCallback* cb = nullptr;
  uint32_t disc_type = 0;
  bool discovering = false;
  int rmi_result = 0;

 private:
  uint16_t id_;
  rux::IAppManagerInnerCallback* inner_;
  Journal& j_;
};

class RecordingEnv : public rux::AppManagerEnv {
 public:
  std::shared_ptr<rux::ILocalAppServer> MakeServer(uint16_t id, rux::IAppManagerInnerCallback* inner) override {
    auto s = std::make_shared<RecordingServer>(id, inner, j);
    // The caller gets the owning pointer while the map keeps a weak one, so lock() returning null
    // tells a test that the object has been released. Making another server for the same id
    // replaces the entry.
    servers[id] = s;
    return s;
  }
  std::shared_ptr<rux::ILocalAppClient> MakeClient(uint16_t id, rux::IAppManagerInnerCallback* inner) override {
    auto c = std::make_shared<RecordingClient>(id, inner, j);
    clients[id] = c;
    return c;
  }
  // The first word of each line names the area called: attr, identity, adv or disc. They share the
  // journal with the app objects, so the order between areas can be checked too.
  void AttributeInit() override { j.Add("attr Init"); }
  void AttributeUnInit() override { j.Add("attr UnInit"); }
  void AddAppServer(uint16_t id, const std::shared_ptr<rux::ILocalAppServer>&) override {
    j.Add("attr AddAppServer " + std::to_string(id));
  }
  void AddAppClient(uint16_t id, const std::shared_ptr<rux::ILocalAppClient>&) override {
    j.Add("attr AddAppClient " + std::to_string(id));
  }
  void RemoveAppServer(uint16_t id) override { j.Add("attr RemoveAppServer " + std::to_string(id)); }
  void RemoveAppClient(uint16_t id) override { j.Add("attr RemoveAppClient " + std::to_string(id)); }
  // Only the number of requests is recorded; unlike the advertising and discovery lists below,
  // this one isn't kept.
  void UpdateAttributes(const std::vector<rux::AdvertisingRequest>& l) override {
    j.Add("attr Update " + std::to_string(l.size()));
  }
  // A null interceptor means removal and gets a line of its own.
  void SetRmiInterceptor(rux::IRmiInceptor* i) override { j.Add(i ? "attr interceptor" : "attr no interceptor"); }
  void QueryCertWhenLogin() override { j.Add("identity queryCertWhenLogin"); }
  void ClearIdentity() override { j.Add("identity clear"); }
  // Keeps the latest list so that tests can look into the requests. The hot update below
  // overwrites the same member, so only the journal tells which of the two ran last.
  void UpdateAdvertising(const std::vector<rux::AdvertisingRequest>& l) override {
    adv = l;
    j.Add("adv Update " + std::to_string(l.size()));
  }
  void HotUpdateAdvertising(const std::vector<rux::AdvertisingRequest>& l) override {
    adv = l;
    j.Add("adv HotUpdate " + std::to_string(l.size()));
  }
  void UpdateDiscovery(const std::vector<rux::DiscoveryRequest>& l) override {
    disc = l;
    j.Add("disc Update " + std::to_string(l.size()));
  }

  // The objects made here hold a reference to this journal and write to it when they are
  // destroyed, so the environment must outlive every owner of them.
  Journal j;
  // The objects made, by id (weak: the manager's tables own them).
  std::map<uint16_t, std::weak_ptr<RecordingServer>> servers;
  std::map<uint16_t, std::weak_ptr<RecordingClient>> clients;
  std::vector<rux::AdvertisingRequest> adv;
  std::vector<rux::DiscoveryRequest> disc;
};

// Every callback as one line; implements each operation.
class RecordingCallback : public rux::IAppManagerCallback {
 public:
  // The name starts each line and tells several callbacks apart. The delegate test counts on the
  // default being two characters long when it cuts out the operation name.
  explicit RecordingCallback(std::string name = "cb") : name_(std::move(name)) {}
  void onAdvertisingResult(int a, int r) override { Rec("onAdvertisingResult", a, r); }
  void onDiscoveryResult(int a, int r) override { Rec("onDiscoveryResult", a, r); }
  void onEndpointFound(int a, int e, const rux::AppEndPointInfo*, const std::vector<uint8_t>&) override {
    Rec("onEndpointFound", a, e);
  }
  void onConnectionInitiated(int a, int e, const rux::AppEndPointInfo*, std::string, const std::string&) override {
    Rec("onConnectionInitiated/5", a, e);
  }
  void onConnectionInitiated(int a, int e, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*,
                             std::string, const std::string&) override {
    Rec("onConnectionInitiated/7", a, e);
  }
  // For results the endpoint id is left out and the result recorded; most other operations with an
  // endpoint record its id instead, so the last number depends on the operation.
  void onConnectionResult(int a, int, const rux::AppEndPointInfo*, int r) override { Rec("onConnectionResult/4", a, r); }
  void onConnectionResult(int a, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*,
                          int r) override {
    Rec("onConnectionResult/6", a, r);
  }
  void onDisconnection(int a, int e) override { Rec("onDisconnection/2", a, e); }
  void onDisconnection(int a, int e, int) override { Rec("onDisconnection/3", a, e); }
  void onPayloadSentResult(int a, int, int r) override { Rec("onPayloadSentResult", a, r); }
  void onPayloadReceived(int a, int e, const std::vector<uint8_t>&) override { Rec("onPayloadReceived", a, e); }
  void onEndpointLost(int a, int e, const rux::AppEndPointInfo*) override { Rec("onEndpointLost", a, e); }
  void onInviteConnection(int a, int c, const std::string&) override { Rec("onInviteConnection", a, c); }
  void onInvitationAccepted(int a, int e, const rux::AppEndPointInfo*, const std::vector<uint8_t>&) override {
    Rec("onInvitationAccepted", a, e);
  }
  // This operation carries no app id, so the first number is its first argument and not an app.
  void onOobInfoCreatedResult(int r, int c, const std::string&) override { Rec("onOobInfoCreatedResult", r, c); }

  // Returns and clears the calls under the lock, because a callback may arrive on another thread
  // while the test is reading.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  // Writes one line with both numbers in decimal: app 0x3e with discovery result 1 gives "cb
  // onDiscoveryResult 62 1".
  void Rec(const char* op, int a, int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name_ + " " + op + " " + std::to_string(a) + " " + std::to_string(v));
  }
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};
