// The gateway device's write rules, alarm words, buttons and HomeKit disarm.
#include <gtest/gtest.h>

#include "bridge_world.h"
#include "log_capture.h"

using velk::Value;
using Words = std::vector<std::string>;
using Reports = std::vector<std::string>;

namespace {
// An absent property reads as 0 here. A test that has to tell absent from 0 must look at the
// result of readProperty instead, as the next test does for 3.23.
int read(BridgeWorld& w, int siid, int piid)
{
    Value v(0);
    w.gateway->getProperties(siid, piid, v);
    return v.asInt();
}
}  // namespace

TEST(Gateway, DefaultsOnAFreshStart)
{
    BridgeWorld w;
    EXPECT_EQ(read(w, 3, 10), 2147483647);
    EXPECT_EQ(read(w, 3, 11), 3);
    EXPECT_EQ(read(w, 6, 6), 1);
    EXPECT_EQ(read(w, 3, 1), 0);
    EXPECT_EQ(read(w, 7, 1), 0);
    Value v(0);
    EXPECT_FALSE(w.gateway->readProperty("3.23", v));  // no default: absent
    EXPECT_EQ(read(w, 3, 23), 0);
}

// A write can have two effects that are checked apart: words sent as local.status, and reports of
// the stored property. Either can happen without the other: "light off again" sends its word
// without a report, and "no such alarm" reports 5 without a word.
TEST(Gateway, WritesAndTheirWordsAndReports)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> setup;  // stored directly before the write
        int siid, piid, value;
        Words words;
        Reports reports;
    };
    // Alarm 1 takes duration and volume from the current state, so with 3.1=1 it reads 3.13 and
    // 3.14 and sends 30,2. Alarm 2 uses the pair of state 0, so with 3.1=2 it still reads 3.10 and
    // 3.11 and sends 60,1. The start word follows a stop_alarm in each case. For the light, a
    // value such as 7 switches on and is reported as 7.
    const Case cases[] = {
        {"alarm in state 2", {{"3.1", 2}}, 3, 22, 1,
         {"stop_alarm", "start_alarm,2147483647,3"}, {"3.22=1@0", "3.22=1@16", "3.22=1@8"}},
        {"alarm with state 0 parameters", {{"3.1", 2}, {"3.10", 60}, {"3.11", 1}}, 3, 22, 2,
         {"stop_alarm", "start_alarm,60,1"}, {"3.22=2@0", "3.22=2@16"}},
        {"alarm with the state's parameters", {{"3.1", 1}, {"3.13", 30}, {"3.14", 2}}, 3, 22, 1,
         {"stop_alarm", "start_alarm,30,2"}, {"3.22=1@0", "3.22=1@16", "3.22=1@8"}},
        {"no such alarm", {}, 3, 22, 5, {}, {"3.22=5@0", "3.22=5@16", "3.22=5@8"}},
        {"alarm off", {{"3.22", 1}}, 3, 22, 0, {"stop_alarm"}, {"3.22=0@0", "3.22=0@16", "3.22=0@8"}},
        {"light off", {}, 6, 6, 0, {"shutdown_led"}, {"6.6=0@0", "6.6=0@16", "6.6=0@8"}},
        {"light off again", {{"6.6", 0}}, 6, 6, 0, {"shutdown_led"}, {}},
        {"light on", {{"6.6", 0}}, 6, 6, 7, {"reopen_led"}, {"6.6=7@0", "6.6=7@16", "6.6=7@8"}},
        {"identity", {}, 6, 5, 16, {"temp_state", "homekit_identity"}, {}},
        {"indicator command", {}, 6, 5, 3, {"temp_state", "temp_state"}, {}},
        {"3.2 in another state", {{"3.1", 1}}, 3, 2, 2, {}, {}},
        {"plain property", {}, 7, 1, 1, {}, {"7.1=1@0", "7.1=1@16", "7.1=1@8"}},
    };
    for (const Case& c : cases) {
        BridgeWorld w;
        // initProperty stores without sending, so the lists compared below hold just what the
        // write itself caused.
        for (const auto& s : c.setup) w.gateway->initProperty(s.first, Value(s.second));
        w.gateway->setProperties(c.siid, c.piid, Value(c.value));
        EXPECT_EQ(w.status_words(), c.words) << c.name;
        EXPECT_EQ(w.reports(), c.reports) << c.name;
        Value v;
        // 6.5 is a command rather than a state, so it must stay absent even in the two rows that
        // write it.
        EXPECT_FALSE(w.gateway->readProperty("6.5", v)) << c.name;  // never stored
    }
}

