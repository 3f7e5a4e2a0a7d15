// The client agent's remote side, driven through the app manager's client-role delegate as the app
// layer does: remote services found, refreshed and lost; connection reports by level with their
// link configuration; results that change nothing; the peer-version rule for client-id prefixes;
// the level a remote service sends on; blocks by connection state; invitations and account changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "ipc/service_type_ids.h"
#include "testing/support/last_of.h"
#include "rmi_framework/rmi_service_registry.h"
#include "svcmgr_env.h"

namespace {

constexpr int kEp = 0x123456;
const char kMirrorType[] = "urn:zanth-spec-v3:service:multi-screen-collaboration:00000001:1";

class ClientRec : public rux::IRUXClient {
 public:
  std::string GetClientId() override { return "cli00001"; }
  std::string GetSecondaryId() override { return std::string(); }
  void onDiscoveryResult(int32_t c) override { j.Add("discovery " + std::to_string(c)); }
  void onServiceFound(const RUXServiceProto::RUXService& s) override {
    found.push_back(s);
    j.Add("found " + s.serviceid());
  }
  void onServiceLost(const std::string& s) override { j.Add("lost " + s); }
  void onResponse(const RUXServiceProto::RUXResponse& r) override {
    j.Add("response " + std::to_string(r.code()) + " " + r.clientid());
  }
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse& s) override { reports.push_back(s); }
  void onInviteConnection(int32_t c, const std::string& s) override { j.Add("invite " + std::to_string(c) + s); }
  void onInvitationAccepted(const RUXServiceProto::RUXService& s) override { j.Add("accepted " + s.serviceid()); }
  void onEvent(const RUXServiceProto::RUXEvent&) override {}
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& r) override { j.Add("account " + r.idhash()); }
  void onSubscribeEventResult(const RUXServiceProto::RUXEventResult&) override {}
  void onBlockSendResult(const std::string& s, int32_t sn, int32_t code) override {
    j.Add("block " + s + " " + std::to_string(sn) + " " + std::to_string(code));
  }
  void onBlockReceived(const RUXServiceProto::RUXBlock&) override {}
  Journal j;
  std::vector<RUXServiceProto::RUXService> found;
  std::vector<RUXServiceProto::RUXConnectServiceResponse> reports;
};

rux::AppEndPointInfo ServicePeer(int32_t version = 0x00010005, int32_t sdk = 0) {
  rux::AppEndPointInfo d;
  d.idHash = "xyz1234";
  d.name = "phone";
  d.bonjourIp = "10.0.0.7";
  d.version = version;
  d.sdkVersion = sdk;
  d.verifyStatus = 1;
  d.connType = 32;
  return d;
}

std::vector<uint8_t> AdvData(const std::string& appData) {
  rux::ServiceAdvHeader h{};
  rux::assembleServiceAdvData(&h, 55690);
  const std::string air = h.ToAir() + appData;
  return std::vector<uint8_t>(air.begin(), air.end());
}

struct ClientFixture : ManagerFixture {
  ClientFixture() : cb(std::make_shared<ClientRec>()) {
    mgr.registerRuxClient(cb);
    agent = mgr.findClientAgent("cli00001");
    agent->startDiscovery({kTvType}, {}, 0, 1);
    Drain(base::threading::kAppThread);
  }
  rux::AppManagerCallbackDelegate& Apps() { return apps.delegate(rux::kAppRoleClient); }
  void Found(const rux::AppEndPointInfo& d, const std::string& appData = "ab") {
    Apps().onEndpointFound(4, kEp, &d, AdvData(appData));
  }
  std::shared_ptr<ClientRec> cb;
  std::shared_ptr<rux::RUXClientAgent> agent;
};

