// Plugs, sockets, the cube and the wall switches: their cloud calls with the writes they send and
// the codes they answer, renamed channels both ways, plug-in detection, protection events, power
// cost and the cube's rotation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/z12_devices/acc_ctrl_plug.h"
#include "device/z12_devices/acc_ctrl_switch.h"
#include "device/z12_devices/acc_cube.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// Two models are put in the lists that change how a plug names its channels; a model in neither
// list, such as "velk.plug.v1", shows the ordinary behaviour.
class PlugTest : public test::AccessoryTest {
 protected:
  void SetUp() override {
    AccessoryTest::SetUp();
    writeModelLists({{"legacy_plug", {"velk.plug.old"}}, {"neutral_toggle_plug", {"velk.plug.mid"}}});
  }
  // Reports and heartbeats have separate helpers because devices treat them differently: several
  // events below are raised by a report and not by a heartbeat with the same value.
  void report(Z12Device& d, const std::string& res, const Value& v, const std::string& src = "") {
    d.onReport({{res, v}}, -50, src);
  }
  void heartbeat(Z12Device& d, const std::string& res, const Value& v) { d.onHeartbeat({{res, v}}, -50); }
};

TEST_F(PlugTest, ToggleRenamesNeutralOnlyForTheTwoPlugModelsAndAnswersWhenWritten) {
  struct Case {
    const char* model;
    const char* res;
  };
  // The same call, "neutral_0" on, ends at "4.1.85" for the two listed models and at "4.2.85" for
  // the ordinary one.
  const Case cases[] = {{"velk.plug.old", "4.1.85"}, {"velk.plug.mid", "4.1.85"}, {"velk.plug.v1", "4.2.85"}};
  int n = 0;
  for (const Case& c : cases) {
    // Each round has its own device id, so answerLast addresses the device made in that round.
    const std::string did = "velk.a" + std::to_string(n++);
    auto plug = make<Z12PlugDevice>("plug", did, c.model);
    json result;
    const size_t before = writes().size();
    EXPECT_EQ(plug->onCloudRpc(-1, 77, "toggle_plug", json::array({"neutral_0", "on"}), result), -1);
    // Has to stop the test on failure, because the next line takes the last write.
    ASSERT_EQ(writes().size(), before + 1) << c.model;
    EXPECT_EQ(writes().back(), json::array({c.res, 1})) << c.model;
    answerLast(did);
    ASSERT_FALSE(manager_->sender->responses.empty());
    // The call itself returned -1; the real answer carries the caller's "from" and "id" and comes
    // after the device's answer.
    EXPECT_EQ(manager_->sender->responses.back(), json({{"from", -1}, {"id", 77}, {"code", 0}}));
  }
}

// A read answered "device offline" gives the online resource the offline status, as a report
// of it would; a type that keeps that resource stores it.
TEST_F(PlugTest, AReadAnsweredOfflineStoresTheOfflineStatus) {
  // Describes a small device type in which "8.0.2102" maps to the property "online" and back. It
  // is set before the device is made, as the device is made with this type.
  manager_->texts["plain"] = R"({"type":"plain","mode":"alway_sleep","props":{},
    "prop_trans":{"velk2korvex_upload":{"8.0.2102":[["*","p;online;*.s"]]},
                  "velk2korvex_prop":{"8.0.2102":[["*","p;online;*.s"]]},
                  "korvex2velk":{"online":["8.0.2102",[["*","*"]]]}}})";
  auto device = make<Z12Device>("plain", "velk.c7", "velk.plain.v1");
  ASSERT_TRUE(device);
  json result = json::array();
  device->getProps(1, {"online"}, result, true);
  // Runs the work waiting on the loop, so that there is a sent read for answerLast to answer.
  manager_->loop->runPosted();
  ASSERT_FALSE(sent().empty());
  // The result has an error code and no value, so the stored status can come from nothing but the
  // code.
  answerLast("velk.c7", "read_rsp", json::array({{{"res_name", "8.0.2102"}, {"error_code", -5020}}}));
  Value online;
  ASSERT_TRUE(device->getProperty("online", online));
  // The property is one text and not an object, so the comparison includes the space after the
  // comma.
  EXPECT_EQ(online.asString(), R"({"status":"offline", "time":6000})");
}

