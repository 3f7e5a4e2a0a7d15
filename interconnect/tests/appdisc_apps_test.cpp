// The local app server and client on the App Thread drained by hand: the server's advertising
// results and request flags, its remote-client list with the cap, fresh pairing randoms; the
// client's discovery results, found and lost with change counting, the mask of an endpoint found
// over two carriers, verification status, ClearIdleAppServers, the cap on remote servers, and
// reading a peer's server information.
#include <gtest/gtest.h>

#include "app_env.h"
#include "appdisc_fakes.h"
#include "appmanager/local_app_client.h"
#include "appmanager/local_app_server.h"
#include "appmanager/remote_app_server.h"
#include "base/utils/uuid_utils.h"
#include "governor/attribute.h"
#include "governor/bt/bt_governor.h"
#include "identity/endpoint.h"
#include "log_sink.h"

namespace {

// Counts the inner callback's request updates.
struct Inner : rux::IAppManagerInnerCallback {
  void OnAdvertisingRequestUpdated(uint16_t id, uint32_t change, uint32_t value) override {
    lines.push_back("adv " + std::to_string(id) + " " + std::to_string(change) + " " + std::to_string(value));
  }
  void OnDiscoveringRequestUpdated(uint16_t id, uint32_t change) override {
    lines.push_back("disc " + std::to_string(id) + " " + std::to_string(change));
  }
  Lines lines;
};

// An endpoint as a governor reports it; a Bonjour one carries its service record.
std::shared_ptr<rux::Endpoint> Peer(const std::string& idHash, const std::string& name, int32_t disc) {
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash(idHash);
  ep->name = name;
  ep->discType = disc;
  if (disc == 2) {
    rux::BonjourServiceInfo record;
    record.texts[0] = name;
    record.texts[3] = "10.9.0." + std::to_string(static_cast<unsigned char>(idHash[0]));
    record.texts[4] = "56666";
    ep->setBonjourService(record);
  }
  return ep;
}

// Three distinct characters per index, so that no two peers share a short id hash.
std::string Hash(size_t i) {
  return {static_cast<char>('A' + i / 676 % 26), static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26)};
}

rux::AdvDataPtr Adv(const std::string& idHash, const std::string& name, std::vector<uint32_t> apps,
                    std::vector<std::string> data, char flags = 0) {
  return std::make_shared<rux::ZebConnectAdvData>(1, 6, std::move(apps), std::string(1, flags), name, idHash, 3, 0,
                                                  std::move(data), std::vector<uint32_t>{});
}

// ---------------------------------------------------------------------------------------------
// Server.

class LocalServerTest : public ::testing::Test {
 protected:
  LocalServerTest() { server->setCallback(&cb); }
  LogSink log;
  TestIdentity identity;
  Inner inner;
  RecordingAppCallback cb;
  std::shared_ptr<rux::LocalAppServer> server = std::make_shared<rux::LocalAppServer>(7, &inner, nullptr, false);
};

TEST_F(LocalServerTest, AdvertisingResultsReachTheAppOnce) {
  struct Case {
    const char* what;
    uint32_t disc;
    std::vector<std::pair<int, int>> results;  // discovery type, result
    Lines reported;
  } cases[] = {
      {"a second start result is not reported", 0x42, {{2, 3}, {64, 3}}, {"adv 7 3"}},
      {"both types fail: -7 once", 0x42, {{64, -4}, {2, -4}}, {"adv 7 -7"}},
      {"one type failed, then success", 0x42, {{64, -7}, {2, 3}}, {"adv 7 3"}},
      {"other codes pass", 0x02, {{2, -1}}, {"adv 7 -1"}},
  };
  for (const Case& c : cases) {
    server->startAdvertising({}, c.disc, 0, "", 0);
    for (const auto& r : c.results) server->advertisingResult(r.first, r.second);
    EXPECT_EQ(cb.Take(), c.reported) << c.what;
    server->stopAdvertising();
    cb.Take();
  }
  // Start after a reported start is -5; stop twice gives 4 then -12; a result while not advertising
  // is passed as it is.
  server->startAdvertising({}, 2, 0, "", 0);
  server->advertisingResult(2, 3);
  server->startAdvertising({}, 2, 0, "", 0);
  server->stopAdvertising();
  server->stopAdvertising();
  server->advertisingResult(2, 4);
  EXPECT_EQ(cb.Take(), (Lines{"adv 7 3", "adv 7 -5", "adv 7 4", "adv 7 -12", "adv 7 4"}));
  identity.certs = false;
  server->startAdvertising({}, 2, 0, "", 1);
  EXPECT_EQ(cb.Take(), (Lines{"adv 7 -7"}));
  EXPECT_FALSE(server->isAdvertising());
}