TEST(ClientAgentRemote, FoundRefreshedAndLost) {
  ClientFixture f;
  f.Found(ServicePeer());
  ASSERT_EQ(f.cb->found.size(), 1u);
  const RUXServiceProto::RUXService& s = f.cb->found[0];
  EXPECT_EQ(s.serviceid(), "xyz4");  // the short id hash, then the app id
  EXPECT_EQ(s.type(), kTvType);
  EXPECT_EQ(s.appdata(), "ab");
  EXPECT_EQ(s.endpoint().idhash(), "xyz");
  EXPECT_EQ(s.endpoint().quvversion(), 0x00010005);
  auto remote = f.agent->findRemoteService("xyz4");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->getInfo().rmi_port, 55690);

  // A second report refreshes the one record; versions 0 and -128 keep the stored one.
  for (int32_t v : {0, -128}) {
    rux::AppEndPointInfo again = ServicePeer(v);
    again.name = "phone-2";
    f.Found(again, "cd");
  }
  EXPECT_EQ(f.agent->findRemoteService("xyz4"), remote);
  EXPECT_EQ(remote->getInfo().quv_version, 0x00010005);
  EXPECT_EQ(remote->getInfo().name, "phone-2");
  EXPECT_EQ(remote->getAppData(), "cd");
  EXPECT_EQ(f.agent->findRemoteServiceId(kEp), "xyz4");

  // Bad advertising data still makes a service, with the default port and all bytes as app data.
  rux::AppEndPointInfo other = ServicePeer();
  other.idHash = "qqq";
  f.Apps().onEndpointFound(4, 0x99, &other, {0xFF, 'z'});
  auto bad = f.agent->findRemoteService("qqq4");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->getInfo().rmi_port, 55683);
  EXPECT_EQ(bad->getAppData(), std::string("\xff" "z"));

  f.Apps().onEndpointFound(4, kEp, nullptr, AdvData("x"));
  f.Apps().onEndpointLost(4, kEp, &other);
  f.Apps().onEndpointLost(4, kEp, nullptr);
  // Lost is reported but the record stays for a later report.
  EXPECT_EQ(test::LastOf(f.cb->j.Take()), "lost qqq4");
  EXPECT_TRUE(f.agent->findRemoteService("qqq4"));
}

TEST(ClientAgentRemote, DiscoveryOfUnknownTypesAndRestarts) {
  ClientFixture f;
  f.cb->j.Take();
  EXPECT_EQ(f.agent->startDiscovery({"urn:nobody", kHubType}, {}, 0, 1), 0);
  EXPECT_EQ(f.cb->j.Take(), (std::vector<std::string>{"discovery -72"}));
  f.env.j.Take();
  f.agent->stopDiscovery();
  f.agent->stopDiscovery();
  f.Drain(base::threading::kAppThread);
  // Both stops stop every app id discovery was started for (4 and 6).
  size_t stops = 0;
  for (const auto& l : f.env.j.Take()) stops += l.find("stopDiscovery") != std::string::npos;
  EXPECT_EQ(stops, 4u);
}

struct ConnectCase {
  const char* what;
  int level;
  int connType;
  int result;
  int reported;
  bool connectedAfter;  // the level's record
  const char* config;   // "wifi", "bt" or ""
};

TEST(ClientAgentRemote, ConnectResultsByLevelWithTheirLinkConfiguration) {
  ClientFixture f;
  f.Found(ServicePeer());
  rux::AppEndPointInfo d = ServicePeer();
  rux::AppConnectionInfo wifi;
  wifi.ssid = "net";
  wifi.localIp = "192.168.49.1";
  wifi.peerIp = "192.168.49.2";
  wifi.channel = 149;
  wifi.is5G = true;
  const ConnectCase cases[] = {
      {"advanced over p2p", 2, 256, 0, 0, true, "wifi"},
      {"basic over gatt", 1, 8, 0, 0, true, "bt"},
      {"kept as is", 2, 256, -152, -152, true, "wifi"},
      {"advanced lost", 2, 256, 7, 7, false, "wifi"},
      {"other codes change nothing", 1, 8, 3, 3, true, "bt"},
      {"advanced again", 2, 256, 0, 0, true, "wifi"},
      {"advanced failed: any other negative code ends it", 2, 256, -14, -14, false, "wifi"},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.what);
    f.cb->reports.clear();
    rux::AppConnectionInfo params = wifi;
    params.connType = c.connType;
    params.btAddr = "AA:BB";
    f.Apps().onConnectionResult(4, kEp, &d, c.level, &params, c.result);
    ASSERT_EQ(f.cb->reports.size(), 1u);
    const auto& r = f.cb->reports[0];
    EXPECT_EQ(r.connresult(), c.reported);
    EXPECT_EQ(r.serviceid(), "xyz4");
    EXPECT_EQ(r.connparam().connlevel(), c.level);
    ASSERT_TRUE(f.agent->findRemoteService("xyz4"));
    EXPECT_EQ(f.agent->findRemoteService("xyz4")->getConnInfo(c.level).connected, c.connectedAfter);
    if (std::string(c.config) == "wifi") {
      RUXServiceProto::WifiConfig w;
      ASSERT_TRUE(w.ParseFromString(r.connparam().config()));
      EXPECT_EQ(w.ssid(), "net");
      EXPECT_EQ(w.localip(), "192.168.49.1");
      EXPECT_TRUE(w.use5gband());
    } else {
      RUXServiceProto::BTConfig b;
      ASSERT_TRUE(b.ParseFromString(r.connparam().config()));
      EXPECT_EQ(b.staticbtaddress(), "AA:BB");
    }
  }
  // Still connected at level 1: the loss of level 2 did not end the service.
  EXPECT_EQ(f.station.j.Take(), std::vector<std::string>{});
  f.Apps().onDisconnection(4, kEp, 1);
  EXPECT_EQ(f.cb->reports.back().connresult(), 8);
  EXPECT_EQ(f.station.j.Take(), (std::vector<std::string>{"serviceRemoved xyz4"}));
  // Every result and disconnection told the remote-method layer of the link, client id and all.
  ASSERT_FALSE(f.rmi.governor.empty());
  EXPECT_EQ(f.rmi.governor.back().connStat, 2);
  EXPECT_EQ(f.rmi.governor.back().communication_Identification_, "abc:cli00001xyz4");
  EXPECT_EQ(f.rmi.governor.front().connStat, 1);
  EXPECT_EQ(f.rmi.governor.front().ip, "10.0.0.7");

  // Results for an endpoint nobody found: only failures are reported, under a rebuilt id.
  f.cb->reports.clear();
  rux::AppEndPointInfo stranger = ServicePeer();
  stranger.idHash = "kkk999";  // reported by its short id hash
  f.Apps().onConnectionResult(4, 0x4242, &stranger, 0, nullptr, 0);
  f.Apps().onConnectionResult(4, 0x4242, &stranger, 0, nullptr, -3);
  ASSERT_EQ(f.cb->reports.size(), 1u);
  EXPECT_EQ(f.cb->reports[0].serviceid(), "kkk4");
  EXPECT_EQ(f.cb->reports[0].connresult(), -3);
}

