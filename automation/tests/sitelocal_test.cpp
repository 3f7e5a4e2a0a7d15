// Site-local reports inside one process: the BLE decoding table, the value-to-text rules, the
// 60 s thinning on a driven monotonic clock, and the owners' methods called directly.
#include <ev.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "device/sitelocal/ble_parser.h"
#include "device/sitelocal/discovery.h"
#include "test_parts.h"

using device::EventId;
using device::PropertyId;
using namespace device::sitelocal;

namespace {

// Seconds on the monotonic clock the tests drive. It is carried from one test to the next and
// never put back, so tests only move it forward.
long mono_now = 1000;

// A device with a site-local port, and the properties and events a test watches; every update
// and occurrence is recorded as "P<id>=<text>" or "E<id>:<argument>".
class Watched {
public:
    // The manager is shared by the whole test program, so each test picks a did of its own.
    // Site-local handling is started before the device is created, and the port is then looked up
    // by the same did.
    explicit Watched(const std::string &did)
    {
        auto &manager = test_parts::devices();
        manager.startSiteLocal();
        dev = manager.create(did);
        port = manager.siteLocal()->port(did);
    }
    void property(const std::string &label, PropertyId id)
    {
        auto p = dev->createProperty(id);
        // The callback keeps a raw this, so a Watched has to stay where it was built: a copy's
        // updates would still land in the original's seen.
        p->connect([this, label](const std::string &n, const std::string &) { seen.push_back("P" + label + "=" + n); });
        props.push_back(p);
    }
    void event(const std::string &label, EventId id)
    {
        auto e = dev->createEvent(id);
        // The arguments come in a std::map, so they are written in ascending id order whatever
        // order they were reported in: ids 0 and 1 give "Emotion:0=1:1=a".
        e->connect([this, label](std::map<uint16_t, std::string> &args) {
            std::string text = "E" + label;
            for (auto &a : args) text += ":" + std::to_string(a.first) + "=" + a.second;
            seen.push_back(text);
        });
        // Shared ownership keeps the event alive as long as the Watched, whatever the device
        // itself holds on to.
        events.push_back(e);
    }
    std::shared_ptr<device::Device> dev;
    std::shared_ptr<SiteLocalPort> port;
    std::vector<std::shared_ptr<device::Property>> props;
    std::vector<std::shared_ptr<device::Event>> events;
    std::vector<std::string> seen;
};

class SiteLocal : public ::testing::Test {
protected:
    // The source reads mono_now at each call, so a test moves time just by assigning to it.
    void SetUp() override { engine_clock::set_monotonic_source([] { return mono_now; }); }
    // Runs even when an ASSERT ends the test early, so the driven source never stays behind for
    // another test.
    void TearDown() override { engine_clock::set_monotonic_source(nullptr); }
};

TEST_F(SiteLocal, BleObjectsDecodeToPropertiesAndEvents)
{
    Watched w("ble-table");
    // The labels are decimal, so 0x1017 and 0x101B show up below as P4119 and P4123.
    for (uint16_t id : {0x1004, 0x1007, 0x1008, 0x1009, 0x1012, 0x1017, 0x101B, 0x2002})
        w.property(std::to_string(id), PropertyId::ble(id));
    w.property("temperature", PropertyId::named("temperature"));
    w.property("humidity", PropertyId::named("humidity"));
    w.property("formaldehyde", PropertyId::named("formaldehyde"));
    for (const char *name : {"lock", "exception", "key", "door_close"}) w.event(name, EventId::named(name));
    for (uint16_t id : {0x0003, 0x0005, 0x000F, 0x0010, 0x1001, 0x0007})
        w.event(std::to_string(id), EventId::ble(id));

    // Numbers are read low byte first: "E500" is 0x00E5 = 229, in tenths 22.9, and "8601" is
    // 0x0186 = 390, so 39.0. The same "2300" (35) counts hundredths under 0x1010 and thousandths
    // under 0x101D.
    struct Case {
        uint16_t eid;
        const char *edata;
        // 1 when the object was taken, 0 when the length of edata does not fit the id; a row with
        // 0 must also leave no effect.
        int result;
        // Exact texts in the order they arrive. One object may cause several: 0x000F "01" raises
        // its event, then sets two properties to 0. For 0x000B the first byte is split: 21 gives
        // 01 and 02, the next four bytes follow and the last is dropped.
        std::vector<std::string> effects;
    } cases[] = {
        {0x1004, "E500", 1, {"P4100=22.900000"}},
        {0x1004, "E5", 0, {}},
        {0x100D, "E5008601", 1, {"Ptemperature=22.900000", "Phumidity=39.000000"}},
        {0x1010, "2300", 1, {"Pformaldehyde=0.350000"}},
        {0x1010, "230000", 0, {}},
        {0x101D, "2300", 1, {"Pformaldehyde=0.035000"}},
        {0x1007, "102700", 1, {"P4103=10000"}},
        {0x1008, "64", 1, {"P4104=100"}},
        {0x1009, "3412", 1, {"P4105=4660"}},
        {0x1012, "ab", 1, {"P4114=ab"}},
        {0x1012, "abcd", 0, {}},
        {0x2002, "0100", 1, {"P8194=1"}},
        {0x2002, "FFFFFFFF", 1, {"P8194=-1"}},
        {0x2002, "0102030405", 1, {"P8194=67305985"}},  // 9 to 16 characters: the first four bytes
        {0x2002, "0102030405060708090A", 1, {"P8194=0102030405060708090A"}},
        {0x0005, "01aa", 1, {"Elock:0=01AA"}},
        {0x0005, "09", 1, {"E5:0=9"}},  // no lock code 9: the object's own event
        {0x000B, "211234567890", 1, {"Elock:0=010212345678", "Ekey:0=010212345678"}},
        {0x000B, "2F1234567890", 1, {"Eexception:0=FF0212345678"}},
        {0x000F, "01", 1, {"E15:0=1", "P4119=0", "P4123=0"}},
        {0x1001, "0102030405", 1, {"E4097:0=010203"}},
        {0x0007, "01", 1, {"Edoor_close:0=01"}},
        {0x0007, "09", 1, {"E7:0=9"}},
        {0x0010, "41", 1, {"E16:0=65"}},
        {0x0003, "a", 0, {}},
        {0x0003, "7f00", 1, {"E3:0=7f"}},
    };
    for (auto &c : cases) {
        // The step also keeps the zero rows meaningful: without it the second 0x1004 row could
        // return 0 for coming too soon rather than for its length.
        mono_now += 100;  // never thinned here
        w.seen.clear();
        EXPECT_EQ(BleParser::parse(*w.port, c.eid, c.edata), c.result) << c.eid << " " << c.edata;
        EXPECT_EQ(w.seen, c.effects) << c.eid << " " << c.edata;
    }
}

TEST_F(SiteLocal, MeasurementsAreThinnedPerIdAndPortForSixtySeconds)
{
    // Two ports show that the 60 s are kept per port, two ids on the first that they are kept per
    // id.
    Watched a("thin-a"), b("thin-b");
    a.property("9", PropertyId::ble(0x1009));
    a.property("4", PropertyId::ble(0x1004));
    b.property("9", PropertyId::ble(0x1009));
    mono_now = 5000;
    EXPECT_EQ(BleParser::parse(*a.port, 0x1004, "E5"), 0);   // too short, still the accepted report
    EXPECT_EQ(BleParser::parse(*a.port, 0x1004, "E500"), 0); // within 60 s: discarded
    EXPECT_EQ(BleParser::parse(*a.port, 0x1009, "0100"), 1);
    EXPECT_EQ(BleParser::parse(*b.port, 0x1009, "0200"), 1);  // another port is counted apart
    mono_now += 30;
    // Discarded at 5030, and it does not restart the wait: the next one at 5061 is taken, 61 s
    // after the accepted report but only 31 s after this one.
    EXPECT_EQ(BleParser::parse(*a.port, 0x1009, "0300"), 0);
    EXPECT_EQ(BleParser::parse(*a.port, 0x2002, "0300"), 1);  // not a thinned id
    mono_now += 30;
    EXPECT_EQ(BleParser::parse(*b.port, 0x1009, "0500"), 1);  // exactly 60 s after its last
    mono_now += 1;
    EXPECT_EQ(BleParser::parse(*a.port, 0x1009, "0400"), 1);  // 61 s after the first
    EXPECT_EQ(BleParser::parse(*a.port, 0x1004, "E500"), 1);
    // The 0x2002 report returned 1 but leaves no entry, as this port watches no such property: the
    // result tells that the object was decoded, not that someone listened.
    EXPECT_EQ(a.seen, (std::vector<std::string>{"P9=1", "P9=4", "P4=22.900000"}));
    EXPECT_EQ(b.seen, (std::vector<std::string>{"P9=2", "P9=5"}));
}

TEST_F(SiteLocal, ValueTexts)
{
    struct Case {
        json value;
        // Property text keeps 64-bit integers, while both argument texts wrap to 32 bits:
        // 5000000000 - 4294967296 = 705032704. Named arguments take only integers and strings;
        // null, arrays and objects are refused by all three.
        const char *property, *spec_arg, *named_arg;  // nullptr: throws
    } cases[] = {
        {40, "40", "40", "40"},
        {5000000000LL, "5000000000", "705032704", "705032704"},
        {-7, "-7", "-7", "-7"},
        {23.5, "23.500000", "23.500000", nullptr},
        {2.5, "2.500000", "2.500000", nullptr},
        {true, "1", "1", nullptr},
        {false, "0", "0", nullptr},
        {"a", "a", "a", "a"},
        {nullptr, nullptr, nullptr, nullptr},
        {json::array({1}), nullptr, nullptr, nullptr},
        {json::object(), nullptr, nullptr, nullptr},
    };
    using Fn = std::string (*)(const json &);
    for (auto &c : cases) {
        // Each value goes through all three rules, so a change to one that leaks into another
        // shows up here.
        std::pair<Fn, const char *> rules[] = {
            {property_text, c.property}, {spec_argument_text, c.spec_arg}, {named_argument_text, c.named_arg}};
        for (auto &r : rules) {
            if (r.second) {
                EXPECT_EQ(r.first(c.value), r.second) << c.value;
            } else {
                try {
                    r.first(c.value);
                    // Reached only if the rule returned a text; without it a missing exception
                    // would pass unnoticed.
                    ADD_FAILURE() << c.value;
                } catch (const std::logic_error &e) {
                    // The message carries the value as JSON, so 23.5 as a named argument ends in
                    // "type: 23.5".
                    EXPECT_EQ(std::string(e.what()), "Unsupported value type: " + c.value.dump());
                }
            }
        }
    }
}

TEST_F(SiteLocal, ReportsReachPropertiesAndEventsAndMalformedOnesChangeNothing)
{
    Watched w("rep-1");
    Discovery &d = *test_parts::devices().siteLocal();
    w.property("hum", PropertyId::named("humidity"));
    w.property("temp", PropertyId::named("temperature"));
    w.property("s2p1", PropertyId::spec(2, 1));
    w.event("motion", EventId::named("motion"));
    w.event("s2e1", EventId::spec(2, 1));
    // The object is walked in key order, not in the order written here, which is why humidity is
    // expected before temperature.
    EXPECT_EQ(d.feedMessage(4, "rep-1", "props", {{"temperature", 23.5}, {"humidity", 40}}, "m"), json::array({"OK"}));
    EXPECT_EQ(d.feedMessage(4, "rep-1", "event.motion", json::array({1, "a"}), "m"), json::array({"OK"}));
    // A fraction is no valid named argument, so the whole event is dropped and seen gains nothing.
    EXPECT_THROW(d.feedMessage(4, "rep-1", "event.motion", json::array({1.5}), "m"), std::logic_error);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"Phum=40", "Ptemp=23.500000", "Emotion:0=1:1=a"}));

    w.seen.clear();
    // An unknown did is passed over and the rest of the list is still applied, so the answer stays
    // OK.
    EXPECT_EQ(d.onPropertiesChanged({{{"did", "unknown"}, {"siid", 2}, {"piid", 1}, {"value", 1}},
                                     {{"did", "rep-1"}, {"siid", 2}, {"piid", 1}, {"value", 7}}}),
              json::array({"OK"}));
    // Params of the wrong shape get a text as answer; an element lacking a field throws instead.
    EXPECT_EQ(d.onPropertiesChanged(json::object()), "Unexpected params");
    EXPECT_THROW(d.onPropertiesChanged({{{"did", "rep-1"}, {"siid", 2}, {"piid", 1}, {"value", 8}},
                                        {{"siid", 2}, {"piid", 1}, {"value", 9}}}),
                 std::exception);  // one element without "did": nothing is applied
    // Arguments of a spec event also update the properties of the same siid and piid, before the
    // event itself is raised.
    EXPECT_EQ(d.onEventOccured({{"did", "rep-1"}, {"siid", 2}, {"eiid", 1},
                                {"arguments", {{{"piid", 1}, {"value", true}}, {{"piid", 1}, {"value", false}}}}}),
              json::array({"OK"}));
    EXPECT_EQ(d.onEventOccured({{"did", "nobody"}, {"siid", 2}, {"eiid", 1}}), "Unexpected device");
    EXPECT_THROW(d.onEventOccured({{"did", "rep-1"}, {"siid", 2}}), std::exception);
    EXPECT_EQ(d.onEventOccured({{"did", "rep-1"}, {"siid", 2}, {"eiid", 9}, {"arguments", {{{"piid", 1}, {"value", 5}}}}}),
              json::array({"OK"}));  // no such event: its arguments feed nothing either
    // 7 is from the property list, 1 and 0 from the two arguments of the event. Both arguments
    // have piid 1: the property takes each in turn, while the event keeps the first, hence "1=1".
    // The 8 from the refused list must not appear.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"Ps2p1=7", "Ps2p1=1", "Ps2p1=0", "Es2e1:1=1"}));

    w.seen.clear();
    json ble = {{"dev", {{"did", "rep-1"}}}, {"evt", {{"eid", 0x100D}, {"edata", "E5008601"}}}};
    EXPECT_EQ(d.onBleEvent(2, ble), json::array({"OK"}));
    // evt may be one object or a list, and an empty list is a valid report that does nothing.
    EXPECT_EQ(d.onBleEvent(2, {{"dev", {{"did", "rep-1"}}}, {"evt", json::array()}}), json::array({"OK"}));
    EXPECT_THROW(d.onBleEvent(2, {{"dev", json::object()}, {"evt", json::array()}}), std::exception);
    // The second element has no edata, so the message throws although its first element is
    // complete.
    EXPECT_THROW(d.onBleEvent(2, {{"dev", {{"did", "rep-1"}}}, {"evt", {{{"eid", 0x100D}, {"edata", "E5008601"}}, {{"eid", 1}}}}}),
                 std::exception);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"Ptemp=22.900000", "Phum=39.000000"}));

    // A closed port takes no report of any kind, whoever hands it one.
    w.seen.clear();
    w.port->close();
    w.port->feed("props", {{"humidity", 41}}, "m");
    w.port->feed("event.motion", json::array({1, "b"}), "m");
    w.port->feedBrekSpecPropertiesChanged({{"did", "rep-1"}, {"siid", 2}, {"piid", 1}, {"value", 3}});
    w.port->feedBrekSpecEventOccurred({{"did", "rep-1"}, {"siid", 2}, {"eiid", 1}, {"arguments", {{{"piid", 1}, {"value", 4}}}}});
    // Moves past the 60 s, so that silence after the BLE report can only come from the closed port
    // and not from thinning.
    mono_now += 100;
    w.port->feedBleMessage({{"eid", 0x100D}, {"edata", "E5008601"}});
    EXPECT_FALSE(w.port->feedProperty(PropertyId::named("humidity"), 42));
    EXPECT_FALSE(w.port->feedEvent(EventId::named("motion"), "c"));
    // The message is evaluated only on failure, when seen has an entry, so front() is never called
    // on an empty vector.
    EXPECT_TRUE(w.seen.empty()) << w.seen.front();
}

