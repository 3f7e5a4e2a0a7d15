/*
 * Drives KorvexBridge with a recording sender and two recording registries, and checks what goes
 * out, to whom and in which order. The sender and both registries append to one shared Journal, so
 * a test can compare the order of events across them. Requests enter through parse_msg, reports
 * through upload and replies through handle_cloud_response, which looks up the waiting callback in
 * the SessionList handed over in Parts. The reply tests that depend on age set a FakeClock by
 * hand, and the list is walked for expired sessions only when a reply comes in. The error texts
 * are checked on their own, without a bridge.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "cloud_interface_korvex/error_codes.h"
#include "config/config.h"
#include "homekit/homekit.h"
#include "local_auto/local_auto.h"
#include "log_capture.h"

using nlohmann::json;

namespace {

// One list for all recorders, because separate lists would lose the order between hub messages and
// registry calls.
struct Journal {
    std::vector<std::string> events;
};

// Stands in for the HomeKit registry and records the calls that the tests compare. The remaining
// overrides exist because the interface requires them, and they leave no entry. It keeps a
// reference, so the Journal has to outlive it.
class RecordingHomekit : public velk::IHomekit {
public:
    explicit RecordingHomekit(Journal& j) : j_(j) {}
    void onAgentServerConnected() override { j_.events.push_back("homekit query"); }
    // The did is put directly before the message. The upload test expects "homekit " followed by
    // the bare report, so it also checks that the dispatcher passes an empty did.
    void onUpload(const std::string& did, const json& m) override { j_.events.push_back("homekit " + did + m.dump()); }
    void initializeConfig(const velk::iConfigRead*) override { j_.events.push_back("homekit config"); }
    void onDeviceAdd(const std::string&, const std::string&, const std::string&) override {}
    void onDeviceDelete(const std::string&, const std::string&) override {}
    void registerPid(int, const velk::Params&) override {}
    void unRegisterPid(int, const velk::Params&) override {}
    void getDeviceList(int) const override {}
    json getFollowDeviceList() const override { return json::array(); }
    int getPidByModelId(const std::string&) const override { return 0; }

private:
    Journal& j_;
};

// The counterpart for the automation registry, writing to the same Journal with the prefix
// "local". It has no configuration hook, so initialize() shows up in the journal through HomeKit
// alone.
class RecordingLocalAuto : public velk::ILocalAuto {
public:
    explicit RecordingLocalAuto(Journal& j) : j_(j) {}
    void onAgentServerConnected() override { j_.events.push_back("local query"); }
    void onUpload(const std::string& did, const json& m) override { j_.events.push_back("local " + did + m.dump()); }
    void localAutoRegDev(int, const velk::Params&) override {}
    void localAutoUnRegDev(int, const velk::Params&) override {}
    void localAutoGetDevList(int) const override {}
    void onDeviceAdd(const std::string&, const std::string&, const std::string&) override {}
    void onDeviceDelete(const std::string&, const std::string&) override {}
    json getFollowDeviceList() override { return json::array(); }

private:
    Journal& j_;
};

// The member order matters: journal and sessions are built before the bridge that refers to them
// and destroyed after it. The sender captures this, so a Fixture must not be copied or moved, or
// the copy would record into the old object.
struct Fixture {
    Journal journal;
    velk::SessionList sessions;
    // The lambda is called on the spot, so the bridge gets finished Parts while the Fixture itself
    // is still being constructed.
    KorvexBridge bridge{[this] {
        KorvexBridge::Parts parts;
        parts.send = [this](const std::string& text) {
            journal.events.push_back("hub " + text);
            // The sender reports success, so these tests don't cover a failing hub link.
            return 0;
        };
        parts.local_auto = std::make_shared<RecordingLocalAuto>(journal);
        parts.homekit = std::make_shared<RecordingHomekit>(journal);
        parts.sessions = &sessions;
        parts.gateway = [] { return static_cast<velk::Device_Gateway*>(nullptr); };  // no handler here uses it
        return parts;
    }()};
};

}  // namespace

// The bind has to go out before the registries' queries, and the automation registry is asked
// before HomeKit. The exact list fails on a changed order as well as on an extra message.
TEST(Dispatcher, ConnectSendsTheBindThenLetsBothRegistriesQuery)
{
    Fixture f;
    f.bridge.onAgentServerConnected();
    EXPECT_EQ(f.journal.events, (std::vector<std::string>{"hub {\"address\":32,\"method\":\"bind\"}", "local query",
                                                          "homekit query"}));
    velk::Config config;
    f.journal.events.clear();
    EXPECT_TRUE(f.bridge.initialize(&config));
    // The addresses are compared: the bridge keeps the caller's pointer, not a copy, so the caller
    // goes on owning the configuration.
    EXPECT_EQ(f.bridge.config(), &config);
    EXPECT_EQ(f.journal.events, std::vector<std::string>{"homekit config"});
}

// A method without a handler is still answered with code 0, so the sender isn't left waiting.
TEST(Dispatcher, MethodsWithoutHandlerGetTheOkAnswer)
{
    Fixture f;
    LogCapture log;
    // The id rises with each request, because the same id twice in a row from one sender would be
    // dropped as a repeat and get no answer.
    int id = 7;
    for (const char* method : {"no.such.method", "local.bind", "local.query"}) {
        f.journal.events.clear();
        f.bridge.parse_msg(id, "0", method, "[]", "", -1);
        EXPECT_EQ(f.journal.events,
                  std::vector<std::string>{"hub {\"error\":{\"code\":0,\"message\":\"ok\"},\"id\":" + std::to_string(id) + "}"})
            << method;
        ++id;
    }
    EXPECT_EQ(log.count("WARN  pemmis parse_msg() parse_msg no.such.method, [] -- CloudInterface_Korvex:"), 1);
    // A local peer's request is answered to that peer, not to the cloud.
    f.journal.events.clear();
    f.bridge.parse_msg(id, "0", "local.no_such_method", "{}", "", 4);
    // Members are dumped in name order, and the underscore sorts before lower-case letters, so _to
    // comes first in the text.
    EXPECT_EQ(f.journal.events, std::vector<std::string>{"hub {\"_to\":4,\"error\":{\"code\":0,\"message\":\"ok\"},\"id\":" +
                                                         std::to_string(id) + "}"});
}

// The bridge remembers the last id per sender. The rows share one bridge, so their order is part
// of the test: moving a row changes what the next one is compared with.
TEST(Dispatcher, RepeatedIdsAreDroppedPerSender)
{
    struct Step {
        int id;
        int from;
        bool answered;
    };
    // After 13 from the cloud, 12 is accepted again because only the last id is kept. The later 12
    // is dropped, since the ids 0 and -1 in between weren't remembered. Sender 6 is 4 plus 2 and
    // so not a single bit; its 9 is stored for the cloud side, and the cloud's own 9 is then
    // dropped.
    const Step steps[] = {
        {12, -1, true},  {12, -1, false},  // the cloud repeats itself
        {12, 16, true},                    // the same id from another sender
        {12, 16, false}, {13, -1, true},  {12, -1, true},  // only the directly preceding id counts
        {0, -1, true},   {0, -1, true},   {0, 4, true},    // 0 never repeats
        {-1, 8, true},   {-1, 16, true},  {-1, 16, true},  // nor the registration answers' -1
        {12, -1, false},  // 0 and -1 left the cloud's last id (12) alone
        {5, 0, true},    {5, -1, false},  // unbound programs count as the cloud side
        {9, 6, true},    {9, -1, false},  // no single bind bit: the cloud side
    };
    Fixture f;
    LogCapture log;
    int expected_drops = 0;
    for (const Step& s : steps) {
        f.journal.events.clear();
        // "m" has no handler, so an accepted message leaves exactly one event, the ok answer, and
        // a dropped one leaves none.
        f.bridge.parse_msg(s.id, "0", "m", "", "", s.from);
        EXPECT_EQ(f.journal.events.size(), s.answered ? 1u : 0u) << "id " << s.id << " from " << s.from;
        if (!s.answered) ++expected_drops;
    }
    // Each dropped message logs one line, five for this table.
    EXPECT_EQ(log.count("DEBUG pemmis parse_msg() resend message, ignore"), expected_drops);
}

// The mask is a set of bits: 1 for the hub, 2 for the automation registry and 4 for HomeKit. 5 is
// 1 plus 4 and skips the automation. The order stays hub, local, homekit whichever bits are set.
TEST(Dispatcher, UploadGoesWhereTheMaskSays)
{
    const json report = {{"method", "properties_changed"}, {"params", json::array()}};
    struct Case {
        int mask;
        std::vector<std::string> events;
    };
    const std::string hub = "hub " + report.dump();
    const std::string local = "local " + report.dump();
    const std::string homekit = "homekit " + report.dump();
    const Case cases[] = {
        {0, {}},
        {1, {hub}},
        {2, {local}},
        {4, {homekit}},
        {5, {hub, homekit}},
        {255, {hub, local, homekit}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.bridge.upload(report, c.mask);
        EXPECT_EQ(f.journal.events, c.events) << c.mask;
    }
    // No registries are handed over here, so the bridge creates its own and their messages leave
    // through the same sender.
    KorvexBridge::Parts bare;  // the registries made by the dispatcher add their peer's _to
    std::vector<std::string> sent;
    bare.send = [&](const std::string& t) {
        sent.push_back(t);
        return 0;
    };
    bare.gateway = [] { return static_cast<velk::Device_Gateway*>(nullptr); };
    KorvexBridge alone(bare);
    alone.upload(report, 255);
    json to16 = report, to8 = report;
    to16["_to"] = 16;
    to8["_to"] = 8;
    // The copy for the cloud has no _to, the automation's goes to 16 and HomeKit's to 8, in the
    // same order as above.
    EXPECT_EQ(sent, (std::vector<std::string>{report.dump(), to16.dump(), to8.dump()}));
}

// The argument has no effect on the count: 0 gives 1 and 99 gives 2. After 50000 the counter goes
// on at 20002, so the lower ids aren't handed out a second time.
TEST(Dispatcher, ReportIdsWrapFrom50000To20002)
{
    Fixture f;
    EXPECT_EQ(f.bridge.report_instance(0), 1u);
    EXPECT_EQ(f.bridge.report_instance(99), 2u);
    // The loop ends at the first id of 50000 or more, and the check after it makes sure that the
    // counter hit 50000 exactly.
    unsigned id = 2;
    while (id < 50000) id = f.bridge.report_instance();
    EXPECT_EQ(id, 50000u);
    EXPECT_EQ(f.bridge.report_instance(), 20002u);
    EXPECT_EQ(f.bridge.report_instance(), 20003u);
}

TEST(ErrorTexts, KnownCodesAndTheEmptyText)
{
    // The last three rows are codes without a text. They lie next to known ones, so a lookup by
    // range instead of by exact code would fail here.
    const std::pair<int, const char*> table[] = {
        {0, "ok"},
        {1, "underway"},
        {-4001, "prop not readable"},
        {-4002, "prop not writable"},
        {-4003, "prop or action not exist"},
        {-4004, "inner error"},
        {-4005, "prop value error"},
        {-4006, "action in error"},
        {-4007, "did error"},
        {-5005, "params error"},
        {-5015, "device not found"},
        {-5018, "too busy"},
        {-5020, "device power off"},
        {-5032, "fail"},
        {-1, ""},
        {2, ""},
        {-4000, ""},
    };
    for (const auto& row : table) EXPECT_EQ(velk::GetErrcodeString(row.first), row.second) << row.first;
}

namespace {
// Records callbacks as "who:text", so one list shows both which session was called and what it
// received.
struct Calls {
    std::vector<std::string> log;
    void record(const char* who, const char* text) { log.push_back(std::string(who) + ":" + text); }
};
// The callback keeps a reference to calls, which has to live as long as the callback may still
// run. The user pointer given to add() must be a C string, because it is used as the label.
velk::SessionCallback recorder(Calls& calls)
{
    return [&calls](void* user, const char* text) { calls.record(static_cast<const char*>(user), text); };
}
}  // namespace

// The limit is passed when a session is more than 20 seconds old: added at 100 and answered at 120
// it still gets its reply, while added at 120 and checked at 141 it times out.
TEST(PendingReplies, ExpireAfterTwentySecondsOnlyWhileAReplyIsMatched)
{
    FakeClock clock;
    Fixture f;
    Calls calls;
    clock.seconds = 100;
    f.sessions.add(5, recorder(calls), const_cast<char*>("a"));
    clock.seconds = 120;
    EXPECT_EQ(f.bridge.handle_cloud_response(5, "{\"id\":5}"), 0);  // still within 20 s
    EXPECT_EQ(calls.log, std::vector<std::string>{"a:{\"id\":5}"});
    EXPECT_EQ(f.sessions.size(), 0u);

    f.sessions.add(6, recorder(calls), const_cast<char*>("b"));
    clock.seconds = 1000;  // long expired, but nothing is walked without a reply
    EXPECT_EQ(f.sessions.size(), 1u);
    // The clock is set back from 1000, so that the age is just one second over the limit.
    clock.seconds = 141;
    calls.log.clear();
    // The reply belongs to nobody, hence the 1, but looking for its session walks the list and
    // expires "b" on the way.
    EXPECT_EQ(f.bridge.handle_cloud_response(99, "{\"id\":99}"), 1);  // 21 s old: expires
    EXPECT_EQ(calls.log, std::vector<std::string>{"b:{\"result\":\"timeout\",\"code\":-1}"});
    EXPECT_EQ(f.bridge.handle_cloud_response(6, "{\"id\":6}"), 1);  // gone: one callback only
    EXPECT_EQ(calls.log.size(), 1u);
}

// The list is walked in the order of adding and the walk stops at the match. At 140 the first
// session is 40 seconds old and expires, the second is 10 and gets the reply, and the third is 30
// but lies behind the match, so it stays.
TEST(PendingReplies, CallbackOrderWithExpiredSessionsAroundTheMatch)
{
    FakeClock clock;
    Fixture f;
    Calls calls;
    clock.seconds = 100;
    f.sessions.add(1, recorder(calls), const_cast<char*>("first"));
    clock.seconds = 130;
    f.sessions.add(5, recorder(calls), const_cast<char*>("second"));
    clock.seconds = 110;  // the third is added "earlier" so that it too is expired at 131+
    f.sessions.add(3, recorder(calls), const_cast<char*>("third"));
    clock.seconds = 140;
    EXPECT_EQ(f.bridge.handle_cloud_response(5, "R"), 0);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"first:{\"result\":\"timeout\",\"code\":-1}", "second:R"}));
    EXPECT_EQ(f.sessions.size(), 1u);  // the third, walked past by nobody
}

// A session is taken off the list after its callback has returned, so an exception leaves it in
// place and reaches the caller of handle_cloud_response.
TEST(PendingReplies, AThrowingCallbackKeepsItsSessionAndCallbacksMayAddSessions)
{
    FakeClock clock;
    Fixture f;
    int calls = 0;
    f.sessions.add(8, [&](void*, const char*) {
        ++calls;
        throw std::runtime_error("callback failed");
    }, nullptr);
    EXPECT_THROW(f.bridge.handle_cloud_response(8, "x"), std::runtime_error);
    EXPECT_EQ(f.sessions.size(), 1u);
    // This callback adds a session while the list is being walked, so the walk has to cope with a
    // list that grows under it.
    f.sessions.add(9, [&](void*, const char*) { f.sessions.add(10, nullptr, nullptr); }, nullptr);
    // add() returns the session as the handle that del() takes. 11 is removed at once, which
    // leaves 8 and 9.
    f.sessions.del(f.sessions.add(11, nullptr, nullptr));
    EXPECT_EQ(f.sessions.size(), 2u);
    EXPECT_EQ(f.bridge.handle_cloud_response(9, "y"), 0);
    EXPECT_EQ(f.sessions.size(), 2u);  // 8 stays, 9 went, 10 came
    // Looking for 9 passed session 8 without calling it a second time.
    EXPECT_EQ(calls, 1);
    // del() returns -1 for null or an empty list, but 0 for a session it didn't find in a filled
    // list, so 0 doesn't prove that something was removed.
    EXPECT_EQ(f.sessions.del(nullptr), -1);
    velk::SessionList empty;
    velk::Session stranger{};
    EXPECT_EQ(empty.del(&stranger), -1);
    EXPECT_EQ(f.sessions.del(&stranger), 0);  // not in the list: nothing happens
}
