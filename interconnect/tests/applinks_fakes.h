// Stand-ins for what the Wi-Fi side of a local app client reaches: the connection manager (one
// registration, every request recorded), the local app client (results, invitation reports, peer
// reads) and its remote app servers (every call recorded).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appmanager/app_wifi_links.h"
#include "appmanager/local_app_client.h"
#include "common/app_base.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"

namespace applinks_test {

using Bytes = std::vector<uint8_t>;

// The peer's endpoint id.
constexpr int kPeer = 0x030201;

// Formats the numbers in the recorded call strings that tests compare word for word; the long
// parameter takes int and the 16-bit and 32-bit unsigned arguments through one function.
inline std::string Num(long v) { return std::to_string(v); }

// A phone found over Bonjour (10.9.0.2, governor port 56666) advertising the app, handed to the
// client as found; returns its server in the client's table.
inline std::shared_ptr<rux::RemoteAppServer> AddBonjourPhone(rux::LocalAppClient& client, const std::string& idHash,
                                                             uint32_t app) {
  // The same endpoint object goes into handleRemoteAppServerFound and then FindServer, so the
  // server returned is the one the client holds for this id hash. A null return means the client
  // made none; Join's tests assert on that.
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash(idHash);
  ep->name = "phone";
  ep->discType = 2;
  rux::BonjourServiceInfo record;
  record.texts[3] = "10.9.0.2";
  record.texts[4] = "56666";
  ep->setBonjourService(record);
  // std::string(1, '\0') gives one NUL byte of app data; the literal "\0" would convert to an
  // empty string, because that constructor stops at the first NUL.
  auto adv = std::make_shared<rux::ZebConnectAdvData>(1, 6, std::vector<uint32_t>{app}, std::string(1, '\0'), "phone",
                                                      idHash, 3, 0, std::vector<std::string>{""},
                                                      std::vector<uint32_t>{});
  client.handleRemoteAppServerFound(ep, adv, false);
  return client.FindServer(ep);
}

class FakeConnection : public rux::IConnection {
 public:
  // Hands out a pointer to the bus member, so this object has to outlive whoever registered. The
  // id 7 set here is the one tests pass to onLinkCreate, onLinkConnect and the other link
  // callbacks.
  rux::SoftBusObject* Register(rux::IConnectionCallback* cb) override {
    bus.softBusId = 7;
    bus.callback = cb;
    registered = true;
    return &bus;
  }
  bool Unregister(rux::SoftBusObject*) override {
    registered = false;
    return true;
  }
  // Records the request and returns createResult, but brings no link up: a test plays the next
  // step itself by calling onLinkCreate or onLinkExcepted. A compressed option adds a suffix, as
  // in "create role 2 channel 0 derived".
  int Create(rux::SoftBusObject*, const rux::LinkCreateOption& o) override {
    calls.push_back("create role " + Num(o.wifi.config.role) + " channel " + Num(o.wifi.config.channel) +
                    (o.wifi.compressed ? " derived" : ""));
    return createResult;
  }
  // Only notes the request. The link counts as down once a test calls onLinkDestory, which lets it
  // check the state between the two.
  int Destory(rux::SoftBusObject*) override {
    calls.push_back("destroy");
    return 0;
  }
  int Connect(rux::SoftBusObject*, const rux::LinkCreateOption&) override {
    calls.push_back("connect with option");
    return 0;
  }
  // This overload takes its configuration from the handle's attachOpt, so the caller has to fill
  // that in before connecting; the string shows role, channel and ssid as they stood at the call.
  int Connect(rux::SoftBusObject* h) override {
    const rux::WifiLinkConfig& c = h->attachOpt.wifi.config;
    calls.push_back("connect role " + Num(c.role) + " channel " + Num(c.channel) + " ssid " + c.ssid);
    return 0;
  }
  int Disconnect(rux::SoftBusObject*) override { return 0; }
  // Keeps the completion callback instead of calling it, so a test decides when and how the ping
  // ends with pingDone(true) or pingDone(false). pingResult is only the immediate return value.
  int IcmpPingAsync(rux::SoftBusObject*, const std::function<int(bool)>& done, int, int delay_ms) override {
    calls.push_back("ping delay " + Num(delay_ms));
    pingDone = done;
    return pingResult;
  }
  int GetConnectionInfo(rux::SoftBusObject*, rux::ConnectionInfo* out) override {
    *out = info;
    return 0;
  }
  // Holds for 7 alone, and only between Register and Unregister; a callback carrying another id
  // can be used to act out a stale link.
  bool IsValidSoftBusId(rux::SoftBusObject*, long id) override { return registered && id == bus.softBusId; }
  int GetLinkType(rux::SoftBusObject*) override { return linkType; }
  std::string Dump(rux::SoftBusObject*) override { return std::string(); }