// Runs the loop for the given time.
void run_for(double seconds)
{
    ev_timer stop;
    // Timers count from the loop's cached time. If that is stale after work outside the loop, the
    // timer would fire too early.
    ev_now_update(EV_DEFAULT);
    ev_timer_init(&stop, [](struct ev_loop *loop, ev_timer *, int) { ev_break(loop, EVBREAK_ONE); }, seconds, 0.);
    ev_timer_start(EV_DEFAULT_ &stop);
    ev_run(EV_DEFAULT_ 0);
    // The timer lives on this stack frame, so it must be off the loop before returning, even if
    // something else ended the run. Stopping one that has already fired does nothing.
    ev_timer_stop(EV_DEFAULT_ &stop);
}

// Runs the loop until done() holds or the cap passes; a busy machine may run a short timer late,
// so a test waits for what it expects instead of a fixed slice of time.
template <typename Done>
bool run_until(Done done, double cap)
{
    ev_now_update(EV_DEFAULT);
    // The cap is measured in loop time, which moves on as run_for turns the loop in slices of 10
    // ms.
    const double end = ev_now(EV_DEFAULT) + cap;
    while (!done() && ev_now(EV_DEFAULT) < end) run_for(0.01);
    // Asked once more, so a condition met during the last slice still counts.
    return done();
}

