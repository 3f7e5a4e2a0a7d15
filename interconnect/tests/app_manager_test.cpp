// The app manager over recording app objects, with the App Thread drained by hand: registration
// rules, posting order from several threads, the drop before start and after stop, destroy and
// re-registration, request snapshots, lookups of missing apps, the caller-thread operations, the
// account change on the App Thread, and a throwing task.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app_env.h"
#include "log_sink.h"

namespace {

using rux::log::kDebug;
using rux::log::kError;
using rux::log::kInfo;
using rux::log::kWarning;

constexpr const char* kTag = "AppManager";

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Requests to the manager queue tasks that wait until Run drains them, so a test can check what
// happened on the caller's thread first and the App Thread's work afterwards. Members are built in
// declaration order and destroyed in reverse: env has to come before mgr, which is constructed
// from it, and mgr goes first while env, workers and log still exist.
class AppManagerTest : public ::testing::Test {
 protected:
  LogSink log;
  ManualWorkers workers;
  RecordingEnv env;
  rux::AppManager mgr{env};

  // Runs before any member is destroyed, so the manager empties its tables while the environment
  // can still record it. A test may already have called deinit, or never called init.
  ~AppManagerTest() override { mgr.deinit(); }
  // Locks a weak reference, so the result is null once the object is gone. A result kept in a
  // local keeps the object alive and delays its "gone" journal line.
  std::shared_ptr<RecordingClient> Client(uint16_t id) { return env.clients[id].lock(); }
  std::shared_ptr<RecordingServer> Server(uint16_t id) { return env.servers[id].lock(); }
  // Drains the queued tasks, then takes the journal and leaves it empty, so each call returns just
  // the entries made since the last take.
  std::vector<std::string> Run() {
    workers.Drain();
    return env.j.Take();
  }
};

// Ids and roles are checked on the caller's thread, so result and log line are there before any
// task runs. The objects are created later by the posted task.
TEST_F(AppManagerTest, RegistrationRefusesIdsAndRolesAndCreatesOneObjectPerIdAndRole) {
  RecordingCallback cb;
  struct {
    uint16_t id;
    uint32_t role;
    int result;
    int level;
    const char* line;
  } cases[] = {
      {0, 2, -1, kError, "registerApp: invalid appId 0"},
      {7, 2, -1, kError, "registerApp: invalid appId 7"},
      {16383, 1, -1, kError, "registerApp: invalid appId 16383"},
      {1, 0, -1, kError, "registerApp: appId 1 invalid roleType:0"},
      {1, 3, -1, kError, "registerApp: appId 1 invalid roleType:3"},
      {16382, 1, 0, kInfo, "registerApp: appId=0x3ffe, roleType=1"},
      {1, 2, 0, kInfo, "registerApp: appId=0x1, roleType=2"},
      {1, 1, 0, kInfo, "registerApp: appId=0x1, roleType=1"},  // both roles at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgr.registerApp(c.id, c.role, &cb), c.result) << c.line;
    EXPECT_TRUE(log.has(c.level, kTag, c.line)) << c.line;
  }
  // Eight rows give three journal lines: the five refused ones post nothing that reaches the
  // environment. App 1 appears twice because client and server are separate objects.
  EXPECT_EQ(Run(), (std::vector<std::string>{"attr AddAppServer 16382", "attr AddAppClient 1",
                                             "attr AddAppServer 1"}));
  // The app id fills the second half of the first uuid group: app 1 gives 0001 after ffff.
  EXPECT_EQ(Client(1)->uuid, "ffff0001-09da-4bed-9652-f507366fcfc5");
  // Objects report to the manager's delegate for their role (2 client, 1 server), not to the
  // registered callback. That lets the callback be replaced without touching the object.
  EXPECT_EQ(Client(1)->cb, &mgr.delegate(2));
  EXPECT_EQ(Server(1)->cb, &mgr.delegate(1));
  EXPECT_TRUE(log.has(kInfo, kTag, "DoRegisterApp: add new client appId 1"));
  EXPECT_TRUE(log.has(kInfo, kTag, "DoRegisterApp: add new server appId 16382"));
}

TEST_F(AppManagerTest, SecondRegistrationKeepsTheObjectReplacesTheCallbackAndNullKeepsIt) {
  RecordingCallback first("first"), second("second");
  mgr.registerApp(2, 2, &first);
  Run();
  auto object = Client(2);
  mgr.registerApp(2, 2, &second);
  mgr.registerApp(2, 2, nullptr);
  // An existing object gets clearAppServers in place of a new AddAppClient, also when the callback
  // passed is null.
  EXPECT_EQ(Run(), (std::vector<std::string>{"client 2 clearAppServers", "client 2 clearAppServers"}));
  EXPECT_EQ(Client(2), object);
  // Both later registrations find a callback already filed, hence two warnings, but just the null
  // one is ignored, hence one "register ignored!!".
  EXPECT_EQ(log.count(kWarning, kDelegateTag, "appId:2 callback already registered"), 2);
  EXPECT_EQ(log.count(kWarning, kDelegateTag, "register ignored!!"), 1);
  EXPECT_EQ(log.count(kInfo, kTag, "DoRegisterApp: updated client appId 2"), 2);
  // Calling the delegate directly shows which callback is filed: the second one, which the null
  // registration did not displace.
  mgr.delegate(2).onDiscoveryResult(2, 0);
  EXPECT_TRUE(first.Take().empty());
  EXPECT_EQ(second.Take(), std::vector<std::string>{"second onDiscoveryResult 2 0"});
}

TEST_F(AppManagerTest, RequestsFromSeveralThreadsRunInPostingOrder) {
  RecordingCallback cb;
  mgr.registerApp(3, 2, &cb);
  Run();
  // Each post takes a ticket under one lock, so the ticket order is the posting order.
  std::mutex order;
  int ticket = 0;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The lock covers both taking the ticket and posting. If it covered the ticket alone,
        // another thread could post a later ticket first and the order check would fail at random.
        std::lock_guard<std::mutex> lock(order);
        mgr.sendPayload(3, 2, 9, Bytes(std::to_string(ticket++)));
      }
    });
  }
  for (auto& t : threads) t.join();
  // All posting threads are joined before the drain, so 4 * 200 = 800 tasks are queued and the
  // payload of entry i must be the text of i.
  std::vector<std::string> ran = Run();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) EXPECT_EQ(ran[i], "client 3 sendPayload 9 " + std::to_string(i));
}