TEST_F(LocalServerTest, UpdateSetsTheModesOfTheWholeTypesInTheMask) {
  server->startAdvertising({'a'}, 0x42, 0, "", 0);
  server->updateAdvertising({}, false, 0x02, 5, 0);
  server->updateAdvertising({'b'}, true, 0x41, 2, 1);
  server->updateAdvertising({}, false, 128, 9, 0);
  EXPECT_EQ(server->advModes(), (std::map<uint32_t, uint32_t>{{1, 2}, {2, 5}, {64, 2}}));
  EXPECT_EQ(server->advData(), std::vector<uint8_t>{'b'});
  EXPECT_EQ(inner.lines, (Lines{"adv 7 0 0", "adv 7 2 0", "adv 7 2 1", "adv 7 2 0"}));
}

// A remote client whose idleness the test sets.
class StubClient : public rux::AppBase,
                   public rux::IRemoteAppClient,
                   public std::enable_shared_from_this<StubClient> {
 public:
  explicit StubClient(bool idleNow) : idle(idleNow) { appId_ = 7; }
  std::shared_ptr<rux::AppBase> appBase() override { return shared_from_this(); }
  std::shared_ptr<rux::Endpoint> peer() const override { return endPoint_; }
  void setAppCallback(rux::IAppManagerCallback* c) override { setCallback(c); }
  void acceptConnection(bool) override {}
  void rejectConnection() override {}
  void disconnect() override {}
  void sendPayload(const std::vector<uint8_t>&) override {}
  int sendRmiMessage(uint32_t, const std::vector<uint8_t>&) override { return -1; }
  void clearAccountTrust() override {}
  bool isIdle() const override { return idle; }
  void localDisconnect() override { disconnected = true; }
  bool idle;
  bool disconnected = false;
};

TEST_F(LocalServerTest, RemoteClientsFindForwardAndStayUnderTheCap) {
  bool nextIdle = false;
  std::vector<std::shared_ptr<StubClient>> made;
  server = std::make_shared<rux::LocalAppServer>(
      7, &inner,
      [&](uint16_t, rux::LocalAppServer*, const std::shared_ptr<rux::Endpoint>& peer, rux::IAppManagerCallback* c) {
        auto client = std::make_shared<StubClient>(nextIdle);
        client->setEndPoint(peer);
        client->setCallback(c);
        made.push_back(client);
        return std::shared_ptr<rux::IRemoteAppClient>(client);
      },
      false);
  server->setCallback(&cb);
  auto first = Peer("c00", "p0", 2);
  ASSERT_TRUE(server->AddRemoteAppClient(first));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(server->getRemoteAppClient(Peer("c00zz", "", 2)), made[0]->appBase());
  EXPECT_EQ(server->findConnectedEndpoint(Peer("c00", "", 2)), first);
  EXPECT_EQ(server->findConnectedEndpoint(nullptr), nullptr);

  // Unknown endpoints: -14 for the connection operations and the payload, -1 for a message.
  server->acceptConnection(99, true);
  server->sendPayload(99, {1});
  EXPECT_EQ(server->sendRmiMessage(99, 2, {1}), -1);
  EXPECT_EQ(cb.Take(), (Lines{"result 7 99 -14", "sent 7 99 -14"}));

  // Full of busy clients: the newcomer is refused; once one is idle, the oldest idle one goes.
  for (size_t i = 1; i < rux::LocalAppServer::kMaxRemoteClients; ++i)
    ASSERT_TRUE(server->AddRemoteAppClient(Peer(Hash(i), "p", 2)));
  EXPECT_FALSE(server->AddRemoteAppClient(Peer("new", "late", 2)));
  EXPECT_EQ(log.count(rux::log::kWarning, "LocalAppServer", "none idle, refuse late"), 1);
  ASSERT_GE(made.size(), rux::LocalAppServer::kMaxRemoteClients);
  made[3]->idle = true;
  made[5]->idle = true;
  ASSERT_TRUE(server->AddRemoteAppClient(Peer("new", "late", 2)));
  EXPECT_EQ(server->RemoteClientCount(), rux::LocalAppServer::kMaxRemoteClients);
  EXPECT_EQ(server->getRemoteAppClient(made[3]->peer()), nullptr);
  EXPECT_NE(server->getRemoteAppClient(made[5]->peer()), nullptr);

  server->disconnectAllEndPointSync();
  EXPECT_TRUE(made[0]->disconnected && made[5]->disconnected);
  EXPECT_EQ(server->RemoteClientCount(), 0u);
}