TEST(ClientAgentRemote, ConnectionInitiatedReportsByLevelAndApp) {
  ClientFixture f;
  f.Found(ServicePeer());
  rux::AppEndPointInfo d = ServicePeer();
  RUXServiceProto::CommunicationData comm;
  comm.set_clientid("peer");
  comm.set_privatedata("secret");
  f.Apps().onConnectionInitiated(4, kEp, &d, 0, nullptr, "4711", comm.SerializeAsString());
  ASSERT_EQ(f.cb->reports.size(), 1u);
  EXPECT_EQ(f.cb->reports[0].connresult(), 13);
  EXPECT_EQ(f.cb->reports[0].endpoint().comparenum(), "4711");
  EXPECT_EQ(f.cb->reports[0].connparam().privatedata(), "secret");
  // Connection initiation never marks the level connected.
  ASSERT_TRUE(f.agent->findRemoteService("xyz4"));
  EXPECT_FALSE(f.agent->findRemoteService("xyz4")->isConnected());
  // Level 1 reports only for app id 4; a service never found is not reported at all.
  f.Apps().onConnectionInitiated(4, kEp, &d, 1, nullptr, "1", "");
  EXPECT_EQ(f.cb->reports.size(), 2u);
  f.agent->startDiscovery({kHubType}, {}, 0, 1);
  rux::AppEndPointInfo hub = ServicePeer();
  f.Apps().onEndpointFound(6, 0x77, &hub, AdvData(""));
  f.Apps().onConnectionInitiated(6, 0x77, &hub, 1, nullptr, "1", "");
  f.Apps().onConnectionInitiated(6, 0x78, nullptr, 0, nullptr, "1", "");
  EXPECT_EQ(f.cb->reports.size(), 2u);
}

TEST(ClientAgentRemote, AnEndpointAsTheAppLayerDescribesItIsNamedByItsShortIdHash) {
  // The app layer fills in the short id hash only: two phones offering one service type must
  // still give two services, and a connection report must name the service that was found.
  ClientFixture f;
  rux::AppEndPointInfo a = ServicePeer(), b = ServicePeer();
  a.idHash.clear();
  a.shortIdHash = "PH4";
  b.idHash.clear();
  b.shortIdHash = "PH5";
  f.Found(a);
  f.Apps().onEndpointFound(4, kEp + 1, &b, AdvData("ab"));
  ASSERT_EQ(f.cb->found.size(), 2u);
  EXPECT_EQ(f.cb->found[0].serviceid(), "PH44");
  EXPECT_EQ(f.cb->found[0].endpoint().idhash(), "PH4");
  EXPECT_EQ(f.cb->found[1].serviceid(), "PH54");
  f.Apps().onConnectionInitiated(4, kEp, &a, 0, nullptr, "1", "");
  ASSERT_EQ(f.cb->reports.size(), 1u);
  EXPECT_EQ(f.cb->reports[0].serviceid(), "PH44");
}