TEST_F(AppManagerTest, RequestsBeforeStartAndAfterStopAreDropped) {
  RecordingCallback cb;
  auto& registry = base::threading::CThreadManager::GetInstance();
  // Takes the App Thread away, which stands for both the time before start and the time after
  // stop.
  registry.DeInit();
  EXPECT_EQ(mgr.registerApp(4, 2, &cb), 0);  // filed in the delegate, its task dropped
  mgr.startDiscovery(4, {}, 64, 0, 0, 0);
  EXPECT_TRUE(mgr.delegate(2).hasCallback(4));
  // Starting again does not replay the dropped tasks: the journal stays empty and no DoRegisterApp
  // line is logged.
  registry.Init();
  EXPECT_EQ(Run(), std::vector<std::string>{});
  EXPECT_EQ(log.count(kInfo, kTag, "DoRegisterApp"), 0);
  mgr.registerApp(4, 2, &cb);
  // AddAppClient, not clearAppServers, shows that the dropped registration had left no client
  // object behind, although its callback was filed.
  EXPECT_EQ(Run(), std::vector<std::string>{"attr AddAppClient 4"});
}

// destroy and registerApp change the filed callback at once but queue their work on the objects.
// After destroy then register, the new callback is therefore in place while the old object is
// still being torn down.
TEST_F(AppManagerTest, DestroyThenRegisterAtOnceTearsDownFirstAndReportsToTheNewCallback) {
  RecordingCallback old_cb("old"), new_cb("new");
  mgr.registerApp(5, 2, &old_cb);
  mgr.startDiscovery(5, {}, 64, 0, 0, 0);
  Run();
  auto first = Client(5);
  mgr.destroy(5, 2);
  // The callback is gone before the teardown task runs: a report now reaches nobody.
  mgr.delegate(2).onEndpointFound(5, 7, nullptr, {});
  EXPECT_TRUE(log.has(kWarning, kDelegateTag, "onEndpointFound, appId:5 callback is unregistered"));
  mgr.registerApp(5, 2, &new_cb);
  // A strong reference held here would keep the old client alive past its teardown, and "client 5
  // gone" would not come before the new AddAppClient.
  first.reset();
  // The stop publishes its snapshot before the client leaves the table, so "disc Update 1" still
  // counts it.
  EXPECT_EQ(Run(), (std::vector<std::string>{"client 5 disconnectAllEndPoint", "client 5 stopDiscovery",
                                             "disc Update 1", "client 5 destroy", "attr RemoveAppClient 5",
                                             "client 5 gone", "attr AddAppClient 5"}));
  EXPECT_TRUE(old_cb.Take().empty());
  // The stop's result came while the new callback was filed.
  EXPECT_EQ(new_cb.Take(), std::vector<std::string>{"new onDiscoveryResult 5 2"});
  EXPECT_TRUE(log.has(kInfo, kTag, "DoRegisterApp: add new client appId 5"));
  ASSERT_TRUE(Client(5));
  // The new client is a fresh object and does not inherit the running discovery of the old one.
  EXPECT_FALSE(Client(5)->discovering);
}