TEST_F(PlugTest, CallErrorsAndReads) {
  auto plug = make<Z12PlugDevice>("plug", "velk.b1", "velk.plug.v1");
  auto socket = make<Z12Ctrl86PlugDevice>("ctrl_86plug", "velk.b2", "velk.ctrl_86plug");
  // The device pointer does not own anything; plug and socket above keep the devices alive while
  // the table is used.
  struct Case {
    Z12Device* device;
    const char* method;
    json params;
    int code;
    json result;
  };
  // For several names the code follows the last one and the result collects the known ones.
  // "channel_0" then "missing" gives kPropOrActionNotExist with "off" in the result, and the
  // reverse order gives 0 with the same result.
  const Case cases[] = {
      {plug.get(), "toggle_plug", json::array(), kFail, json()},
      {plug.get(), "toggle_plug", json::array({"channel_0", 1}), kFail, json()},  // value must be text
      {plug.get(), "get_prop_plug", json::array(), kFail, json()},
      {plug.get(), "get_prop_plug", json::array({"channel_0", "missing"}), kPropOrActionNotExist, json({"off"})},
      {plug.get(), "get_prop_plug", json::array({"missing", "channel_0"}), 0, json({"off"})},
      {plug.get(), "no_such_call", json::array(), kPropOrActionNotExist, json()},
      {socket.get(), "toggle_plug", json::array({"channel_0"}), kFail, json()},
      {socket.get(), "get_prop_plug", json::array(), kFail, json()},
      {socket.get(), "get_prop_plug", json::array({"channel_0"}), 0, json({"off"})},
  };
  for (const Case& c : cases) {
    // A fresh null per row, so an expected json() shows that the call left the result untouched.
    json result;
    EXPECT_EQ(c.device->onCloudRpc(-1, 5, c.method, c.params, result), c.code) << c.method << c.params;
    EXPECT_EQ(result, c.result) << c.method << c.params;
  }
}

// For a model in the legacy list the switch on "4.1.85" is uploaded as "neutral_0" and not as
// "channel_0", and reported load is turned into plug-in and plug-out events.
TEST_F(PlugTest, LegacyPlugUploadsItsSwitchAsNeutralAndDetectsLoad) {
  auto plug = make<Z12PlugDevice>("plug", "velk.c1", "velk.plug.old");
  report(*plug, "4.1.85", Value(int64_t(1)));
  EXPECT_EQ(manager_->propsNamed("neutral_0"), std::vector<json>({"on"}));
  EXPECT_TRUE(manager_->propsNamed("channel_0").empty());
  report(*plug, "4.1.85", Value(int64_t(1)));  // unchanged: no second upload
  EXPECT_EQ(manager_->propsNamed("neutral_0").size(), 1u);

  // Events come from changes between load and no load: 0.5 is a plug-in, 0.7 is still load and
  // raises nothing, and 1e-7 counts as no load and gives the plug-out.
  report(*plug, "0.12.85", Value(0.5));
  report(*plug, "0.12.85", Value(0.7));
  report(*plug, "0.12.85", Value(1e-7));
  heartbeat(*plug, "0.12.85", Value(3.0));  // heartbeats detect nothing
  EXPECT_EQ(manager_->eventsNamed("plug_detection"), std::vector<json>({{"plug_in"}, {"plug_out"}}));

  // An ordinary plug model keeps its names and detects nothing.
  auto other = make<Z12PlugDevice>("plug", "velk.c2", "velk.plug.v1");
  report(*other, "0.12.85", Value(5.0));
  report(*other, "4.1.85", Value(int64_t(1)));
  // Still the two events of the first plug; the count is over all devices of the manager.
  EXPECT_EQ(manager_->eventsNamed("plug_detection").size(), 2u);
  EXPECT_EQ(manager_->propsNamed("channel_0"), std::vector<json>({"on"}));
}