TEST_F(LocalServerTest, EveryPairingGetsFreshRandomBytes) {
  const std::vector<uint8_t> a = server->getPairRandom(), b = server->getPairRandom();
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// Client.

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { client->setCallback(&cb); }
  ~ClientTest() override { workers.Drain(); }
  Lines Run() {
    workers.Drain();
    return cb.Take();
  }
  void Found(const std::shared_ptr<rux::Endpoint>& ep, const rux::AdvDataPtr& adv) {
    client->OnRemoteAppServerFound(ep, adv);
  }

  LogSink log;
  ManualWorkers workers;
  TestIdentity identity;
  Inner inner;
  RecordingAppCallback cb;
  std::shared_ptr<rux::LocalAppClient> client = std::make_shared<rux::LocalAppClient>(7, &inner);
};

TEST_F(ClientTest, DiscoveryRequestResults) {
  client->startDiscovery({}, 0x40, 0, 0, 0);
  client->startDiscovery({}, 0x40, 0, 0, 0);
  client->stopDiscovery();
  client->stopDiscovery();
  EXPECT_EQ(cb.Take(), (Lines{"disc 7 -6", "disc 7 2", "disc 7 -13"}));
  EXPECT_EQ(inner.lines, (Lines{"disc 7 0", "disc 7 1"}));
  identity.certs = false;
  client->startDiscovery({}, 0x40, 0, 0, 1);
  EXPECT_EQ(cb.Take(), (Lines{"disc 7 -9"}));
  EXPECT_FALSE(client->isDiscovering());
  client->onDiscoveryResult(64, 1);
  EXPECT_EQ(cb.Take(), (Lines{"disc 7 1"}));
}

TEST_F(ClientTest, FoundIsReportedOnChangesAndAfterALoss) {
  client->startDiscovery({}, 0x02, 0, 0, 0);
  auto ep = Peer("abc", "kitchen", 2);
  const int id = ep->endpointId;
  Found(ep, Adv("abc", "kitchen", {7}, {"x"}));
  EXPECT_EQ(Run(), (Lines{"found 7 " + std::to_string(id) + " kitchen 78 disc=2 verify=-1"}));
  // Unchanged: nothing. A new name: reported again. App data: again.
  Found(Peer("abc", "kitchen", 2), Adv("abc", "kitchen", {7}, {"x"}));
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(
      log.has(rux::log::kInfo, "LocalAppClient", "NOT Update remote app server idHash 616263 name kitchen online 1"));
  Found(Peer("abc", "hall", 2), Adv("abc", "hall", {7}, {"x"}));
  Found(Peer("abc", "hall", 2), Adv("abc", "hall", {7}, {"y"}));
  EXPECT_EQ(Run(), (Lines{"found 7 " + std::to_string(id) + " hall 78 disc=2 verify=-1",
                          "found 7 " + std::to_string(id) + " hall 79 disc=2 verify=-1"}));
  client->OnRemoteAppServerLost(Peer("abc", "hall", 2));
  EXPECT_EQ(Run(), (Lines{"lost 7 " + std::to_string(id) + " hall"}));
  Found(Peer("abc", "hall", 2), Adv("abc", "hall", {7}, {"y"}));
  EXPECT_EQ(Run().size(), 1u);
  EXPECT_EQ(client->RemoteServerCount(), 1u);
  // A loss of an endpoint without a server only logs.
  client->OnRemoteAppServerLost(Peer("zzz", "x", 2));
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(log.has(rux::log::kError, "LocalAppClient", "handleRemoteAppServerLost server is null"));
  // Without notify (a stored server) nothing is reported.
  client->handleRemoteAppServerFound(Peer("abc", "porch", 2), Adv("abc", "porch", {7}, {"y"}), false);
  EXPECT_TRUE(cb.Take().empty());
}

