// The client of the primary with a scripted link: the choice of primary, every row of the state
// table, the retry and back-off schedule driven by calling the timers' handlers, the connect limit,
// the runtime kill on a connect that never completes, and Stop ending Run in every state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "brivel/central_client.h"
#include "brivel/sys.h"
#include "kill_stub.h"
#include "last_of.h"
#include "log_capture.h"

namespace {

using brivel::CentralBase;
using brivel::CentralClient;
using brivel::PrimaryLink;
using Profile = CentralBase::profile_t;

// Drives CentralClient against a link that only records calls. The Fixture tests stay on one
// thread: they post a message, let the client consume it at once and call the timer handlers by
// hand, so no real waits pass. The Running tests start Run on a second thread and steer it through
// the queue and Stop. In both, the checks read the client's state, its timers, the link's recorded
// calls and what the user callback saw. The last test covers the random source alone.
const uint64_t OWN_DID = 1001;
const uint64_t GROUP = 0x1234;

// A link that records the client's calls; Init waits for a go (or Abort) when told to.
struct FakeLink : PrimaryLink {
    // Plain vectors without a lock. With Run on another thread they may be read only after Run has
    // returned; until then a test polls the atomics below.
    std::vector<std::string> calls;
    std::vector<conn_params_t> connects;
    // What ConnectServer returns. 0 lets the client move on to connecting; another value stands
    // for a connect that could not even start.
    int connect_result = 0;
    std::atomic<bool> aborted{false};
    std::atomic<bool> hold_init{false};
    std::atomic<bool> in_init{false};
    bool Init() override
    {
        // Set before the wait, so a test can tell that the other thread is inside Init.
        in_init = true;
        while (hold_init && !aborted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // An abort counts even when Init was not held, and false tells the client that the link
        // did not come up.
        return !aborted;
    }
    void Abort() override { aborted = true; }
    void Destroy() override { calls.push_back("destroy"); }
    // Counts the same calls as "start" in the list, but can be read while Run is going.
    std::atomic<int> starts{0};
    int StartDiscovery() override
    {
        calls.push_back("start");
        starts++;
        return 0;
    }
    void StopDiscovery() override { calls.push_back("stop"); }
    int ConnectServer(const conn_params_t &p) override
    {
        calls.push_back("connect");
        connects.push_back(p);
        return connect_result;
    }
    int SendData(const CentralBase::peer_data_t &) override { return -1; }
};

// The smallest class that makes CentralBase usable: it supplies the queue, the loop and the own
// profile. Run and Stop do nothing because the tests drive the client itself.
struct Central : CentralBase {
    explicit Central(const Profile &own) : CentralBase(64, own) {}
    int Run() override { return 0; }
    void Stop(int) override {}
};

struct Recorder : brivel::CentralClientCallback {
    std::vector<std::string> seen;
    // The answer to OnDisconnected: true sends the client back to discovery, false makes it give
    // up.
    bool go_on = true;
    void OnConnected(const Profile &p) override { seen.push_back("connected " + std::to_string(p.did)); }
    bool OnDisconnected() override { seen.push_back("disconnected"); return go_on; }
    void OnDataIn(const CentralBase::peer_data_t &f) override { seen.push_back("data " + f.data); }
    void OnGwStatusChange(const brivel::MessageMips::gw_status_t &) override {}
};

Profile OwnProfile()
{
    Profile p;
    p.did = OWN_DID;
    p.group = GROUP;
    p.role = 3;
    p.capability = 1;
    return p;
}

// The defaults describe a primary that the client accepts: role 1, the same group, and capability
// 3, which shares bit 0 with the own capability 1. A test changes one argument to get a primary
// that must be passed over.
Profile Primary(uint64_t did, int role = 1, uint64_t group = GROUP, int capability = 3)
{
    Profile p;
    p.did = did;
    p.group = group;
    p.role = static_cast<uint32_t>(role);
    p.capability = static_cast<uint8_t>(capability);
    return p;
}

struct Fixture : ::testing::Test {
    Central central{OwnProfile()};
    Recorder user;
    // Owned by the client through the unique_ptr below; this raw pointer is only for looking at
    // the calls and is valid while the client lives. The order of the members matters: the client
    // is destroyed first and holds pointers to central and user.
    FakeLink *link = new FakeLink();
    CentralClient client{&central, &user, std::unique_ptr<PrimaryLink>(link)};