TEST_F(PlugTest, ProtectionEventsAndEnergy) {
  auto plug = make<Z12PlugDevice>("plug", "velk.d1", "velk.plug.v1");
  // Four reports give four uploads of "protect" but three events: two for "temp", one for "voload"
  // and none for "none".
  report(*plug, "8.0.2030", Value("temp"));
  report(*plug, "8.0.2030", Value("temp"));  // uploaded again although unchanged
  report(*plug, "8.0.2030", Value("voload"));
  report(*plug, "8.0.2030", Value("none"));
  // The plug wraps id and model in one more array than the socket does further down.
  EXPECT_EQ(manager_->eventsNamed("arming_plug_otprotect"),
            std::vector<json>(2, json::array({json::array({"velk.d1", "velk.plug.v1"})})));
  EXPECT_EQ(manager_->eventsNamed("arming_plug_olprotect").size(), 1u);
  EXPECT_EQ(manager_->propsNamed("protect").size(), 4u);

  auto socket = make<Z12Ctrl86PlugDevice>("ctrl_86plug", "velk.d2", "velk.ctrl_86plug");
  // Of the five types, 2 and 4 are the overload events and the remaining three count as
  // over-temperature.
  for (int type : {1, 2, 3, 4, 5}) report(*socket, "8.0.2014", Value(int64_t(type)));
  EXPECT_EQ(manager_->eventsNamed("arming_86plug_otprotect").size(), 3u);  // 1, 3 and any other
  EXPECT_EQ(manager_->eventsNamed("arming_86plug_olprotect"),
            std::vector<json>(2, json::array({"velk.d2", "velk.ctrl_86plug"})));
  // A report of a change made by the gateway or a scene carries the source under the same
  // resource: no alarm, and no other upload of it.
  const size_t uploads = manager_->eventsNamed("arming_86plug_otprotect").size();
  for (const char* src : {"5", "6", "12", "13"}) report(*socket, "8.0.2014", Value(int64_t(3)), src);
  report(*socket, "8.0.2014", Value(int64_t(3)), "0");  // a report without a source still alarms
  EXPECT_EQ(manager_->eventsNamed("arming_86plug_otprotect").size(), uploads + 1);
  report(*socket, "0.12.85", Value(12.0));
  EXPECT_EQ(manager_->eventsNamed("plug_detection"), std::vector<json>({{"plug_in"}}));
  report(*socket, "0.12.85", Value("not a number"));  // logged, the device keeps serving
  EXPECT_TRUE(log_.contains("Exception"));

  // There is no power cost object before the first energy report.
  EXPECT_EQ(plug->powerCost(), nullptr);
  // Four rising readings, 1000 to 2500, lie 2000 seconds apart, yet each device stores to the
  // cloud once. The plug reports first in each round, which fixes the order of the two stores.
  for (int i = 0; i < 4; ++i) {
    clock_.advanceMs(2000 * 1000);
    report(*plug, "0.13.85", Value(int64_t(1000 + i * 500)));
    report(*socket, "0.13.85", Value(int64_t(1000 + i * 500)));
  }
  ASSERT_NE(plug->powerCost(), nullptr);
  ASSERT_NE(socket->powerCost(), nullptr);
  auto stores = manager_->sender->cloud("_async.store");
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0]["sid"], "velk.d1");
  EXPECT_EQ(stores[1]["sid"], "velk.d2");
}

