// The local app client's connection-request rules: which level a request reaches, each refusal
// code, the soft-AP start results and the group-owner channel, over fake servers and a scripted
// Wi-Fi link.
#include <gtest/gtest.h>

#include "appmanager/app_conn_request.h"
#include "testing/support/last_of.h"
#include "remserver_fakes.h"

namespace {

using remtest::Curr;
using remtest::Supp;
using rux::ConnRequestRouter;
using rux::RemoteAppServer;

// Drives ConnRequestRouter through a fake host and a scripted Wi-Fi link, then reads back what it
// reported and which link call it made. Each test puts a server built by MakeServer into the
// host's maps, where the router finds it by endpoint id, and makes one or more requests or start
// results reach it. Outcomes land as short texts in the host's results or the link's calls. The
// fixture's fakes are shared by all rows of a table, so a row must clear what an earlier one left
// before it asserts.
constexpr int kEp = 0x515150;

class FakeHost : public rux::IConnRequestHost {
 public:
  std::shared_ptr<RemoteAppServer> GetRemoteAppServerByEndpointId(int id) override {
    auto it = servers.find(id);
    return it == servers.end() ? nullptr : it->second;
  }
  // Kept apart from the discovered servers, so a row can make an endpoint reachable through
  // storage alone; an id in neither map gives null from both lookups.
  std::shared_ptr<RemoteAppServer> LoadServerFromStorage(int id) override {
    auto it = stored.find(id);
    return it == stored.end() ? nullptr : it->second;
  }
  void reportConnectionResultOfLevel(int, int level, uint32_t, int result, const rux::EndpointPtr&) override {
    results.push_back("level" + std::to_string(level) + " " + std::to_string(result));
  }
  void reportConnectionResult(const std::shared_ptr<RemoteAppServer>&, int result) override {
    results.push_back("auto " + std::to_string(result));
  }
  // Writes the same text as reportConnectionResultOfLevel, so an expected "level2 -141" holds
  // whichever of the two callbacks the router takes.
  void ConnectionResultCallback(int, int level, int result) override {
    results.push_back("level" + std::to_string(level) + " " + std::to_string(result));
  }
  rux::AppBase& ClientApp() override { return app; }
  rux::IGovernor* BtGovernor() override { return remtest::FakeGov(1); }
  rux::IGovernor* CoapGovernor() override { return remtest::FakeGov(0); }
  int initialInviteStatus() override { return 4; }
  int designatedInviteStatus() override { return designated; }