TEST_F(ClientTest, AnEndpointFoundOverTwoCarriersIsLostOnlyWithTheLast) {
  client->startDiscovery({}, 0x42, 0, 0, 0);
  auto ble = Peer("abc", "tv", 64);
  ble->linkAddr.addr = "11:22";
  Found(ble, Adv("abc", "tv", {7}, {""}));
  EXPECT_EQ(Run().size(), 1u);
  // The same BLE address again is no change; a new classic address is.
  Found(ble, Adv("abc", "tv", {7}, {""}));
  EXPECT_TRUE(Run().empty());
  auto bt = Peer("abc", "tv", 64);
  bt->linkAddr.btAddr = "33:44";
  Found(bt, Adv("abc", "tv", {7}, {""}));
  EXPECT_EQ(Run().size(), 1u);
  Found(Peer("abc", "tv", 2), Adv("abc", "tv", {7}, {""}));
  Run();
  // BLE goes while the app also discovers over Bonjour: the mask narrows, no loss reported.
  client->OnRemoteAppServerLost(Peer("abc", "tv", 64));
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(log.count(rux::log::kInfo, "LocalAppClient", "update disc_type from 0x42 to 0x2"), 1);
}

TEST_F(ClientTest, VerifyStatusOfALoggedInDiscovery) {
  identity.login = true;
  identity.status = 1;
  client->startDiscovery({}, 0x02, 0, 0, 1);
  EXPECT_EQ(client->verifyType(), 1);
  // A peer not logged in is marked failed; a logged-in peer is checked online and found again
  // when its status changed.
  Found(Peer("abc", "a", 2), Adv("abc", "a", {7}, {""}));
  EXPECT_EQ(Run(), (Lines{"found 7 " + std::to_string(Peer("abc", "", 0)->endpointId) + " a  disc=2 verify=1"}));
  EXPECT_EQ(identity.setStatus, (Lines{"abc 2"}));
  identity.onlineChanged = true;
  identity.status = 3;
  Found(Peer("abc", "a", 2), Adv("abc", "a", {7}, {""}, 0x02));
  EXPECT_EQ(Run(), (Lines{"found 7 " + std::to_string(Peer("abc", "", 0)->endpointId) + " a  disc=2 verify=3"}));
  client->stopDiscovery();
  EXPECT_EQ(client->verifyType(), 0);
  EXPECT_EQ(client->getVerifyStatus("abc"), -1);
}