  rux::SoftBusObject bus;
  bool registered = false;
  int createResult = 0;
  int pingResult = 0;
  int linkType = 1;
  // Empty until IcmpPingAsync has run, and calling an empty std::function throws. A later ping
  // replaces the stored callback.
  std::function<int(bool)> pingDone;
  rux::ConnectionInfo info;
  std::vector<std::string> calls;
};

class FakeServer : public rux::IWifiLinkServer {
 public:
  explicit FakeServer(std::shared_ptr<rux::Endpoint> ep) : endpoint(std::move(ep)) {}
  std::shared_ptr<rux::Endpoint> getEndpoint() const override { return endpoint; }
  void HandleWifiConnectResultForAdvancedConnection(bool connected, const std::string& localIp,
                                                    const std::string& peerIp, bool wasInvited) override {
    calls.push_back(std::string("advanced ") + (connected ? "up " : "down ") + localIp + " " + peerIp +
                    (wasInvited ? " invited" : ""));
  }
  void LocalDisconnectAdvancedConnection(int reason) override { calls.push_back("local disconnect " + Num(reason)); }
  void OnSoftApClientConnectionChanged(bool connected, const std::string& mac, const std::string& ip) override {
    calls.push_back(std::string("softap client ") + (connected ? "joined " : "left ") + ip + (mac.empty() ? "" : " " + mac));
  }
  void OnV1SoftApClientStatusChanged(bool connected, const std::string&, const std::string& peerIp, bool wasInvited,
                                     int commType) override {
    calls.push_back(std::string("mirror ") + (connected ? "joined " : "left ") + peerIp +
                    (wasInvited ? " invited" : "") + " comm " + Num(commType));
  }
  void RequestAdvancedConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) override {
    calls.push_back("request advanced " + Num(commTypes) + " " + Num(commDataType) + " " + Num(securityType));
  }
  void MarkAdvancedRequest(bool ability) override { calls.push_back(std::string("marked ") + (ability ? "1" : "0")); }
  bool IsInAdvancedConnectSession() const override { return inSession; }
  void DisconnectRequestService() override { calls.push_back("disconnect service"); }
  std::shared_ptr<rux::AppSuppSetting> getRemoteSuppSetting() override { return supp; }
  std::shared_ptr<rux::AppCurrSetting> getRemoteCurrSetting() override { return curr; }

  std::shared_ptr<rux::Endpoint> endpoint;
  std::shared_ptr<rux::AppSuppSetting> supp;
  std::shared_ptr<rux::AppCurrSetting> curr;
  bool inSession = false;
  std::vector<std::string> calls;
};