TEST_F(AppManagerTest, ServerDestroyDisconnectsAndStopsAdvertisingOnlyWhenAdvertising) {
  RecordingCallback cb;
  mgr.registerApp(6, 1, &cb);
  mgr.registerApp(62, 1, &cb);
  mgr.startAdvertising(6, Bytes("ad"), 64, 2, "", 0);
  Run();
  mgr.destroy(6, 1);
  mgr.destroy(62, 1);
  // App 62 never advertised, so it gets no stopAdvertising and no snapshot. "adv Update 2" counts
  // both servers, because app 6 is removed after its stop has published.
  EXPECT_EQ(Run(), (std::vector<std::string>{"server 6 disconnectAllEndPointSync", "server 6 stopAdvertising",
                                             "adv Update 2", "attr RemoveAppServer 6", "server 6 gone",
                                             "server 62 disconnectAllEndPointSync", "attr RemoveAppServer 62",
                                             "server 62 gone"}));
  // destroy removed the callback before the teardown task ran, so the stop's result ends in a
  // delegate warning.
  EXPECT_TRUE(cb.Take().empty());
  EXPECT_TRUE(log.has(kWarning, kDelegateTag, "onAdvertisingResult, appId:6 callback is unregistered"));
}

TEST_F(AppManagerTest, SnapshotsCopyEveryAppsRequestAndHoldNoStrongReference) {
  RecordingCallback cb;
  // Registered in descending order on purpose: the snapshot below must still come out as 2, then
  // 63.
  mgr.registerApp(63, 1, &cb);
  mgr.registerApp(2, 1, &cb);
  mgr.startAdvertising(63, Bytes("x63"), 2, 0, "", 0);
  EXPECT_EQ(Run(), (std::vector<std::string>{"attr AddAppServer 63", "attr AddAppServer 2",
                                             "server 63 startAdvertising", "attr Update 2", "adv Update 2"}));
  ASSERT_EQ(env.adv.size(), 2u);
  EXPECT_EQ(env.adv[0].appId, 2);  // ascending app id
  // An idle server is listed too, with advertising false; a snapshot covers the whole table, not
  // just the app that changed.
  EXPECT_FALSE(env.adv[0].advertising);
  EXPECT_EQ(env.adv[1].appId, 63);
  EXPECT_TRUE(env.adv[1].advertising);
  EXPECT_EQ(env.adv[1].appData, "x63");
  EXPECT_EQ(env.adv[1].discSetting, 2u);

  // The update's field 5 picks hot update (1) or a plain one (anything else).
  RUXServiceProto::ServerUpdateService update;
  update.set_advmode(3);
  update.set_notifyvalue(1);
  mgr.updateAdvertising(63, update);
  update.set_notifyvalue(0);
  mgr.updateAdvertising(63, update);
  EXPECT_EQ(Run(), (std::vector<std::string>{"server 63 updateAdvertising 3", "adv HotUpdate 2",
                                             "server 63 updateAdvertising 3", "adv Update 2"}));
  EXPECT_EQ(env.adv[1].advModes, (std::map<uint32_t, uint32_t>{{64, 3}}));

  mgr.registerApp(3, 2, &cb);
  mgr.startDiscovery(3, {}, 64, 0, 0, 0);
  Run();
  // Clients have their own snapshot, so the two registered servers do not appear in it.
  ASSERT_EQ(env.disc.size(), 1u);
  EXPECT_EQ(env.disc[0].discType, 64u);
  EXPECT_TRUE(env.disc[0].discovering);
  EXPECT_FALSE(env.disc[0].bonjourResults);
  EXPECT_TRUE(log.has(kDebug, kTag, "local_clients_ size 1"));

  mgr.destroy(63, 1);
  mgr.destroy(3, 2);
  Run();
  // The last snapshot may still list app 63, but its reference must have expired. App 2 is still
  // registered, so its entry is not checked.
  for (const auto& r : env.adv) EXPECT_TRUE(r.appId != 63 || r.app.expired());
  EXPECT_TRUE(env.disc.at(0).app.expired());
}