    void SetUp() override
    {
        // The handler does nothing, so a posted message stays queued until a helper has the client
        // consume it.
        central.queue().Attach(central.loop(), [](CentralBase::Queue &) {});
        client.set_role(3);
    }
    // Posts and consumes in one step. The result is what the loop would see: 0 to go on, another
    // value to end.
    int Event(int code)
    {
        CentralBase::event_t e;
        e.code = code;
        central.Post(new CentralBase::MyMessage<CentralBase::event_t>(e));
        return client.consume_async_message();
    }
    int Found(const Profile &p)
    {
        central.Post(new CentralBase::MyMessage<Profile>(p));
        return client.consume_async_message();
    }
    int Data(const std::string &d)
    {
        CentralBase::peer_data_t f;
        f.data = d;
        central.Post(new CentralBase::MyMessage<CentralBase::peer_data_t>(f));
        return client.consume_async_message();
    }
    // Discovering with attempts counted from a fresh start, the delay elapsed.
    void Discovering()
    {
        client.start_discovery_primary(100);
        client.on_delay_expired();
    }
    // Takes the regular path through discovery, a found primary and the connected report, so the
    // timers and counters stand as they would in a real run.
    void Connected(uint64_t did = 7)
    {
        Discovering();
        Found(Primary(did));
        Event(brivel::EV_CONNECTED);
        // A failed ASSERT leaves only this helper, and it compiles only in a function that returns
        // void.
        ASSERT_EQ(client.state(), brivel::CLIENT_CONNECTED);
    }
    uint32_t Delay() { return client.delay_timer().timeout(); }
};

TEST_F(Fixture, StartIsDelayedWithJitterAndThenDiscoversForOneCycle)
{
    client.start_discovery_primary(100);
    EXPECT_EQ(client.state(), brivel::CLIENT_DISCOVERING);
    EXPECT_EQ(client.attempts(), 1);
    // The wait is the given 100 ms plus a random part below 200 ms, so the bounds are 100 and 300.
    // The attempt is counted when the delay starts, not when it ends.
    EXPECT_GE(Delay(), 100u);
    EXPECT_LT(Delay(), 300u);
    EXPECT_TRUE(client.delay_timer().active());
    EXPECT_FALSE(client.discovery_timer().active());
    // Discovery is stopped before the delay begins; "start" follows only once the delay has run
    // out.
    EXPECT_EQ(link->calls, std::vector<std::string>({"stop"}));
    client.on_delay_expired();
    EXPECT_EQ(brivel_test::LastOf(link->calls), "start");
    EXPECT_TRUE(client.discovery_timer().active());
    EXPECT_EQ(client.discovery_timer().timeout(), 15000u);
}

TEST_F(Fixture, OnlyAPrimaryOfTheOwnGroupWithASharedCapabilityIsChosenAndTheFirstWins)
{
    Discovering();
    // Each candidate misses in one point: role 2, role 3, another group, or capability 2, which
    // has no bit in common with the own capability 1.
    for (const Profile &p : {Primary(5, 2), Primary(5, 3), Primary(5, 1, GROUP + 1), Primary(5, 1, GROUP, 2)}) {
        EXPECT_EQ(Found(p), 0);
        EXPECT_EQ(client.state(), brivel::CLIENT_DISCOVERING);
    }
    EXPECT_TRUE(link->connects.empty());
    Found(Primary(7));
    // The client is already connecting to 7, so 8 must not cause a second connect.
    Found(Primary(8));
    ASSERT_EQ(link->connects.size(), 1u);
    EXPECT_EQ(link->connects[0].server_did, 7u);
    EXPECT_EQ(link->connects[0].client_did, OWN_DID);
    EXPECT_EQ(link->connects[0].role, 3u);
    EXPECT_EQ(client.state(), brivel::CLIENT_CONNECTING);
    EXPECT_TRUE(client.connect_timer().active());
    EXPECT_EQ(client.connect_timer().timeout(), 30000u);
    EXPECT_FALSE(client.discovery_timer().active());

    Event(brivel::EV_CONNECTED);
    EXPECT_EQ(client.state(), brivel::CLIENT_CONNECTED);
    EXPECT_FALSE(client.connect_timer().active());
    // Being connected clears the attempts, so a later loss starts with a full allowance.
    EXPECT_EQ(client.attempts(), 0);
    Found(Primary(9));  // once connected, later primaries change nothing
    EXPECT_EQ(link->connects.size(), 1u);
    Data("x");
    EXPECT_EQ(user.seen, std::vector<std::string>({"connected 7", "data x"}));
}

TEST_F(Fixture, EventsOutsideTheirStatesAreDropped)
{
    Discovering();
    Data("early");           // frames before the link is up
    Event(brivel::EV_CONNECTED);  // a connected report while discovering
    EXPECT_EQ(client.state(), brivel::CLIENT_DISCOVERING);
    Found(Primary(7));
    Event(brivel::EV_DISCOVERY_ERROR);  // while connecting
    EXPECT_EQ(client.state(), brivel::CLIENT_CONNECTING);
    // Neither the early frame nor the connected report that came without a chosen primary reached
    // the user.
    EXPECT_TRUE(user.seen.empty());
    Event(brivel::EV_CONNECTED);
    Event(brivel::EV_DISCOVERY_ERROR);  // while connected
    Event(brivel::EV_CONNECT_FAILED);
    EXPECT_EQ(client.state(), brivel::CLIENT_CONNECTED);
}

TEST_F(Fixture, FailedConnectsRediscoverAtOnceUntilTheThirdCycleIsRefused)
{
    Discovering();
    Found(Primary(7));
    size_t mark = brivel_test::LogMark();
    // Counting the cycles: Discovering began the first, this failure begins the second without a
    // delay, and the refused connect below asks for a third. That one is not started; the client
    // stops and reports the runtime as lost.
    Event(brivel::EV_CONNECT_FAILED);  // second cycle, started at once
    EXPECT_EQ(client.attempts(), 2);
    EXPECT_EQ(brivel_test::LastOf(link->calls), "start");
    EXPECT_TRUE(client.discovery_timer().active());
    link->connect_result = brivel::LINK_NO_SUCH_SERVICE;
    EXPECT_NE(Found(Primary(7)), 0);  // cannot start: a third cycle, refused
    EXPECT_NE(brivel_test::LogSince(mark).find("connect tried"), std::string::npos);
    EXPECT_EQ(client.state(), brivel::CLIENT_STOPPED);
    EXPECT_EQ(client.exit_reason(), brivel::EXIT_RUNTIME_LOST);
}

TEST_F(Fixture, RejectionsBackOffAndAConnectionResetsTheSchedule)
{
    Connected();
    std::vector<uint32_t> waits;
    for (int i = 0; i < 12; i++) {
        Event(brivel::EV_REJECTED);
        // A rejection sets the count back to 1, so rejections lengthen the wait but never use up
        // the attempts that failed connects are limited by.
        EXPECT_EQ(client.attempts(), 1);
        waits.push_back(Delay() / 1000);  // the jitter is below a second
    }
    // The wait grows by 5 s for each rejection, ten times up to 50 s, and is 300 s from the
    // eleventh on. The whole division drops the jitter, so 10400 ms would count as 10.
    EXPECT_EQ(waits, std::vector<uint32_t>({5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 300, 300}));
    client.on_delay_expired();
    Found(Primary(7));
    Event(brivel::EV_CONNECTED);
    EXPECT_EQ(client.backoff(), 0);
    Event(brivel::EV_REJECTED);
    EXPECT_EQ(Delay() / 1000, 5u);
}

TEST_F(Fixture, DiscoveryErrorsAndIdleCyclesRestartLater)
{
    Discovering();
    Event(brivel::EV_DISCOVERY_ERROR);
    EXPECT_EQ(Delay() / 1000, 3u);
    EXPECT_EQ(client.attempts(), 1);
    // In role 3 a cycle that finds nothing starts again a minute later, as often as it happens; its
    // lines are written once (the start's already before), the next ones are counted.
    size_t mark = brivel_test::LogMark();
    for (int i = 0; i < 4; i++) {
        // One idle cycle: the delay runs out, discovery starts, and its time passes without a
        // primary. Calling the handlers stands in for the 60 s of waiting and 15 s of searching.
        client.on_delay_expired();
        client.on_discovery_timeout();
        EXPECT_EQ(Delay() / 1000, 60u);
        EXPECT_EQ(client.attempts(), 1);
        EXPECT_EQ(client.state(), brivel::CLIENT_DISCOVERING);
    }
    std::string cycles = brivel_test::LogSince(mark);
    size_t timeout = cycles.find("discovery primary timeout");
    EXPECT_NE(timeout, std::string::npos) << cycles;
    // Searching again from one character past the first hit proves that the line was written once
    // for four cycles.
    EXPECT_EQ(cycles.find("discovery primary timeout", timeout + 1), std::string::npos) << cycles;
    EXPECT_EQ(cycles.find("start discovery primary"), std::string::npos) << cycles;
    // Any other role gives up.
    client.set_role(2);
    client.on_delay_expired();
    client.on_discovery_timeout();
    EXPECT_EQ(client.state(), brivel::CLIENT_STOPPED);
    EXPECT_EQ(client.exit_reason(), brivel::EXIT_GIVEN_UP);
}

TEST_F(Fixture, DisconnectionAsksTheUserAndIsIgnoredOnceStopped)
{
    Connected();
    EXPECT_EQ(Event(brivel::EV_DISCONNECTED), 0);
    EXPECT_EQ(client.state(), brivel::CLIENT_DISCOVERING);
    EXPECT_EQ(brivel_test::LastOf(link->calls), "start");
    user.go_on = false;
    client.on_delay_expired();
    // The client is discovering by now, yet the disconnection is still passed to the user. The
    // false answer comes back as a non-zero result, which ends the loop.
    EXPECT_NE(Event(brivel::EV_DISCONNECTED), 0);
    EXPECT_EQ(client.exit_reason(), brivel::EXIT_GIVEN_UP);
    EXPECT_EQ(brivel_test::LastOf(user.seen), "disconnected");
    // A cycle that timed out outside role 3 ended the loop (stopped): a disconnection queued
    // behind reaches nobody and starts nothing.
    client.set_role(1);
    client.on_discovery_timeout();
    ASSERT_EQ(client.state(), brivel::CLIENT_STOPPED);
    // The user would now agree to go on, so only the stopped state can hold the client back.
    user.go_on = true;
    user.seen.clear();
    const size_t calls = link->calls.size();
    EXPECT_EQ(Event(brivel::EV_DISCONNECTED), 0);
    EXPECT_TRUE(user.seen.empty());
    EXPECT_EQ(link->calls.size(), calls);
    EXPECT_EQ(client.state(), brivel::CLIENT_STOPPED);
}

TEST_F(Fixture, RuntimeLossEndsTheLoopAndLeavesLaterMessagesQueued)
{
    Discovering();
    CentralBase::event_t lost;
    lost.code = brivel::EV_RUNTIME_LOST;
    // Both messages are queued before anything is consumed. The loss must end the consuming at
    // once, so the primary behind it stays in the queue and no connect is made.
    central.Post(new CentralBase::MyMessage<CentralBase::event_t>(lost));
    central.Post(new CentralBase::MyMessage<Profile>(Primary(7)));
    EXPECT_NE(client.consume_async_message(), 0);
    EXPECT_EQ(central.queue().size(), 1u);
    EXPECT_TRUE(link->connects.empty());
}

TEST_F(Fixture, AConnectThatNeverCompletesKillsTheRuntimeByExactName)
{
    // Must come before the handler runs: the first use puts the recording pkill at the front of
    // PATH, and without it the real one would be called. It also empties the record, a file that
    // outlives the test program.
    brivel_test::ClearKillCalls();
    Discovering();
    Found(Primary(7));
    EXPECT_EQ(brivel_test::KillCalls(), "");
    size_t mark = brivel_test::LogMark();
    client.on_connect_timeout();
    // With -x pkill matches the whole process name, so processes whose names merely contain this
    // one are spared.
    EXPECT_EQ(brivel_test::KillCalls(), "-9 -x ruxruntime\n");
    EXPECT_NE(brivel_test::LogSince(mark).find("connnect, kill ruxruntime 0"), std::string::npos);
}

// --- the real loop ----------------------------------------------------------------------------

struct Running : ::testing::Test {
    Central central{OwnProfile()};
    Recorder user;
    FakeLink *link = new FakeLink();
    std::unique_ptr<CentralClient> client{new CentralClient(&central, &user, std::unique_ptr<PrimaryLink>(link))};