TEST_F(SiteLocal, UnansweredRegistrationIsGivenUpAndTriedAgainAfterTheBackOff)
{
    // These settings are static and shared by all channels, so the old values are kept to be put
    // back at the end.
    double timeout = Channel::register_timeout, backoff = Channel::register_backoff;
    Channel::register_timeout = 0.05;
    Channel::register_backoff = 0.15;
    // Built after the short values are set, because registration starts along with the port: it is
    // already outstanding on the next check.
    Watched w("silent-owner");
    Channel &bt = w.port->bt_channel_;
    EXPECT_TRUE(bt.registrationOutstanding());
    // Well inside the default time-out and back-off (10 s, 60 s): the test's own values are used.
    EXPECT_TRUE(run_until([&] { return !bt.registrationOutstanding(); }, 5));  // given up
    // Giving up confirms nothing, so the expiry is still 0.
    EXPECT_EQ(bt.expiry(), 0);
    // With 0.05 s the second attempt could come and go between two polls; only the back-off has to
    // stay short.
    Channel::register_timeout = timeout;  // the next attempt stays outstanding
    EXPECT_TRUE(run_until([&] { return bt.registrationOutstanding(); }, 5));  // tried again
    Channel::register_timeout = timeout;
    Channel::register_backoff = backoff;
}