TEST(ClientAgentRemote, ConnectToAnEndpointNeverStoredIsRefused) {
  ClientFixture f;
  RUXServiceProto::RUXService s;
  s.set_serviceid("zq74");
  s.set_type(kTvType);
  s.mutable_endpoint()->set_idhash("zq7");
  s.mutable_endpoint()->set_name("tv");
  f.agent->connectService(s, 4, 0, 2, 0, 0, "pd");
  ASSERT_EQ(f.cb->reports.size(), 1u);
  EXPECT_EQ(f.cb->reports[0].connresult(), -14);
  EXPECT_EQ(f.cb->reports[0].serviceid(), "zq74");
  EXPECT_EQ(f.cb->reports[0].endpoint().name(), "tv");
  EXPECT_EQ(f.cb->reports[0].connparam().connlevel(), 2);
  EXPECT_FALSE(f.agent->findRemoteService("zq74"));
}

TEST(ClientAgentRemote, RequestsCarryTheLocalPrefixUnlessThePeerIsOld) {
  struct Case {
    int32_t version, sdk;
    const char* clientId;
    const char* rmi;
  } const cases[] = {
      {0x00010005, 0, "abc:cli00001", "send 2 10.0.0.7 xyz"},
      {0x00010002, 0, "cli00001", "send 0 10.0.0.7 xyz"},
      {0x00010005, 1003000, "cli00001", "send 0 10.0.0.7 xyz"},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    rux::AppEndPointInfo d = ServicePeer(c.version, c.sdk);
    f.Found(d);
    RUXServiceProto::RUXRequest req;
    req.set_serviceid("xyz4");
    req.set_requestid("r1");
    req.set_clientid("cli00001");
    // Not connected yet: answered here with -15, the request unchanged.
    EXPECT_EQ(f.agent->request(req).code(), -15);
    f.Apps().onConnectionResult(4, kEp, &d, 0, nullptr, 0);
    const RUXServiceProto::RUXResponse r = f.agent->request(req);
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.clientid(), c.clientId);
    EXPECT_EQ(f.rmi.j.Take(), (std::vector<std::string>{c.rmi}));
  }
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ClientAgentRemote, InvitationsBothWaysAndAccountChanges) {
  ClientFixture f;
  f.Found(ServicePeer());
  f.cb->j.Take();
  f.env.j.Take();
  RUXServiceProto::InviteParam p;
  p.set_invitetype(3);
  // An abort before any invitation reaches the app manager without registering the hub's app id:
  // no client object is made for it, so nothing is asked of the app layer.
  f.agent->abortInvitation(kHubType, p);
  f.Drain(base::threading::kAppThread);
  EXPECT_EQ(f.env.j.Take(), std::vector<std::string>{});
  f.agent->inviteConnection(kHubType, p);
  f.agent->abortInvitation(kHubType, p);
  f.Drain(base::threading::kAppThread);
  const std::vector<std::string> calls = f.env.j.Take();
  EXPECT_TRUE(Has(calls, "client 6 inviteConnection 3"));
  EXPECT_TRUE(Has(calls, "client 6 abortInvitation 3"));

  // The app manager's reports reach the client: the invitation's code and text, and an accepted
  // invitation as a service under the peer's short id hash and the app id.
  rux::AppEndPointInfo d = ServicePeer();
  f.Apps().onInviteConnection(6, 2, "code");
  f.Apps().onInvitationAccepted(6, kEp + 1, &d, AdvData("ab"));
  EXPECT_EQ(f.cb->j.Take(), (std::vector<std::string>{"invite 2code", "accepted xyz6"}));

  // An account change: the client is told, later requests carry the new prefix, and the stored
  // remote service keeps its id.
  RUXServiceProto::OnAccountChangeResult change;
  change.set_idhash("def");
  change.set_newaccount("u1");
  f.agent->accountChanged(change);
  EXPECT_EQ(f.cb->j.Take(), std::vector<std::string>{"account def"});
  EXPECT_EQ(f.agent->localEndpoint().id_hash, "def");
  ASSERT_NE(f.agent->findRemoteService("xyz4"), nullptr);
  f.Apps().onConnectionResult(4, kEp, &d, 0, nullptr, 0);
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("xyz4");
  req.set_requestid("r1");
  req.set_clientid("cli00001");
  EXPECT_EQ(f.agent->request(req).clientid(), "def:cli00001");
}