// Id 8194 is allowed but unregistered. The lookup happens when the task runs, so these calls are
// accepted and the error is logged during the drain.
TEST_F(AppManagerTest, TasksForAppsNeverRegisteredOnlyLog) {
  RUXServiceProto::InviteParam invite;
  mgr.startAdvertising(8194, {}, 64, 0, "", 0);
  mgr.stopAdvertising(8194);
  mgr.updateAdvertising(8194, RUXServiceProto::ServerUpdateService());
  mgr.startDiscovery(8194, {}, 64, 0, 0, 0);
  mgr.stopDiscovery(8194);
  mgr.requestConnection(8194, 0x12, {});
  mgr.requestConnectionOfLevel(8194, 0x12, 2, 0, 1, 0, {}, 0);
  mgr.inviteConnection(8194, invite);
  mgr.abortInvitation(8194, invite);
  mgr.acceptConnection(8194, 1, 0x12, true, 0);
  mgr.rejectConnection(8194, 2, 0x12, 0);
  mgr.disconnectFromEndPoint(8194, 2, 0x12);
  mgr.disconnectFromEndPointOfLevel(8194, 1, 0x12, 1, 0);
  mgr.sendPayload(8194, 3, 0x12, {});  // another role: only the task's own line
  mgr.destroy(8194, 2);
  // destroy tells the attribute side to remove the client even though the table has none; no other
  // call reaches the environment.
  EXPECT_EQ(Run(), std::vector<std::string>{"attr RemoveAppClient 8194"});
  for (const char* line :
       {"DoStartAdvertising: server was not found. appId 8194", "DoStopAdvertising: server was not found. appId 8194",
        "DoUpdateAdvertising: server was not found. appId 8194", "DoStartDiscovery: client was not found. appId 8194",
        "DoStopDiscovery: client was not found. appId 8194", "DoRequestConnection: client was not found. appId 8194",
        "DoRequestConnectionOfLevel level: client was not found. appId 8194",
        "DoInviteConnection: client was not found. appId 8194", "DoAbortInvitation: client was not found. appId 8194",
        "DoAcceptConnection: server was not found. appId 8194", "DoRejectConnection: client was not found. appId 8194",
        "DoDisconnectFromEndPoint: client was not found. appId 8194",
        "DoDisconnectFromEndPointOfLevel: server was not found. appId 8194",
        "DoDestroy: client was not found. appId 8194"})
    EXPECT_TRUE(log.has(kError, kTag, line)) << line;
  EXPECT_TRUE(log.has(kDebug, kTag, "DoSendPayload: appId 8194 role 3 endPointId 0x12"));
  EXPECT_EQ(log.count(kError, kTag, "DoSendPayload"), 0);
  // The delegate logs this id in hex: 8194 is 0x2002, while the manager's own lines above use
  // decimal.
  EXPECT_TRUE(log.has(kError, kDelegateTag, "appId:2002 callback already unregistered"));
}

TEST_F(AppManagerTest, RoleDispatchReachesTheObjectOfTheRole) {
  RecordingCallback cb;
  mgr.registerApp(4, 1, &cb);
  mgr.registerApp(4, 2, &cb);
  Run();
  mgr.acceptConnection(4, 1, 0x21, true, 2);
  mgr.acceptConnection(4, 2, 0x21, false, 2);
  mgr.rejectConnection(4, 1, 0x21, 1);
  mgr.rejectConnection(4, 2, 0x21, 1);
  mgr.disconnectFromEndPointOfLevel(4, 1, 0x21, 2, 5);
  mgr.disconnectFromEndPointOfLevel(4, 2, 0x21, 2, 5);
  mgr.requestConnectionOfLevel(4, 0x21, 8, 0, 2, 1, {}, 0);
  // The journal prints the endpoint in decimal, 0x21 being 33. On accept and reject the level
  // shows up for the client alone, and on disconnect so does the reason; the request's level 2 is
  // its fifth argument.
  EXPECT_EQ(Run(), (std::vector<std::string>{
                       "server 4 acceptConnection 33 1", "client 4 acceptConnection 33 0 level 2",
                       "server 4 rejectConnection 33", "client 4 rejectConnection 33 level 1",
                       "server 4 disconnectFromEndPoint 33 level 2", "client 4 disconnectFromEndPoint 33 level 2 reason 5",
                       "client 4 requestConnectionOfLevel 33 level 2"}));
}