TEST_F(SiteLocal, TimeToLiveSetsTheExpiryWithinItsRange)
{
    Watched w("ttl-1");
    Discovery &d = *test_parts::devices().siteLocal();
    // The loop does not run again in this test, so its cached time stands still and the expiries
    // can be compared exactly.
    ev_now_update(EV_DEFAULT);
    const int32_t now = int32_t(ev_now(EV_DEFAULT));
    struct Case {
        json ttl;
        // A time to live gives now + 2 * ttl + 120 after its fraction is cut: 60 and 60.9 both
        // give 240, -100 gives -80. Zero, 0.5, a missing or non-numeric value and one too large
        // mean no limit; one far below the range ends at 0.
        int32_t expiry;  // relative to now, or an absolute mark below
    } cases[] = {
        {60, now + 240}, {60.9, now + 240}, {0, Channel::NO_LIMIT}, {0.5, Channel::NO_LIMIT},
        {nullptr, Channel::NO_LIMIT}, {"60", Channel::NO_LIMIT}, {1e300, Channel::NO_LIMIT},
        {4611686018427387904LL, Channel::NO_LIMIT}, {-1e300, 0}, {-100, now - 80},
    };
    for (auto &c : cases) {
        json params = {{"did", "ttl-1"}};
        // The null row leaves the key out altogether instead of sending a null.
        if (!c.ttl.is_null()) params["ttl"] = c.ttl;
        EXPECT_EQ(d.onAddDev(32, params), json::array({"OK"}));
        // Each add replaces the expiry before it, so a limited time can follow an unlimited one.
        EXPECT_EQ(w.port->bridge_channel_.expiry(), c.expiry) << c.ttl;
    }
}

}  // namespace