// A rotation needs an angle reported beforehand and uses it up when the event is raised. Without a
// reported time the event carries 500, as in {90, 500}; once 800 has been reported, the next one
// is {-45, 800}.
TEST_F(PlugTest, CubeRotation) {
  auto cube = make<Z12CubeDevice>("cube", "velk.e1", "velk.cube");
  report(*cube, "13.1.85", Value("rotate"));  // no angle yet: nothing
  report(*cube, "0.3.85", Value(int64_t(90)));
  report(*cube, "13.1.85", Value("rotate"));
  report(*cube, "0.3.85", Value(int64_t(-45)));
  report(*cube, "0.2.85", Value(int64_t(800)));
  heartbeat(*cube, "13.1.85", Value("rotate"));  // a heartbeat goes to the base
  report(*cube, "13.1.85", Value("rotate"));
  report(*cube, "13.1.85", Value("rotate"));  // the last rotation is spent: nothing
  EXPECT_EQ(manager_->eventsNamed("rotate"), std::vector<json>({{90, 500}, {-45, 800}}));
}

// Both kinds of wall switch send "neutral_1" to "4.2.85", with 0 for "off" and 1 for "on".
TEST_F(PlugTest, WallSwitchesMapChannelsAndRaiseChangeEvents) {
  auto ln = make<Z12CtrlLnxDevice>("ctrl_lnx", "velk.f1", "velk.ctrl_ln2");
  auto neutral = make<Z12CtrlNeutralxDevice>("ctrl_neutralx", "velk.f2", "velk.ctrl_neutral2");
  json result;
  EXPECT_EQ(ln->onCloudRpc(-1, 1, "toggle_ctrl_neutral", json::array({"neutral_1", "off"}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"4.2.85", 0}));
  EXPECT_EQ(neutral->onCloudRpc(-1, 2, "toggle_ctrl_neutral", json::array({"neutral_1", "on"}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"4.2.85", 1}));
  EXPECT_EQ(ln->onCloudRpc(-1, 3, "toggle_ctrl_neutral", json::array(), result), kFail);
  EXPECT_EQ(neutral->onCloudRpc(-1, 3, "toggle_ctrl_neutral", json::array(), result), kFail);
  // The call exists for the other switch kind, as used further down, but not for this one.
  EXPECT_EQ(ln->onCloudRpc(-1, 3, "get_prop_ctrl_neutral", json::array(), result), kPropOrActionNotExist);

  result = json::array();
  // "neutral_1" reads "on" although "off" was written to it above: no answer or report has
  // confirmed that write.
  EXPECT_EQ(ln->getProps(4, {"neutral_0", "neutral_1"}, result, false), 0);
  EXPECT_EQ(result, json({"off", "on"}));

  // The repeated report raises a second change event but no second upload, and the heartbeat
  // raises no event at all.
  neutral->onReport({{"4.1.85", Value(int64_t(1))}}, -50, "");
  neutral->onReport({{"4.1.85", Value(int64_t(1))}}, -50, "");
  neutral->onHeartbeat({{"4.1.85", Value(int64_t(1))}}, -50);
  EXPECT_EQ(manager_->eventsNamed("neutral_changed"), std::vector<json>(2, json({"neutral_0", "on"})));
  EXPECT_EQ(manager_->propsNamed("neutral_0"), std::vector<json>({"on"}));

  result = json::array();
  // The parameter is an array inside an array, the device id followed by the names, and the answer
  // is nested the same way.
  EXPECT_EQ(neutral->onCloudRpc(-1, 5, "get_prop_ctrl_neutral",
                                json::array({json::array({"velk.f2", "neutral_0", "neutral_1"})}), result),
            0);
  EXPECT_EQ(result, json::array({json::array({"on"})}));

  ln->onReport({{"0.13.85", Value(int64_t(10))}}, -50, "");
  EXPECT_NE(ln->powerCost(), nullptr);
  // Remembers the length of the log, so that the searches below cover just what the bad value
  // caused.
  const size_t seen = log_.text().size();
  ln->onReport({{"0.13.85", Value("x")}}, -50, "");  // logged; the value goes no further
  const std::string after = log_.text().substr(seen);
  EXPECT_NE(after.find("Exception"), std::string::npos) << after;
  EXPECT_EQ(after.find("tran resource value"), std::string::npos) << after;
}

}  // namespace
}  // namespace velk