    // The timings belong to a client, so a test that builds a new client has to call this again.
    void SetUp() override
    {
        brivel::CentralTimings &t = client->timings();
        t.start_ms = 1;
        t.jitter_ms = 1;
        t.end_pause_ms = 60000;  // a Stop must cut this short
    }
    // Only posts; unlike the helper in Fixture, the thread inside Run does the consuming.
    void Post(int code)
    {
        CentralBase::event_t e;
        e.code = code;
        central.Post(new CentralBase::MyMessage<CentralBase::event_t>(e));
    }
    // Has no time limit of its own, so the condition must be one that the running client is sure
    // to reach.
    void WaitFor(const std::function<bool()> &done)
    {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST_F(Running, StopEndsRunAtOnceInEveryState)
{
    // The order counts: the comparisons with >= below lead the client through the earlier steps up
    // to the one wanted.
    enum Where { BEFORE_RUN, IN_INIT, DISCOVERING, CONNECTING, CONNECTED };
    for (Where where : {BEFORE_RUN, IN_INIT, DISCOVERING, CONNECTING, CONNECTED}) {
        SCOPED_TRACE(where);
        client.reset();
        link = new FakeLink();
        // Has to be set before Run starts, or Init could be over before the test looks.
        link->hold_init = where == IN_INIT;
        client.reset(new CentralClient(&central, &user, std::unique_ptr<PrimaryLink>(link)));
        SetUp();
        // A Stop that comes before Run must be remembered, so that Run ends instead of starting to
        // wait.
        if (where == BEFORE_RUN) client->Stop(1);
        // The future of std::async waits in its destructor, so Run cannot outlive this round even
        // when a check fails.
        auto run = std::async(std::launch::async, [this] { return client->Run(3); });
        if (where == IN_INIT) WaitFor([this] { return link->in_init.load(); });
        // The loop runs once the delayed discovery has started.
        if (where >= DISCOVERING) WaitFor([this] { return link->starts.load() > 0; });
        if (where >= CONNECTING) {
            central.Post(new CentralBase::MyMessage<Profile>(Primary(7)));
            WaitFor([this] { return client->state() == brivel::CLIENT_CONNECTING; });
        }
        if (where >= CONNECTED) {
            Post(brivel::EV_CONNECTED);
            WaitFor([this] { return client->state() == brivel::CLIENT_CONNECTED; });
        }
        if (where != BEFORE_RUN) client->Stop(1);
        // The limit of 30 s is shorter than the end pause of 60 s, so a Stop that did not cut the
        // pause would fail here.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(run.get(), brivel::EXIT_STOPPED);
        EXPECT_EQ(brivel_test::LastOf(link->calls), "destroy");
        // Central and its queue serve the next round too, so the queue is freed from this client's
        // run first.
        central.queue().Detach();
    }
}

TEST_F(Running, RuntimeLossEndsRunWithReasonZero)
{
    auto run = std::async(std::launch::async, [this] { return client->Run(3); });
    WaitFor([this] { return link->in_init.load(); });
    // No Stop comes here to cut the pause at the end, and 60 s would outlast the wait below.
    client->timings().end_pause_ms = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Post(brivel::EV_RUNTIME_LOST);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get(), brivel::EXIT_RUNTIME_LOST);
}

TEST(SysRand, AFailedSeedSourceIsLoggedAndStillGivesNumbers)
{
    size_t mark = brivel_test::LogMark();
    brivel::Sys::set_seed_source("/no/such/file");
    uint32_t a = brivel::Sys::rand(), b = brivel::Sys::rand();
    EXPECT_NE(a, b);
    EXPECT_NE(brivel_test::LogSince(mark).find("seed failed"), std::string::npos);
    // The source is set for the whole process, so it is put back for later tests. The next number
    // must then be drawn without a new failure line.
    brivel::Sys::set_seed_source("/dev/urandom");
    mark = brivel_test::LogMark();
    brivel::Sys::rand();
    EXPECT_EQ(brivel_test::LogSince(mark).find("seed failed"), std::string::npos);
}

}  // namespace
