// The service manager's tables: real service ids and the server map, the advertising data handed to
// the app manager, request routing, the response id split, re-keying on an account change, deinit.
#include <gtest/gtest.h>

#include "identity/account_module.h"
#include "svcmgr_env.h"

using rux::ServiceManagerV2;

namespace {

// A row gives the type and disc type to advertise and the id that Advertise() must return. With
// the short id hash "abc", the hub type yields "abc" + "6" and the TV type "abc" + "4", while disc
// type 0 keeps the uuid.
struct IdCase {
  const char* name;
  const char* type;
  int disc;
  const char* real;  // empty: refused with -69
};

TEST(ServiceManagerIds, RealServiceIdsAndRefusals) {
  const IdCase cases[] = {
      {"discoverable: short id hash and decimal type id", kHubType, 1, "abc6"},
      {"discoverable on another disc type", kTvType, 64, "abc4"},
      {"local-only: the uuid itself", kHubType, 0, "u-local"},
      {"local-only of a type outside the table", "urn:any", 0, "u-local"},
      {"type outside the table", "urn:nobody", 1, ""},
      {"empty type", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    auto server = f.Server("srvA");
    // The uuid follows the disc type, so that in the local-only rows the expected id "u-local" is
    // the very uuid handed in.
    const std::string uuid = c.disc == 0 ? "u-local" : "u-1";
    EXPECT_EQ(f.Advertise("srvA", uuid, c.type, c.disc), c.real);
    if (*c.real == '\0') {
      // A refusal shows in three places: the empty return value, a single "adv -69" call to the
      // server, and two tables that stay empty. A half-filed service would fail the size checks.
      EXPECT_EQ(server->Take(), std::vector<std::string>{"adv -69 " + uuid});
      EXPECT_TRUE(f.mgr.serviceIds().empty());
      EXPECT_EQ(f.mgr.serverMapSize(), 0u);
    } else {
      ASSERT_TRUE(f.mgr.findServiceAgent(c.real));
      EXPECT_EQ(f.mgr.findServiceAgent(c.real)->getServiceId(), c.real);
      EXPECT_EQ(f.mgr.getServerIdByServiceId(c.real), "srvA");
      EXPECT_EQ(f.mgr.getServiceUuidByServiceId(c.real), uuid);
    }
  }
}

// Real ids of discoverable services are built from hash and type id only, so u-a and u-b both
// become "abc6" and must share a table slot. A local-only id is the uuid itself, so there the
// owner decides.
TEST(ServiceManagerIds, SameTypeSharesOneAgentAndALocalUuidIsNotTakenOver) {
  ManagerFixture f;
  auto a = f.Server("srvA");
  auto b = f.Server("srvB");
  EXPECT_EQ(f.Advertise("srvA", "u-a", kHubType, 1), "abc6");
  auto first = f.mgr.findServiceAgent("abc6");
  ASSERT_TRUE(first);
  EXPECT_EQ(f.Advertise("srvB", "u-b", kHubType, 1), "abc6");
  // This compares pointers: the second advertisement must reuse the agent object, not file a new
  // one under the same id, so a holder of the first pointer still sees the current service.
  EXPECT_EQ(f.mgr.findServiceAgent("abc6"), first);
  ASSERT_TRUE(first->getService());
  EXPECT_EQ(first->getService()->uuid, "u-b");  // the later record replaces the earlier

  // A local service under a uuid that another server holds is refused; its own server may renew it.
  EXPECT_EQ(f.Advertise("srvA", "u-l", kHubType, 0), "u-l");
  auto local = f.mgr.findServiceAgent("u-l");
  EXPECT_EQ(f.Advertise("srvB", "u-l", kHubType, 0), "");
  EXPECT_EQ(b->Take(), std::vector<std::string>{"adv -69 u-l"});
  // After the refusal the old agent object and its owner must both be unchanged, which shows that
  // the check comes before any table is touched.
  EXPECT_EQ(f.mgr.findServiceAgent("u-l"), local);
  EXPECT_EQ(f.mgr.getServerIdByServiceId("u-l"), "srvA");
  EXPECT_EQ(f.Advertise("srvA", "u-l", kHubType, 0), "u-l");

  // Stopping either sharer removes the shared agent.
  EXPECT_EQ(f.mgr.stopAdvertising("srvA", "u-a"), 0);
  EXPECT_FALSE(f.mgr.findServiceAgent("abc6"));
  // The uuid u-b was advertised, but its agent went with u-a's stop, so the call now ends like the
  // one for an unknown uuid.
  EXPECT_EQ(f.mgr.stopAdvertising("srvB", "u-b"), -1);
  EXPECT_EQ(f.mgr.stopAdvertising("srvB", "u-unknown"), -1);
}

TEST(ServiceManagerAdvertising, DataAndCallsHandedToTheAppManager) {
  ManagerFixture f;
  f.Server("srvA");
  f.Advertise("srvA", "u-1", kHubType, 2, std::string("\x01\x02\x03", 3));
  // The callback is keyed by the type id 6, without the hash, and is in place before the app
  // thread has run.
  EXPECT_TRUE(f.apps.delegate(1).hasCallback(6));
  // Advertising reaches the app layer through the app thread. Without this drain the server record
  // would be looked up too early.
  f.Drain(base::threading::kAppThread);
  ASSERT_TRUE(f.env.servers.count(6));
  // The environment holds only a weak reference, so it is locked once and kept for the checks
  // below.
  const auto server = f.env.servers[6].lock();
  ASSERT_TRUE(server);
  // 0x04, the low byte of the remote-method port, then the app data.
  EXPECT_EQ(server->adv_data, (std::vector<uint8_t>{0x04, 0xAB, 0x01, 0x02, 0x03}));
  EXPECT_EQ(server->disc_type, 2u);
  auto agent = f.mgr.findServiceAgent("abc6");
  // The low byte of this port is the second advertising byte: 0xD9AB & 0xFF = 0xAB.
  EXPECT_EQ(agent->getInfo().rmi_port, 0xD9AB);
  EXPECT_EQ(agent->getInfo().id_hash, "abc");
  EXPECT_EQ(agent->getSecurityType(), 0x10);

  RUXServiceProto::ServerUpdateService update;
  update.set_updateappdata(true);
  update.set_appdata("\x09");
  // The message is rewritten in place: the app data 09 goes in and 04 AB 09 comes out, the same
  // two-byte prefix as in the first advertisement. A caller must not expect its own bytes back.
  EXPECT_EQ(f.mgr.updateAdvertising("srvA", "u-1", update), 0);
  EXPECT_EQ(update.appdata(), std::string("\x04\xAB\x09", 3));
  EXPECT_EQ(f.mgr.updateAdvertising("srvA", "u-2", update), -1);

  // Emptying the journal here means that a stop entry found below can only come from the
  // stopAdvertising() call that follows.
  f.env.j.Take();
  EXPECT_EQ(f.mgr.stopAdvertising("srvA", "u-1"), 0);
  // Removal of the callback is immediate, while the server's own stop is journalled only once the
  // app thread is drained.
  EXPECT_FALSE(f.apps.delegate(1).hasCallback(6));
  f.Drain(base::threading::kAppThread);
  const auto journal = f.env.j.Take();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "server 6 stopAdvertising"), journal.end());
}