TEST_F(ClientTest, ClearIdleAppServersKeepsServersWithARequest) {
  client->startDiscovery({}, 0x02, 0, 0, 0);
  Found(Peer("aaa", "a", 2), Adv("aaa", "a", {7}, {""}));
  Found(Peer("bbb", "b", 2), Adv("bbb", "b", {7}, {""}));
  Run();
  const auto bbb = client->GetRemoteAppServerByEndpointId(Peer("bbb", "", 0)->endpointId, true);
  ASSERT_TRUE(bbb);
  bbb->idle_ = false;
  client->stopDiscovery();
  client->startDiscovery({}, 0x02, 0, 0, 0);
  EXPECT_EQ(client->RemoteServerCount(), 1u);
  auto kept = client->GetRemoteAppServerByEndpointId(Peer("bbb", "", 0)->endpointId, true);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->found_notified_);
  cb.Take();
  // A kept server is reported again by its next found event, even unchanged.
  Found(Peer("bbb", "b", 2), Adv("bbb", "b", {7}, {""}));
  EXPECT_EQ(Run().size(), 1u);
  // Unknown endpoints: -14 with endpoint -1 and level 0; -1 for a message.
  client->acceptConnection(5, true, 0);
  client->sendPayload(5, {1});
  EXPECT_EQ(client->sendRmiMessage(5, 2, {1}), -1);
  EXPECT_EQ(cb.Take(), (Lines{"result 7 -1 -14 level 0", "result 7 -1 -14 level 0"}));
}

// A client app's remote call is written to the found peer as the app's RMI attribute through the
// governor of connection level 1, on a copy of the endpoint; the write's result is the call's.
TEST_F(ClientTest, RemoteCallGoesOverTheLevelOneGovernor) {
  struct Recording : StubGovernor {
    int WriteAttribute(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint> ep) override {
      attr = a;
      peer = ep;
      return result;
    }
    int result = 0;
    std::shared_ptr<rux::Attribute> attr;
    std::shared_ptr<rux::Endpoint> peer;
  } level1;
  client->startDiscovery({}, 0x02, 0, 0, 0);
  Found(Peer("abc", "tv", 2), Adv("abc", "tv", {7}, {""}));
  Run();
  const uint32_t id = static_cast<uint32_t>(Peer("abc", "", 0)->endpointId);
  const auto server = client->GetRemoteAppServerByEndpointId(id, true);
  ASSERT_TRUE(server);
  const std::shared_ptr<rux::Endpoint> ep = server->getEndpoint();
  ASSERT_TRUE(ep);

  EXPECT_EQ(client->sendRmiMessage(id, 0x41, {1, 2}), -1);
  EXPECT_TRUE(log.has(rux::log::kError, "RemoteAppServer", "sendRmiMsgViaGovernor: governor is invalid!!"));

  ep->SetGovernor(1, &level1);
  level1.result = 5;
  EXPECT_EQ(client->sendRmiMessage(id, 0x41, {1, 2}), 5);
  ASSERT_TRUE(level1.attr && level1.peer);
  EXPECT_EQ(level1.attr->uuid, rux::MakeRmiUuid(7, 0xBEEF));
  EXPECT_EQ(level1.attr->value, (std::vector<uint8_t>{1, 2}));
  EXPECT_NE(level1.peer, ep);  // a copy carries the governor; the stored endpoint keeps its own
  EXPECT_EQ(level1.peer->foundByGovernor, &level1);
  EXPECT_EQ(level1.peer->endpointId, ep->endpointId);
  EXPECT_NE(ep->foundByGovernor, &level1);

  // Without its Bluetooth platform the classic governor fails the write.
  rux::BtGovernor bt;
  ep->SetGovernor(1, &bt);
  EXPECT_EQ(client->sendRmiMessage(id, 0x41, {1, 2}), rux::governor_result::kFailed);

  // A server that has no endpoint yet sends nothing.
  rux::RemoteAppServer lone(7, nullptr, nullptr, nullptr);
  EXPECT_EQ(lone.sendRmiMessage({1}), -1);
  EXPECT_TRUE(log.has(rux::log::kError, "RemoteAppServer", "sendRmiMsgViaGovernor: endpoint is invalid!!"));
}