class FakeOwner : public rux::IWifiLinkOwner {
 public:
  rux::AppBase& LinkApp() override { return app; }
  std::string LocalIdHash() override { return std::string("\x11\x22\x33", 3); }
  rux::WifiLinkServerPtr ServerByEndpointId(int id) override {
    // Uses find because operator[] would insert a null server for an unknown id, and
    // AnyServerInAdvancedSession dereferences each entry of the map without a check.
    auto it = servers.find(id);
    return it == servers.end() ? nullptr : it->second;
  }
  rux::WifiLinkServerPtr ServerOf(const std::shared_ptr<rux::Endpoint>& ep) override {
    return ep ? ServerByEndpointId(ep->endpointId) : nullptr;
  }
  bool AnyServerInAdvancedSession() override {
    for (auto& s : servers) {
      if (s.second->inSession) return true;
    }
    return false;
  }
  // Endpoint ids appear in decimal: kPeer, 0x030201, is written as 197121, so a busy designated
  // invitation reads "197121 level 2 comm 8 code -141".
  void ConnectionResult(int endpointId, int level, int commType, int result) override {
    results.push_back(Num(endpointId) + " level " + Num(level) + " comm " + Num(commType) + " code " + Num(result));
  }
  void InviteResult(int code, const std::string& description) override {
    invites.push_back(code);
    // Code 16 is the one whose description is the letter. Other codes leave the stored letter
    // alone, so it can still be searched for in the log after an abort or a time-out.
    if (code == 16) letter = description;
  }
  void ContinueRequestConnection() override { continued++; }
  uint16_t AdvancedSecurityType() override { return 2; }
  void HandleRemoteAppServerFound(const std::shared_ptr<rux::Endpoint>& ep,
                                  const std::shared_ptr<rux::ZebConnectAdvData>& adv, bool notify) override {
    found.push_back(ep);
    foundAdv.push_back(adv);
    notified += notify ? 1 : 0;
    // An id already in the table keeps its server, and with it the calls recorded so far; the
    // designated invitation relies on this to reach the server added in SetUp. refuseFound still
    // records the report but leaves the table without a server.
    if (!refuseFound && !servers.count(ep->endpointId)) servers[ep->endpointId] = std::make_shared<FakeServer>(ep);
  }
  void NotifyInvitationAccepted(const rux::WifiLinkServerPtr& s) override {
    // Records -1 for a null server or one without an endpoint, so a bad hand-over shows up in the
    // list instead of crashing the test.
    accepted.push_back(s && s->getEndpoint() ? s->getEndpoint()->endpointId : -1);
  }
  int ReadRemoteServerInfo(const std::shared_ptr<rux::Endpoint>&, rux::PeerServerInfo* out) override {
    out->name = "Old phone";
    out->idHash = "mirror-id-hash";
    out->deviceType = 9;
    return 0;
  }
  void StartDiscovery(uint32_t d, uint32_t c, uint32_t t) override {
    discovery.push_back("start " + Num(d) + " " + Num(c) + " " + Num(t));
  }
  void StopDiscovery() override { discovery.push_back("stop"); }
  int ConnectService(const std::shared_ptr<rux::Endpoint>& ep) override {
    serviceIps.push_back(ep->getBonjourIp() + ":" + ep->getBonjourService().port());
    return connectResult;
  }
  Bytes ReadAttribute(const std::string& uuid, const std::shared_ptr<rux::Endpoint>&) override {
    // Each read takes the next scripted answer for its uuid. Queueing Bytes() and then a record
    // makes the first read fail and the second succeed; an exhausted or unscripted uuid also
    // answers with empty bytes.
    auto& q = reads[uuid];
    if (q.empty()) return Bytes();
    // Copied before pop_front, which destroys the element that front() refers to.
    Bytes b = q.front();
    q.pop_front();
    return b;
  }
  rux::IGovernor* JoinedPeerGovernor() override { return nullptr; }

  std::shared_ptr<FakeServer> AddServer(int endpointId) {
    auto ep = std::make_shared<rux::Endpoint>();
    // setIdHash derives endpointId from the leading short hash, so the new server lands under the
    // id asked for; the suffix only makes the full hash longer than the short one.
    ep->setIdHash(rux::Endpoint::EndPointIdToShortIdHash(endpointId) + "rest");
    auto s = std::make_shared<FakeServer>(ep);
    servers[ep->endpointId] = s;
    return s;
  }

  rux::AppBase app;
  std::map<int, std::shared_ptr<FakeServer>> servers;
  std::vector<std::string> results;
  std::vector<int> invites;
  std::string letter;
  int continued = 0;
  int notified = 0;
  bool refuseFound = false;
  std::vector<std::shared_ptr<rux::Endpoint>> found;
  // Filled together with found, so the same index in both belongs to one report.
  std::vector<std::shared_ptr<rux::ZebConnectAdvData>> foundAdv;
  std::vector<int> accepted;
  std::vector<std::string> discovery;
  std::vector<std::string> serviceIps;
  int connectResult = 0;
  std::map<std::string, std::deque<Bytes>> reads;
};

// An invite service that refuses every invitation (16).
class NoInvites : public rux::IInviteService {
 public:
  // Ignores the callback, so no letter comes back through it. In applinks_invite_test.cpp the real
  // manager returns the same 16 for an invitation it takes.
  int InviteConnection(const std::shared_ptr<rux::InviteContext>&, rux::InviteManagerCallback*) override { return 16; }
  int AbortInvitation(const std::shared_ptr<rux::InviteContext>&) override { return 0; }
  int NotifyInvited(const std::shared_ptr<rux::InviteContext>&) override { return 0; }
  void Forget(rux::InviteManagerCallback*) override {}
};

}  // namespace applinks_test