// The return value tells whether somebody took the request: 1 when the service or a local client
// was called, 0 when neither was.
TEST(ServiceManagerRouting, RequestsGoToTheServiceFirstThenTheClientThenNowhere) {
  ManagerFixture f;
  auto server = f.Server("srvA");
  f.Advertise("srvA", "u-1", kHubType, 1);
  // Two kinds of client are used: one filed directly, whose connected flag the test can switch,
  // and one registered as an application callback, whose journal shows the answers.
  auto local = std::make_shared<LocalClient>(&f.mgr, "cli12345");
  ASSERT_EQ(f.mgr.fileClientAgent(local), 0);
  auto client = std::make_shared<ClientCb>("cli99999");
  ASSERT_EQ(f.mgr.registerRuxClient(client), 0);
  // A second registration of the same client object is an error, whereas a server registering its
  // own object again gets 0.
  EXPECT_EQ(f.mgr.registerRuxClient(client), -1);

  RUXServiceProto::RUXRequest req;
  req.set_serviceid("abc6");
  req.set_clientid("cli12345");
  EXPECT_EQ(f.mgr.request(req), 0);  // the local client is not connected to the service
  local->connected = true;
  EXPECT_EQ(f.mgr.request(req), 1);
  // The request named "abc6", yet the server sees "u-1": the real id is turned back into the uuid
  // that the server application knows.
  EXPECT_EQ(server->Take(), std::vector<std::string>{"request u-1 cli12345"});

  // A service this device does not have, asked by a local client: answered at once with -15.
  req.set_serviceid("zzz6");
  req.set_clientid("cli99999");
  EXPECT_EQ(f.mgr.request(req), 1);
  EXPECT_EQ(client->j.Take(), std::vector<std::string>{"response -15 zzz6"});

  // With neither the service nor the client known there is nobody to answer, so the result is 0.
  req.set_clientid("nobody");
  EXPECT_EQ(f.mgr.request(req), 0);
}