namespace {

// Puts the wall clock the given seconds ahead of the loop time the time to live was counted from.
void wall_clock_ahead(long seconds)
{
    ev_now_update(EV_DEFAULT);
    // Cut to whole seconds, as the expiry is, so the distance between the two is exact.
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(long(ev_now(EV_DEFAULT)) + seconds));
    // The time point is captured by value: the wall clock stands still until the source is changed
    // again.
    engine_clock::set_source([at] { return at; });
}

void wall_clock_at(int32_t seconds)
{
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    engine_clock::set_source([at] { return at; });
}

}  // namespace

TEST_F(SiteLocal, BluetoothChannelKeptWithoutLimitWhileTheCloudIsOfflineOthersExpire)
{
    auto &record = test_parts::record();
    Watched w("bt-offline");
    Discovery &d = *test_parts::devices().siteLocal();
    Channel &bt = w.port->bt_channel_;
    Channel &bridge = w.port->bridge_channel_;

    // Unconfirmed: the offline cloud makes nothing available.
    record.cloud_offline_ = 1;
    // Only a channel that has been confirmed by an add can profit from the offline cloud.
    EXPECT_FALSE(bt.isAvailable());
    EXPECT_EQ(bt.expiry(), 0);

    EXPECT_EQ(d.onAddDev(2, {{"did", "bt-offline"}, {"ttl", 60}}), json::array({"OK"}));
    // The bridge channel gets the same time to live in the same outage and serves as the contrast:
    // it keeps its limit.
    EXPECT_EQ(d.onAddDev(32, {{"did", "bt-offline"}, {"ttl", 60}}), json::array({"OK"}));
    EXPECT_TRUE(bt.isAvailable());
    EXPECT_EQ(bt.expiry(), Channel::NO_LIMIT);
    record.cloud_offline_ = 0;  // the no-limit expiry outlives the outage
    // One second past 2 * 60 + 120 = 240, so a channel with a limit has run out.
    wall_clock_ahead(241);
    EXPECT_TRUE(bt.isAvailable());
    EXPECT_FALSE(bridge.isAvailable());
    // The name lists the channels available now, so the expired bridge is missing from it.
    EXPECT_EQ(w.port->name(), "SiteLocal(bt)");

    // A new time to live with the cloud back counts again.
    engine_clock::set_source(nullptr);
    EXPECT_EQ(d.onAddDev(2, {{"did", "bt-offline"}, {"ttl", 60}}), json::array({"OK"}));
    EXPECT_NE(bt.expiry(), Channel::NO_LIMIT);
    wall_clock_ahead(241);
    EXPECT_FALSE(bt.isAvailable());
    EXPECT_EQ(w.port->name(), "SiteLocal(OFFLINE)");
    engine_clock::set_source(nullptr);
    // The record is shared by the whole test program, so the flag must not stay at 0 for the tests
    // that follow.
    record.cloud_offline_ = 1;
}