  std::map<int, std::shared_ptr<RemoteAppServer>> servers, stored;
  rux::AppBase app;
  std::vector<std::string> results;
  int designated = 0;
};

class RequestTest : public ::testing::Test {
 protected:
  // The endpoint is a 1.6 peer whose id is set directly to kEp, the key the tests use in the
  // host's maps. The server is given pointers to the fixture's fakes, so it must not outlive the
  // fixture.
  std::shared_ptr<RemoteAppServer> MakeServer(uint16_t app) {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash("PQRSTUVWXYZ0123456789");
    ep->endpointId = kEp;
    ep->verMajor = 1;
    ep->verMinor = 6;
    auto s = std::make_shared<RemoteAppServer>(app, &port, &owner, &wifi);
    s->setEndPoint(ep);
    return s;
  }
  ManualWorkers workers;
  remtest::FakePort port;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  // Declared last so it is destroyed first: the servers in its maps go before the port, owner and
  // link they point to.
  FakeHost host;
};

// The refusals decided before any server work, and where accepted requests go.
TEST_F(RequestTest, LevelRequestsRefuseOrRoute) {
  struct Case {
    const char* name;
    uint16_t app;
    bool known;  // discovered (else only stored, or nowhere)
    bool stored;
    bool trusted;
    bool inviteAbility;
    bool supportGo;
    int level;
    int role;
    uint32_t comm;
    // What the host returns as the designated invitation status: with 0 the invitation goes out,
    // with 1 the otherwise equal row ends in -141.
    int designated;
    std::string result;    // the report, empty when none
    std::string wifiCall;  // the Wi-Fi link call, empty when none
  };
  const Case cases[] = {
      {"unknown endpoint at AUTO", 0x20, false, true, true, false, false, 0, 0, kIp, 0, "level0 -14", ""},
      {"stored endpoint at BASIC", 0x20, false, true, true, false, false, 1, 0, kBt, 0, "", ""},
      {"untrusted app 3 at ADVANCED", 3, true, false, false, false, false, 2, 0, kSoftAp, 0, "level2 -131", ""},
      {"untrusted other app goes on", 0x20, true, false, false, false, true, 2, 0, kSoftAp, 0, "", "group client"},
      {"station without BASIC", 0x20, true, false, true, false, false, 2, 1, kSoftAp, 0, "level2 -151", ""},
      {"group client when the peer can be owner", 0x20, true, false, true, false, true, 2, 0, kP2p, 0, "",
       "group client"},
      {"no BASIC, no owner, no invitation", 0x20, true, false, true, false, false, 2, 0, kSoftAp, 0, "level2 -151", ""},
      {"designated invitation", 0x20, true, false, true, true, false, 2, 0, kSoftAp, 0, "", "designated invite"},
      {"designated invitation running", 0x20, true, false, true, true, false, 2, 0, kSoftAp, 1, "level2 -141", ""},
      {"invalid level", 0x20, true, false, true, false, false, 3, 0, kIp, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without these resets, front() below would read the report or link call of an earlier row.
    host.servers.clear();
    host.stored.clear();
    host.results.clear();
    wifi.calls.clear();
    host.designated = c.designated;
    auto server = MakeServer(c.app);
    server->getEndpoint()->trusted = c.trusted;
    server->getEndpoint()->inviteAbility = c.inviteAbility;
    // Both fields are set together to present the peer as a group owner; other rows leave the
    // service at its defaults, which pushes the router on to the invitation or the -151 refusal.
    if (c.supportGo) {
      server->getEndpoint()->wirelessService.ssid = "go";
      server->getEndpoint()->wirelessService.type = "GO";
    }
    if (c.known) host.servers[kEp] = server;
    if (c.stored) host.stored[kEp] = server;
    ConnRequestRouter router(c.app, &host, &wifi);
    router.requestConnectionOfLevel(kEp, c.comm, 2, c.level, c.role, {}, 0);
    // Compares the first report only, with an empty text standing for no report, so a row does not
    // notice further reports.
    EXPECT_EQ(host.results.empty() ? "" : host.results.front(), c.result);
    EXPECT_EQ(wifi.calls.empty() ? "" : wifi.calls.front(), c.wifiCall);
    if (c.stored && c.level == 1) {
      // The level-1 governor must be the one FakeHost hands out as BtGovernor, which shows that
      // the stored server was wired for Bluetooth before its request began.
      EXPECT_EQ(server->getEndpoint()->GetGovernor(1), remtest::FakeGov(1));
      EXPECT_EQ(server->basicPhysicalState(), 1);  // the BASIC request started
    }
  }
}

// A client without a Wi-Fi link refuses what needs one as a link that failed to start, and
// still routes what does not.
TEST_F(RequestTest, WithoutAWifiLinkAdvancedRequestsThatNeedOneAreRefused) {
  struct Case {
    const char* name;
    bool inviteAbility;
    bool supportGo;
    int role;
    std::string result;
  };
  const Case cases[] = {
      {"group client", false, true, 0, "level2 -132"},
      {"designated invitation", true, false, 0, "level2 -132"},
      {"station without BASIC", false, false, 1, "level2 -151"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.results.clear();
    auto server = MakeServer(0x20);
    server->getEndpoint()->trusted = true;
    server->getEndpoint()->inviteAbility = c.inviteAbility;
    if (c.supportGo) {
      server->getEndpoint()->wirelessService.ssid = "go";
      server->getEndpoint()->wirelessService.type = "GO";
    }
    host.servers[kEp] = server;
    // Only the router lacks the link here; the server from MakeServer still has one, so the
    // refusal comes from the router's own check.
    ConnRequestRouter router(0x20, &host, nullptr);
    router.requestConnectionOfLevel(kEp, kSoftAp, 2, 2, c.role, {}, 0);
    // The whole list is compared, so a second report for the same request would fail the row.
    EXPECT_EQ(host.results, std::vector<std::string>{c.result});
    EXPECT_EQ(router.wlan_purpose_, rux::kWlanPurposeNone);
  }
  // An AUTO request over a soft AP ends the same way instead of waiting for a start never made.
  auto server = std::make_shared<RemoteAppServer>(0x20, &port, &owner, nullptr);
  server->setEndPoint(MakeServer(0x20)->getEndpoint());
  server->RequestConnection(kSoftAp, 0, 0);
  // The request was made on the server itself, so its result arrives at the owner and not at the
  // host.
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto -132"});
}

TEST_F(RequestTest, AdvancedWhileTheLinkIsBusyIsRefused) {
  auto server = MakeServer(0x20);
  host.servers[kEp] = server;
  // Brings the server's advanced link up first; that existing link is what turns the next request
  // into -141.
  server->HandleWifiConnectResultForAdvancedConnection(true, "192.168.49.1", "192.168.49.2", true);
  ConnRequestRouter router(0x20, &host, &wifi);
  router.requestConnectionOfLevel(kEp, kSoftAp, 2, 2, 0, {}, 0);
  EXPECT_EQ(host.results, std::vector<std::string>{"level2 -141"});
}

TEST_F(RequestTest, StationNeedsAPeerOf14) {
  auto server = MakeServer(0x20);
  server->getEndpoint()->verMinor = 3;
  host.servers[kEp] = server;
  ConnRequestRouter router(0x20, &host, &wifi);
  // Calls the station step directly, because requestConnectionOfLevel would refuse with -151 while
  // BASIC is not connected. Minor version 3 is refused with -144, and 4 is the first accepted.
  router.handleRequestAdvancedConnectionAsStation(kEp, kSoftAp, 2, 0);
  EXPECT_EQ(host.results, std::vector<std::string>{"level2 -144"});
  server->getEndpoint()->verMinor = 4;
  router.handleRequestAdvancedConnectionAsStation(kEp, kSoftAp, 2, 0);
  EXPECT_EQ(router.req_station_ep_id_, kEp);
  EXPECT_EQ(router.wlan_purpose_, rux::kWlanPurposeAdvancedAsClient);
}

TEST_F(RequestTest, SoftApStartFailuresMapToTheirCodes) {
  // The last two pairs pin the fallback: -9 and even 0 give -132, as does -7 further down.
  const std::pair<int, int> map[] = {{-2, -141}, {-3, -143}, {-4, -146}, {-5, -153}, {-9, -132}, {0, -132}};
  for (auto [code, want] : map) EXPECT_EQ(rux::MapSoftApStartCode(code), want) << code;

  auto server = MakeServer(0x20);
  host.servers[kEp] = server;
  ConnRequestRouter router(0x20, &host, &wifi);
  // Set by hand to stand for a pending AUTO request; the failed start must report it and reset the
  // id to -1.
  router.requested_endpoint_id_ = kEp;
  router.HandleSoftApStartedForRequestConnection(false, -3);
  EXPECT_EQ(host.results, std::vector<std::string>{"auto -143"});
  EXPECT_EQ(router.requested_endpoint_id_, -1);
  // This flag moves the report from AUTO to level 2, so the same handler now yields "level2 -132".
  router.request_advanced_with_basic_ = true;
  router.HandleSoftApStartedForRequestConnection(false, -7);
  EXPECT_EQ(test::LastOf(host.results), "level2 -132");
}

TEST_F(RequestTest, GroupOwnerChannel) {
  using rux::SettingItems;
  // A Wi-Fi Direct entry gives 48 only if its 5 GHz item is "true"; "false" or a missing item
  // gives 1. With no such entry, or null settings, the answer is 48 again.
  EXPECT_EQ(rux::ChooseGoChannelFor(Supp({{kP2p, SettingItems{{rux::WIFI_P2P_5G, "false"}}}})), 1);
  EXPECT_EQ(rux::ChooseGoChannelFor(Supp({{kP2p, SettingItems{{rux::WIFI_P2P_5G, "true"}}}})), 48);
  EXPECT_EQ(rux::ChooseGoChannelFor(Supp({{kP2p, SettingItems{}}})), 1);
  EXPECT_EQ(rux::ChooseGoChannelFor(Supp({{kIp, SettingItems{}}})), 48);
  EXPECT_EQ(rux::ChooseGoChannelFor(nullptr), 48);
  ConnRequestRouter router(0x20, &host, &wifi);
  EXPECT_EQ(router.ChooseGoChannel(kEp), 48);  // no server
}

}  // namespace