TEST(ServiceManagerRouting, LocalClientsDiscoveringATypeOrIdSeeServicesComeAndGo) {
  ManagerFixture f;
  f.Server("srvA");
  auto byType = std::make_shared<ClientCb>("cliType1");
  auto byId = std::make_shared<ClientCb>("cliId001");
  auto idle = std::make_shared<ClientCb>("cliIdle1");
  for (const auto& c : {byType, byId, idle}) ASSERT_EQ(f.mgr.registerRuxClient(c), 0);
  // Discovery starts before anything is advertised, so the "found" entries below must come from
  // the advertise calls.
  EXPECT_EQ(f.mgr.startDiscovery("cliType1", {kHubType}, {}, 0, 1), 0);
  EXPECT_EQ(f.mgr.startDiscovery("cliId001", {}, {"u-loc"}, 0, 1), 0);
  EXPECT_EQ(f.mgr.startDiscovery("nobody", {}, {}, 0, 1), -1);
  f.Advertise("srvA", "u-hub", kHubType, 1);
  // This service has the TV type and disc type 0, so its id is "u-loc". It matches the id filter
  // and not the hub type filter.
  f.Advertise("srvA", "u-loc", kTvType, 0);
  EXPECT_EQ(f.mgr.stopAdvertising("srvA", "u-hub"), 0);
  EXPECT_EQ(byType->j.Take(), (std::vector<std::string>{"found abc6", "lost abc6"}));
  // No "lost" entry is expected, because u-loc is never stopped.
  EXPECT_EQ(byId->j.Take(), std::vector<std::string>{"found u-loc"});
  EXPECT_TRUE(idle->j.Take().empty());
}

TEST(ServiceManagerRouting, ResponseIdSplit) {
  // Each row sends a response to a client id while only "cli12345" is registered and the id hash
  // is "abc". An id of exactly 8 characters is taken whole; otherwise the first three characters
  // act as the hash, so "cli123456" yields "cli", which differs from "abc", and leaves the device.
  struct Case {
    const char* clientId;
    bool local;
  } cases[] = {
      {"cli12345", true},        // 8 characters: looked up whole
      {"abc:cli12345", true},    // prefix equals the client's id hash
      {"abc:cli12345xyz", true}, // 8 characters from position 4
      {"xyz:cli12345", false},   // another device's client: to the service's agent
      {"cli123456", false},      // 9 characters: "cli" and "23456"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientId);
    ManagerFixture f;
    f.Server("srvA");
    f.Advertise("srvA", "u-1", kHubType, 1);
    auto client = std::make_shared<ClientCb>("cli12345");
    ASSERT_EQ(f.mgr.registerRuxClient(client), 0);
    RUXServiceProto::RUXResponse resp;
    resp.set_serviceid("u-1");
    resp.set_clientid(c.clientId);
    f.mgr.response("srvA", resp);
    EXPECT_EQ(resp.serviceid(), "abc6");  // the server's uuid is turned into the real id
    if (c.local) {
      EXPECT_EQ(client->j.Take(), std::vector<std::string>{"response 0 abc6"});
      EXPECT_TRUE(f.rmi.j.Take().empty());
    } else {
      EXPECT_TRUE(client->j.Take().empty());
      // The remote path receives the client id uncut, prefix included; the split only decides the
      // route.
      EXPECT_EQ(f.rmi.j.Take(), std::vector<std::string>{std::string("v1 ") + c.clientId});
    }
  }
}