// A disconnect names its levels as bits (2 BASIC, 4 ADVANCED) where a request names one level as a
// number (2 ADVANCED): a disconnect that ends nothing, in either form, is answered with -14 and
// the level it named, never with silence; an unknown endpoint with -14 on endpoint -1.
TEST_F(ClientTest, ADisconnectThatEndsNothingIsAnswered) {
  client->startDiscovery({}, 0x02, 0, 0, 0);
  Found(Peer("abc", "tv", 2), Adv("abc", "tv", {7}, {""}));
  Run();
  const uint32_t id = static_cast<uint32_t>(Peer("abc", "", 0)->endpointId);
  const std::string ep = std::to_string(id);
  client->disconnectFromEndPoint(id + 1, 4, 0);
  EXPECT_EQ(Run(), (Lines{"result 7 -1 -14 level 0"}));
  const struct {
    uint32_t bits;
    int level;
  } cases[] = {{2, 1}, {4, 2}, {6, 2}, {1, 0}, {8, 0}};
  for (const auto& c : cases) {
    client->disconnectFromEndPoint(id, c.bits, 0);
    EXPECT_EQ(Run(), (Lines{"result 7 " + ep + " -14 level " + std::to_string(c.level)})) << c.bits;
  }
  EXPECT_EQ(log.count(rux::log::kWarning, "LocalAppClient", "matches no connection"), 5);
}

TEST_F(ClientTest, TheServerTableStaysUnderItsCap) {
  client->startDiscovery({}, 0x02, 0, 0, 0);
  const size_t cap = rux::LocalAppClient::kMaxRemoteServers;
  const auto name = Hash;
  for (size_t i = 0; i < cap; ++i) Found(Peer(name(i), name(i), 2), Adv(name(i), name(i), {7}, {""}));
  Run();
  for (size_t i = 0; i < cap; ++i) {
    const auto server = client->GetRemoteAppServerByEndpointId(Peer(name(i), "", 0)->endpointId, true);
    ASSERT_TRUE(server) << i;
    server->idle_ = false;
  }
  Found(Peer("new", "new", 2), Adv("new", "new", {7}, {""}));
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(log.count(rux::log::kWarning, "LocalAppClient", "none idle, ignore new"), 1);
  const auto second = client->GetRemoteAppServerByEndpointId(Peer(name(2), "", 0)->endpointId, true);
  ASSERT_TRUE(second);
  second->idle_ = true;
  Found(Peer("new", "new", 2), Adv("new", "new", {7}, {""}));
  EXPECT_EQ(Run().size(), 1u);
  EXPECT_EQ(client->RemoteServerCount(), cap);
  EXPECT_FALSE(client->GetRemoteAppServerByEndpointId(Peer(name(2), "", 0)->endpointId, true));
}

TEST(ClientServerInfo, ReadsThePeersAttributes) {
  LogSink log;
  Inner inner;
  std::map<std::string, std::vector<uint8_t>> values;
  auto client = std::make_shared<rux::LocalAppClient>(
      7, &inner, [&](uint16_t, const std::string& uuid, const std::shared_ptr<rux::Endpoint>&) {
        return values[uuid.substr(0, 8)];
      });
  auto ep = Peer("abc", "x", 2);
  rux::RemoteServerInfo info;
  EXPECT_EQ(client->readRemoteServerInfo(nullptr, info), -1);
  values["00000001"] = {3, 0, 0, 0, 9, 0};
  EXPECT_EQ(client->readRemoteServerInfo(ep, info), -1);
  values["00000001"] = {3, 0, 0, 0, 7, 0};
  values["00000004"] = {1, 2};
  EXPECT_EQ(client->readRemoteServerInfo(ep, info), -1);
  EXPECT_EQ(log.count(rux::log::kError, "LocalAppClient", "read remote server idhash failed!"), 1);
  values["00000004"] = {1, 2, 3};
  values["00000003"] = {'t', 'v'};
  values["00000005"] = {14, 0, 0, 0};
  info = {};
  EXPECT_EQ(client->readRemoteServerInfo(ep, info), 0);
  EXPECT_TRUE(info.appMatched);
  EXPECT_EQ(info.idHash, std::string("\x01\x02\x03"));
  EXPECT_EQ(info.name, "tv");
  EXPECT_EQ(info.deviceType, 14);
}

}  // namespace