TEST(ClientAgentRemote, SelectConnInfoByLevelAndType) {
  struct Case {
    const char* type;
    bool l1, l2;
    int picked;
  } const cases[] = {
      {kTvType, false, false, 0}, {kTvType, true, false, 1}, {kTvType, true, true, 2},
      {kMirrorType, true, true, 1}, {kMirrorType, false, true, 2},
  };
  for (const Case& c : cases) {
    rux::RemoteServiceAgent s;
    s.setType(c.type);
    for (int level : {0, 1, 2})
      s.update(level, [&](rux::AgentEndpointInfo&, rux::LevelConnInfo& l) {
        l.channel = level;
        l.connected = (level == 1 && c.l1) || (level == 2 && c.l2);
      });
    EXPECT_EQ(s.selectConnInfo().channel, c.picked) << c.type << c.l1 << c.l2;
  }
  rux::RemoteServiceAgent s;
  EXPECT_FALSE(s.getConnInfo(7).connected);  // any other level reads level 0
}

TEST(ClientAgentRemote, BlocksGoOnAnyConnectedLevel) {
  ClientFixture f;
  rux::AppEndPointInfo d = ServicePeer();
  f.Found(d);
  RUXServiceProto::RUXBlock blk;
  blk.set_serviceid("xyz4");
  blk.set_clientid("cli00001");
  blk.set_sn(5);
  f.agent->sendBlock(blk);
  f.Apps().onConnectionResult(4, kEp, &d, 1, nullptr, 0);
  f.agent->sendBlock(blk);
  ASSERT_TRUE(f.rmi.last_done);
  f.rmi.last_done(0);
  f.rmi.message_result = -1;
  f.agent->sendBlock(blk);
  EXPECT_EQ(f.rmi.j.Take(), (std::vector<std::string>{"sendMessage 9", "sendMessage 9"}));
  EXPECT_EQ(f.cb->j.Take(), (std::vector<std::string>{"found xyz4", "block xyz4 5 -15", "block xyz4 5 0",
                                                       "block xyz4 5 -14"}));
}

TEST(ClientAgentLocal, UnknownServiceIsNotConnectedAndDestroyTellsServices) {
  ClientFixture f;
  EXPECT_FALSE(f.agent->isConnectedToLocalService("never"));
  ASSERT_TRUE(f.agent->getClientConnectStateMgr("never"));
  EXPECT_EQ(f.agent->getClientConnectStateMgr("never")->stateId(), 0);
  f.Found(ServicePeer());
  f.env.j.Take();
  f.agent->destroy();
  f.Drain(base::threading::kAppThread);
  EXPECT_FALSE(f.agent->findRemoteService("xyz4"));
  bool destroyed = false;
  for (const auto& l : f.env.j.Take()) destroyed |= l.find("destroy") != std::string::npos;
  EXPECT_TRUE(destroyed);
}

struct Listener : rux::IServiceListener {
  void onRequest(const std::string& s, const RUXServiceProto::RUXRequest& r) override {
    j.Add("request " + s + " " + r.clientid());
    got.set_value();
  }
  void onResponse(const std::string& id, const RUXServiceProto::RUXResponse&) override { j.Add("response " + id); }
  Journal j;
  std::promise<void> got;
};

TEST(RmiFrameworkRegistry, ServersFileTheirClientsAndClientsFindServers) {
  rux::ServiceManager registry;
  auto listener = std::make_shared<Listener>();
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("svc1");
  req.set_clientid("c1");
  req.set_requestid("r1");
  req.set_ip("10.0.0.9");
  rux::LocalServiceClient client(&registry);
  // Nothing serves the service.
  EXPECT_EQ(client.request(req), -7);
  // A server of the service that is not connected.
  auto unconnected = std::make_shared<rux::ServiceBase>();
  unconnected->serviceId = "svc1";
  client.addServer(unconnected);
  EXPECT_EQ(client.request(req), -6);

  auto server = std::make_shared<rux::LocalServiceServer>();
  server->serviceId = "svc2";
  server->listener = listener;
  registry.addLocalServiceServer(server);
  EXPECT_EQ(registry.findLocalServiceServer("svc2"), server);
  EXPECT_FALSE(registry.findLocalServiceServer("svc1"));
  req.set_serviceid("svc2");
  EXPECT_EQ(client.request(req), -7);  // no pool to run it on
  registry.setThreadPool(std::make_shared<rux::threading::FixedThreadPool>(2));
  EXPECT_EQ(client.request(req), 1);
  listener->got.get_future().wait();
  EXPECT_EQ(listener->j.Take(), (std::vector<std::string>{"request svc2 c1"}));
  auto filed = server->clientById("c1");
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->ip, "10.0.0.9");
  EXPECT_EQ(server->clientByRequest("r1"), filed);
  registry.setThreadPool(nullptr);
}

}  // namespace