// A login changes the hash, and with it the key of every discoverable service. Agents, server map,
// event subscriptions and client endpoints all have to move to the new ids together, or lookups by
// uuid and by id would disagree.
TEST(ServiceManagerAccount, ReKeysDiscoverableServicesAndTellsEveryoneOnce) {
  ManagerFixture f;
  auto a = f.Server("srvA");
  auto b = f.Server("srvB");
  f.Advertise("srvA", "u-hub", kHubType, 1);
  f.Advertise("srvB", "u-tv", kTvType, 1);
  f.Advertise("srvB", "u-local", "urn:any", 0);
  auto client = std::make_shared<ClientCb>("cli12345");
  f.mgr.registerRuxClient(client);
  // Both journals are emptied so that the count of server notifications further down covers the
  // account change alone.
  a->Take();
  b->Take();

  // This result carries a new hash but no new account, and it must leave the identity at "abc".
  RUXServiceProto::OnAccountChangeResult same;
  same.set_idhash("zzz");
  f.mgr.accountChanged(same);
  EXPECT_EQ(f.mgr.getShortIdHash(), "abc");

  RUXServiceProto::OnAccountChangeResult login;
  login.set_idhash("def");
  login.set_newaccount("12345");
  f.station.j.Take();
  f.mgr.accountChanged(login);
  EXPECT_EQ(f.mgr.getShortIdHash(), "def");
  auto ids = f.mgr.serviceIds();
  // Sorting keeps the comparison independent of the order in which the table lists its ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"def4", "def6", "u-local"}));
  // The event station moves the re-keyed services' subscriptions with them.
  auto renamed = f.station.j.Take();
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<std::string>{"rename abc4 def4", "rename abc6 def6"}));
  // The lookup key, server id plus uuid, survives the change; only the real id stored behind it is
  // rewritten. The local-only service keeps its uuid as id.
  EXPECT_EQ(f.mgr.getRealServiceId("srvA", "u-hub"), "def6");
  EXPECT_EQ(f.mgr.getRealServiceId("srvB", "u-tv"), "def4");
  EXPECT_EQ(f.mgr.getRealServiceId("srvB", "u-local"), "u-local");
  ASSERT_TRUE(f.mgr.findServiceAgent("def6"));
  EXPECT_EQ(f.mgr.findServiceAgent("def6")->getInfo().id_hash, "def");
  // One server application hears of the change, once; every client does.
  EXPECT_EQ(a->Take().size() + b->Take().size(), 1u);
  EXPECT_EQ(client->j.Take(), std::vector<std::string>{"account def"});
  ASSERT_TRUE(f.mgr.findClientAgent("cli12345"));
  EXPECT_EQ(f.mgr.findClientAgent("cli12345")->localEndpoint().id_hash, "def");
}

TEST(ServiceManagerAccount, TheListenerHandsALoginToTheManager) {
  ManagerFixture f;
  f.mgr.init();
  f.mgr.setIdentity("abc", "dev");
  f.Server("srvA");
  f.Advertise("srvA", "u-hub", kHubType, 1);
  rux::ZebAccountDelegate::getInstance().onLogon("42");
  // Without a device id the identity has no short id hash: the service is re-keyed under "".
  EXPECT_EQ(f.mgr.getShortIdHash(), "");
  // An empty hash plus the type id "6" gives the bare id "6".
  EXPECT_EQ(f.mgr.serviceIds(), std::vector<std::string>{"6"});
  // The account delegate is shared by the whole process and outlives the fixture. Left set, the
  // listener would lead a later login into a destroyed manager.
  rux::ZebAccountDelegate::getInstance().setListener(nullptr);
}