TEST_F(AppManagerTest, RmiCallsRunOnTheCallersThread) {
  RecordingCallback cb;
  mgr.registerApp(1, 2, &cb);
  Run();
  // A value other than the failure result -1, so the check below proves that the client's own
  // result is passed back.
  Client(1)->rmi_result = 7;
  EXPECT_EQ(mgr.sendRmiMessage(1, 2, 0x30, 0x41, Bytes("rmi")), 7);
  EXPECT_EQ(mgr.sendRmiMessage(1, 1, 0x30, 0x41, {}), -1);
  EXPECT_TRUE(log.has(kError, kTag, "sendRmiMessage: server was not found. appId 1"));
  // Clears the "server was not found" error of the previous call, which would otherwise be counted
  // below. Role 0 names no table, so it gives -1 without that error.
  log.clear();
  EXPECT_EQ(mgr.sendRmiMessage(1, 0, 0x30, 0x41, {}), -1);
  EXPECT_EQ(log.count(kError, kTag, "not found"), 0);
  EXPECT_TRUE(log.has(kDebug, kTag, "sendRmiMessage: result -1"));
  mgr.registerRmiInceptor(nullptr);
  // Takes the journal without draining, so these entries can only come from the caller's thread.
  // Endpoint 0x30 is printed as 48.
  EXPECT_EQ(env.j.Take(), (std::vector<std::string>{"client 1 sendRmiMessage 48", "attr no interceptor"}));
}

TEST_F(AppManagerTest, AccountChangeRunsOnTheAppThreadWithoutTableLocks) {
  RecordingCallback cb;
  mgr.registerApp(2, 2, &cb);
  mgr.registerApp(1, 2, &cb);
  mgr.registerApp(1, 1, &cb);
  Run();
  // An object that calls back into the manager from inside the account change: a table lock
  // held around the call would deadlock here.
  Client(2)->hook = [this](const std::string& call) {
    if (call == "onAccountChanged") mgr.sendRmiMessage(2, 2, 1, 0x41, {});
  };
  mgr.onAccountChanged();
  EXPECT_EQ(env.j.Take(), std::vector<std::string>{});  // nothing on the caller's thread
  // Clients go first in ascending id, whatever the registration order, then servers. The hook runs
  // before its call is recorded, so the nested sendRmiMessage stands ahead of client 2's
  // onAccountChanged.
  EXPECT_EQ(Run(), (std::vector<std::string>{"client 1 onAccountChanged", "client 1 disconnectAllEndPoint",
                                             "client 2 sendRmiMessage 1", "client 2 onAccountChanged",
                                             "client 2 disconnectAllEndPoint", "server 1 onAccountChanged",
                                             "server 1 disconnectAllEndPointSync"}));
}

TEST_F(AppManagerTest, AThrowingTaskIsLoggedAndTheNextOneRuns) {
  RecordingCallback cb;
  mgr.registerApp(3, 2, &cb);
  Run();
  Client(3)->hook = [](const std::string& call) {
    if (call == "startDiscovery") throw std::out_of_range("stoi");
  };
  mgr.startDiscovery(3, {}, 64, 0, 0, 0);
  mgr.stopDiscovery(3);
  // The hook throws before startDiscovery is recorded, so neither that call nor its snapshot
  // appears. The stop that follows still runs and publishes.
  EXPECT_EQ(Run(), (std::vector<std::string>{"client 3 stopDiscovery", "disc Update 1"}));
  EXPECT_TRUE(log.has(kError, kTag, "Exception stoi"));
}

TEST_F(AppManagerTest, InitAndDeinitDriveTheNeighboursAndDeinitEmptiesTheTablesOnly) {
  RecordingCallback cb;
  mgr.init();
  mgr.registerApp(1, 2, &cb);
  EXPECT_EQ(Run(), (std::vector<std::string>{"attr Init", "identity queryCertWhenLogin", "attr AddAppClient 1"}));
  mgr.startDiscovery(1, {}, 64, 0, 0, 0);  // queued before deinit, runs after it
  mgr.deinit();
  // deinit empties the tables before the queued start runs, so that task finds no client and just
  // logs an error. The client object goes between UnInit and the identity clear.
  EXPECT_EQ(Run(), (std::vector<std::string>{"attr UnInit", "client 1 gone", "identity clear"}));
  EXPECT_TRUE(log.has(kInfo, kTag, "registerConnectionListener"));
  EXPECT_TRUE(log.has(kInfo, kTag, "degisterConnectionListener"));
  EXPECT_TRUE(log.has(kError, kTag, "DoStartDiscovery: client was not found. appId 1"));
  // The delegate keeps its callbacks through deinit; only the object tables are emptied.
  EXPECT_TRUE(mgr.delegate(2).hasCallback(1));
}

}  // namespace