// The stop and start words belong to one call and share its id.
TEST(Gateway, OneAlarmCallSendsItsWordsWithOneId)
{
    BridgeWorld w;
    EXPECT_EQ(w.gateway->alarm(1), 0);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0]["id"], w.sent[1]["id"]);
    EXPECT_EQ(w.sent[0], (nlohmann::json{{"_to", 1}, {"id", w.sent[0]["id"]}, {"method", "local.status"}, {"params", "stop_alarm"}}));
    w.sent.clear();
    // An unknown alarm is refused before the first word, so a running alarm isn't stopped by it.
    // The write of 3.22 in the table above still stores and reports such a value.
    EXPECT_EQ(w.gateway->alarm(3), -1);
    EXPECT_EQ(w.gateway->alarm(-1), -1);
    EXPECT_TRUE(w.sent.empty());
}

// Button 1 is the click and 2 the double click. A click stops a running alarm, and a double click
// does the same and then disarms if the state isn't 0.
TEST(Gateway, ButtonsStopTheAlarmAndDoubleClickDisarms)
{
    {
        BridgeWorld w;  // alarm state 0: a click does nothing
        w.gateway->processButton(1);
        EXPECT_TRUE(w.sent.empty());
        w.gateway->processButton(2);  // in state 0 only the click part
        EXPECT_TRUE(w.sent.empty());
    }
    {
        BridgeWorld w;
        w.gateway->initProperty("3.22", Value(1));
        w.gateway->processButton(1);
        EXPECT_EQ(w.reports(), (Reports{"3.22=0@0", "3.22=0@16", "3.22=0@8"}));
        EXPECT_EQ(w.status_words(), Words{"stop_alarm"});
    }
    {
        BridgeWorld w;
        w.gateway->initProperty("3.1", Value(2));
        w.gateway->initProperty("3.22", Value(1));
        w.gateway->processButton(2);
        // After the stop, the pair temp_state and alarm_long_one comes twice, the signal for
        // disarming.
        EXPECT_EQ(w.status_words(), (Words{"stop_alarm", "temp_state", "alarm_long_one", "temp_state", "alarm_long_one"}));
        EXPECT_EQ(read(w, 3, 1), 0);
        // Disarming by button leaves 2 in 3.2 as well as 0 in 3.1.
        EXPECT_EQ(read(w, 3, 2), 2);
        w.gateway->processButton(7);  // no such gesture
    }
}

// Both properties are reported to all three receivers, 3.21 before 3.1, whether or not a value
// changes.
TEST(Gateway, HomekitDisarm)
{
    {
        BridgeWorld w;
        w.gateway->initProperty("3.1", Value(2));
        w.gateway->initProperty("3.21", Value(2));
        w.gateway->handleHomekitSetAlarm();
        EXPECT_EQ(w.reports(), (Reports{"3.21=0@0", "3.21=0@16", "3.21=0@8", "3.1=0@0", "3.1=0@16", "3.1=0@8"}));
        EXPECT_TRUE(w.status_words().empty());  // no beeps, no delay
    }
    {
        BridgeWorld w;
        w.gateway->initProperty("3.21", Value(2));
        w.gateway->handleHomekitSetAlarm();  // already disarmed: reported, nothing stored
        EXPECT_EQ(w.reports(), (Reports{"3.21=0@0", "3.21=0@16", "3.21=0@8", "3.1=0@0", "3.1=0@16", "3.1=0@8"}));
        Value v;
        w.gateway->readProperty("3.21", v);
        // The reports say 0, but the stored 3.21 keeps its 2, because with 3.1 already at 0
        // nothing is written.
        EXPECT_EQ(v.asString(), "2");
    }
}

// Both values go out without any change, one copy each and to peer 8 alone, so the cloud and the
// automation see nothing of it.
TEST(Gateway, ArmingStateToHomekitOnly)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(3));
    w.gateway->onReportAlarmStateToHomekit();
    EXPECT_EQ(w.reports(), (Reports{"3.1=3@8", "3.21=0@8"}));
}

// setProperties lets the exception of the number conversion through, so a caller that passes on
// foreign text has to catch it.
TEST(Gateway, ATextThatIsNoNumberThrowsStoi)
{
    BridgeWorld w;
    EXPECT_THROW(w.gateway->setProperties(3, 9, Value(std::string("abc"))), std::invalid_argument);
}