TEST(ServiceManagerLifecycle, UnregisterAndDeinit) {
  ManagerFixture f;
  f.Server("srvA");
  f.Advertise("srvA", "u-1", kHubType, 1);
  f.Advertise("srvA", "u-2", kTvType, 1);
  f.Advertise("srvA", "u-3", "urn:any", 0);
  f.Server("srvB");
  f.Advertise("srvB", "u-4", kHubType, 0);
  f.Advertise("srvB", "u-5", kTvType, 0);
  f.mgr.registerRuxClient(std::make_shared<ClientCb>("cli12345"));

  // Unregistering a server takes along all three of its services, the local-only one included, and
  // leaves the other server's alone.
  EXPECT_EQ(f.mgr.unRegisterRuxServerProc("srvA"), 0);
  auto ids = f.mgr.serviceIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u-4", "u-5"}));
  EXPECT_FALSE(f.mgr.getServerProc("srvA"));
  EXPECT_EQ(f.mgr.unRegisterRuxServerProc(""), -1);
  EXPECT_EQ(f.mgr.registerRuxServerProc(std::make_shared<ServerCb>("")), -1);
  // A colon is refused in a server id, as is an empty id.
  EXPECT_EQ(f.mgr.registerRuxServerProc(std::make_shared<ServerCb>("srv:x")), -1);
  // A filed id is not taken over by another object; the same object registering again is no change.
  auto b = f.mgr.getServerProc("srvB");
  EXPECT_EQ(f.mgr.registerRuxServerProc(std::make_shared<ServerCb>("srvB")), -1);
  EXPECT_EQ(f.mgr.registerRuxServerProc(b), 0);
  EXPECT_EQ(f.mgr.getServerProc("srvB"), b);

  // A service without a server-map entry stays filed through deinit.
  f.mgr.delServerMapService("srvB", "u-5");
  f.mgr.deinit();
  EXPECT_EQ(f.mgr.serviceIds(), std::vector<std::string>{"u-5"});
  EXPECT_FALSE(f.mgr.findClientAgent("cli12345"));
  // Deinit drops the clients and tells the event station about them, but a registered server stays
  // registered.
  EXPECT_TRUE(f.mgr.getServerProc("srvB"));
  const auto station = f.station.j.Take();
  EXPECT_NE(std::find(station.begin(), station.end(), "clientUnregister cli12345"), station.end());
}

TEST(ServiceManagerEvents, ServiceIdsAreTranslatedBeforeTheStation) {
  ManagerFixture f;
  f.Server("srvA");
  f.Advertise("srvA", "u-1", kHubType, 1);
  RUXServiceProto::RUXEvent event;
  event.set_serviceid("u-1");
  event.set_enable(true);
  f.mgr.notifyEvent("srvA", 7, event);
  // With an empty server id there is no map entry to translate through, so "u-1" reaches the
  // station unchanged.
  f.mgr.notifyEvent("", 8, event);
  RUXServiceProto::RUXEventResult result;
  result.set_serviceid("u-1");
  f.mgr.subscribeEventResult("srvA", result);
  // This call takes a client id, not a server id, and passes the service id on as given. The
  // enable flag picks subscribe or unsubscribe.
  EXPECT_EQ(f.mgr.setEventCallback("cli12345", event), 0);
  event.set_enable(false);
  f.mgr.setEventCallback("cli12345", event);
  EXPECT_EQ(f.station.j.Take(), (std::vector<std::string>{"publish 7 abc6", "publish 8 u-1", "result abc6",
                                                          "subscribe cli12345 u-1", "unsubscribe cli12345 u-1"}));
}

// A manager without ports of its own gets a station and an RMI controller without transports.
TEST(ServiceManagerPorts, OwnStationAndControllerByDefault) {
  base::threading::CThreadManager::GetInstance();
  ServiceManagerV2 mgr(nullptr, nullptr, nullptr);
  RUXServiceProto::RUXEvent event;
  event.set_enable(true);
  EXPECT_EQ(mgr.setEventCallback("c", event), -15);  // not a local client of a remote service
  // Without a transport both ways of sending must report -1.
  EXPECT_EQ(mgr.rmi().sendV1Response(RUXServiceProto::RUXResponse()), -1);
  EXPECT_EQ(mgr.rmi().send(rux::LevelConnInfo(), rux::AgentEndpointInfo(), 2, "x"), -1);
}

}  // namespace