TEST_F(SiteLocal, ExpiredChannelAnswersAtOnceAndThePortSkipsIt)
{
    auto &record = test_parts::record();
    record.cloud_offline_ = 0;
    Watched w("exp-1");
    Discovery &d = *test_parts::devices().siteLocal();
    EXPECT_EQ(d.onAddDev(4, {{"did", "exp-1"}, {"ttl", 10}}), json::array({"OK"}));
    Channel &zigbee = w.port->zigbee_channel_;
    // The expiry is the loop's time at the add plus 2 * 10 + 120 s. The wall clock is set from it,
    // not from the time now, which may have passed the loop's by a second on a busy machine.
    const int32_t expiry = zigbee.expiry();
    // 2 * 10 + 120 is 140; 139 leaves a second for the loop time moving on since the add.
    EXPECT_GE(expiry, int32_t(ev_now(EV_DEFAULT)) + 139);
    wall_clock_at(expiry - 1);
    EXPECT_TRUE(zigbee.isAvailable());
    wall_clock_at(expiry);  // the expiry itself is past
    EXPECT_FALSE(zigbee.isAvailable());
    auto p = zigbee.call("get_properties", json::array());
    ASSERT_TRUE(p);
    // An expired channel does not reject: the promise is already accepted and holds
    // CHANNEL_EXPIRED, so callers must look at the value and not just the state.
    EXPECT_EQ(p->state(), PromiseState::Accepted);
    EXPECT_EQ(p->value(), CHANNEL_EXPIRED);
    auto p3 = zigbee.call3("get_properties", json::array(), "other");
    EXPECT_EQ(p3->value(), CHANNEL_EXPIRED);
    EXPECT_FALSE(zigbee.call2("get_properties", json::array()));
    EXPECT_FALSE(zigbee.trySendto("x", json::array()));
    // The port itself returns no promise when none of its channels is available, unlike call on
    // the expired channel.
    EXPECT_FALSE(w.port->call("get_properties", json::array()));
    engine_clock::set_source(nullptr);
    record.cloud_offline_ = 1;
}
