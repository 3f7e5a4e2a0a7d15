// Single-unit air conditioners, two-channel relays and colour lights: the writes their cloud calls
// send with the codes they answer, the echoed state, the cached settings read, the power-cost
// history fed by energy readings, and the relative brightness steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/z12_devices/acc_ctrl_dualchn.h"
#include "device/z12_devices/acc_ctrl_hvac.h"
#include "device/z12_devices/acc_ctrl_rgb.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// Each test builds one device from a translation table stored as text in the test manager, then
// drives it the way the gateway does: cloud calls enter through onCloudRpc, device readings
// through onReport or onHeartbeat. The table turns a named property into a resource and a value,
// and the outcome is read back from the recorded writes, properties and answers. A code of -1
// means the answer follows later.
class ControlTest : public test::AccessoryTest {
 protected:
  // The base set-up runs first, since the lines after it write through manager_.
  void SetUp() override {
    AccessoryTest::SetUp();
    // A korvex2velk row pairs a property with its resource and value rules. The rule 'on' to 1
    // makes set_power "on" end as 14.1.85 = 1, while "*" passes the value through, so 65536 stays
    // 65536.
    manager_->texts["ctrl_hvac"] = R"({"type":"ctrl_hvac","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"14.9.85":[["*","p;com_cfg;*.s"]]},
        "velk2korvex_prop":{"14.9.85":[["*","p;com_cfg;*.s"]]},
        "korvex2velk":{"ac_state":["14.2.85",[["*","*"]]],"power_status":["14.1.85",[["'on'","1"],["'off'","0"]]],
                       "com_cfg":["14.9.85",[["*","*"]]]}}})";
    manager_->texts["ctrl_dualchn"] = R"({"type":"ctrl_dualchn","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"0.13.85":[["*","p;power_cost;*.i"]]},
        "velk2korvex_prop":{"0.13.85":[["*","p;power_cost;*.i"]]},
        "korvex2velk":{"channel_0":["4.1.85",[["'on'","1"],["'off'","0"]]],
                       "channel_1":["4.2.85",[["'on'","1"],["'off'","0"]]]}}})";
    // The power row knows just 'on' and 'off', so a "toggle" has to be resolved from the last
    // reported state before it is translated.
    manager_->texts["ctrl_rgb"] = R"({"type":"ctrl_rgb","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"14.1.85":[["*","p;light_level;*.i"]],
                                          "4.1.85":[["{1}","p;power_status;'on'"],["{0}","p;power_status;'off'"]]},
        "velk2korvex_prop":{"14.1.85":[["*","p;light_level;*.i"]],
                            "4.1.85":[["{1}","p;power_status;'on'"],["{0}","p;power_status;'off'"]]},
        "korvex2velk":{"light_level":["14.1.85",[["*","*"]]],"light_rgb":["14.5.85",[["*","*"]]],
                       "power_status":["4.1.85",[["'on'","1"],["'off'","0"]]]}}})";
  }

  struct Call {
    const char* method;
    // Braces build the JSON: {"neutral_1", "on"} is an array of two texts, but a nested {{"a",
    // "off"}} becomes an object with the key a.
    json params;
    int code;
    json write;  // null: nothing written
  };
  // Runs the calls in order on one device, so state left by one call is there for the next. The
  // write log keeps growing, hence the count taken before each call.
  void runCalls(Z12Device& d, const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      const size_t before = writes().size();
      json result = json::array();
      EXPECT_EQ(d.onCloudRpc(-1, 3, c.method, c.params, result), c.code) << c.method << c.params;
      if (c.write.is_null()) {
        EXPECT_EQ(writes().size(), before) << c.method << c.params;
      } else {
        // A missing write stops here, before back() could read an empty list. The assertion leaves
        // just this helper; the calling test goes on.
        ASSERT_EQ(writes().size(), before + 1) << c.method << c.params;
        EXPECT_EQ(writes().back(), c.write) << c.method << c.params;
      }
    }
  }
};

TEST_F(ControlTest, HvacCallsWriteAndEchoTheState) {
  auto d = make<Z12CtrlHvacDevice>("ctrl_hvac", "velk.b1", "velk.ctrl_hvac.v1");
  // The state is accepted as a number or as decimal text. Refused are a negative one and
  // 4294967296, which is 2^32 and one past the largest unsigned 32-bit value. Power must be a
  // text, so 1 fails.
  runCalls(*d, {
                   {"set_ac", {"65536"}, -1, {"14.2.85", 65536}},
                   {"set_ac", {65536}, -1, {"14.2.85", 65536}},
                   {"set_power", {"on"}, -1, {"14.1.85", 1}},
                   {"set_power", {1}, kFail, nullptr},
                   {"set_ac", {"-3"}, kFail, nullptr},
                   {"set_ac", {4294967296}, kFail, nullptr},
                   {"set_fan", {"on"}, kPropOrActionNotExist, nullptr},
               });
  // The state is echoed as its decimal text without waiting for the device.
  EXPECT_EQ(manager_->propsNamed("ac_status"), std::vector<json>({"65536", "65536"}));
}

TEST_F(ControlTest, AWriteThatCannotBeTranslatedIsAnsweredAtOnce) {
  auto d = make<Z12CtrlHvacDevice>("ctrl_hvac", "velk.b3", "velk.ctrl_hvac.v1");
  // The call promises a later answer (-1); with nothing sent, that answer must come now.
  runCalls(*d, {{"set_power", {"dim"}, -1, nullptr}});
  // The table has no rule for "dim", so no write exists whose confirmation could trigger the
  // answer.
  ASSERT_FALSE(manager_->sender->responses.empty());
  EXPECT_EQ(manager_->sender->responses.back()["code"], kPropValueError);
}

TEST_F(ControlTest, HvacSettingsComeFromTheCacheAndAreReadAgain) {
  auto d = make<Z12CtrlHvacDevice>("ctrl_hvac", "velk.b2", "velk.ctrl_hvac.v1");
  json result = json::array();
  // With nothing reported yet the call fails and does not send a read either.
  EXPECT_EQ(d->onCloudRpc(-1, 4, "get_com_cfg", json::array(), result), kInnerError);
  EXPECT_TRUE(sent().empty());
  d->onReport({{"14.9.85", Value("9600,8,n,1")}}, -40, "");
  EXPECT_EQ(d->onCloudRpc(-1, 5, "get_com_cfg", json::array(), result), 0);
  EXPECT_EQ(result, json::array({"9600,8,n,1"}));
  // The one command is the refresh sent along with the cached answer; the report itself sent
  // nothing.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent().back()["cmd"], "read");
}

TEST_F(ControlTest, DualChannelTogglesTheRenamedChannel) {
  auto d = make<Z12CtrlDualchnDevice>("ctrl_dualchn", "velk.d1", "velk.ctrl_dualchn.v1");
  // neutral_N ends at the resource of channel_N, and a name that already reads channel_1 is taken
  // as it stands. The state must be text: a number 1 is refused.
  runCalls(*d, {
                   {"toggle_ctrl_neutral", {"neutral_1", "on"}, -1, {"4.2.85", 1}},
                   {"toggle_ctrl_neutral", {"neutral_0", "off"}, -1, {"4.1.85", 0}},
                   {"toggle_ctrl_neutral", {"channel_1", "off"}, -1, {"4.2.85", 0}},
                   {"toggle_ctrl_neutral", {"neutral_1", 1}, kFail, nullptr},
                   {"toggle_plug", {"neutral_1", "on"}, kPropOrActionNotExist, nullptr},
               });
}

TEST_F(ControlTest, DualChannelEnergyReadingsUploadPowerCost) {
  auto d = make<Z12CtrlDualchnDevice>("ctrl_dualchn", "velk.d2", "velk.ctrl_dualchn.v1");
  // The history does not exist until a first energy reading arrives.
  EXPECT_EQ(d->powerCost(), nullptr);
  d->onHeartbeat({{"0.13.85", Value(int64_t(1000))}}, -40);  // heartbeats count too: the base
  ASSERT_NE(d->powerCost(), nullptr);
  EXPECT_EQ(d->powerCost()->samples().size(), 1u);
  // The readings come at 60, 120 and 180 seconds, each 200 above the one before. Just one upload
  // results from all three.
  for (int64_t reading : {1200, 1400, 1600}) {
    clock_.advanceMs(60 * 1000);
    d->onReport({{"0.13.85", Value(reading)}}, -40, "");
  }
  const auto stores = manager_->sender->cloud("_async.store");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]["sid"], "velk.d2");
  EXPECT_EQ(stores[0]["model"], "velk.ctrl_dualchn.v1");
  const json& costs = stores[0]["params"]["powerCost"];
  ASSERT_EQ(costs.size(), 3u);
  // The first entry is "time,cost": the time of the third report and 1600 - 1000 = 600, counted
  // from the heartbeat's reading.
  EXPECT_EQ(costs[0], std::to_string(test::AccessoryTest::kStartSeconds + 180) + ",600");
  // The reading is still stored and uploaded as a property by the base.
  EXPECT_EQ(test::LastOf(manager_->propsNamed("power_cost")), 1600);
}

TEST_F(ControlTest, RelativeBrightnessSteps) {
  using Step = Z12CtrlRgbDevice::Step;
  struct Case {
    int64_t level;
    int32_t x;
    Step step;
    int64_t expect;
  };
  // The step is level * |x| / 255, so 50 with 51 moves by 10. kAdjust takes its direction from the
  // sign of x. In the last row 2147483647 doubles to 4294967294, which reads as -2 in 32 bits.
  const Case cases[] = {
      {50, 51, Step::kIncrease, 60},  {50, 51, Step::kDecrease, 40},  {50, -51, Step::kAdjust, 40},
      {50, 51, Step::kAdjust, 60},    {80, 255, Step::kIncrease, 160},  // no upper bound
      {0, 255, Step::kIncrease, 0},   {50, -51, Step::kIncrease, 60},   // the sign of x is dropped
      {50, -51, Step::kDecrease, 40},                                   // by either step
      {100, 1, Step::kIncrease, 100},                                   // 100 / 255 rounds to 0
      {2147483647, 255, Step::kIncrease, -2},                           // kept in 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Z12CtrlRgbDevice::SteppedLevel(c.level, c.x, c.step), c.expect) << c.level << " " << c.x;
  }
}

TEST_F(ControlTest, ColourLightCallsWriteOneProperty) {
  // Absolute writes work without any report. The colour 16711680.7 loses its fraction, and an
  // unknown power text fails here at once, unlike on the air conditioner.
  auto d = make<Z12CtrlRgbDevice>("ctrl_rgb", "velk.c1", "velk.ctrl_rgb.v1");
  // Before the first level or power report, relative steps and toggles have nothing to work on.
  runCalls(*d, {
                   {"increase_bright", {51}, kFail, nullptr},
                   {"set_power", {"toggle"}, kFail, nullptr},
                   {"set_rgb", {16711680.7}, -1, {"14.5.85", 16711680}},
                   {"set_bright", {30}, -1, {"14.1.85", 30}},
                   {"set_power", {"on"}, -1, {"4.1.85", 1}},
                   {"set_power", {"dim"}, kFail, nullptr},
                   {"set_power", {"on", "dim"}, -1, {"4.1.85", 1}},  // a later unknown text keeps the result
                   {"set_rgb", {"red"}, kFail, nullptr},
                   {"set_bright", {4294967296}, kFail, nullptr},
                   {"set_color", {1}, kPropOrActionNotExist, nullptr},
               });
  // Both readings pass through the upload table: the level becomes 50 and the 1 becomes 'on',
  // which the toggle then turns into 0.
  d->onReport({{"14.1.85", Value(int64_t(50))}, {"4.1.85", Value(int64_t(1))}}, -40, "");
  // Each step starts from the reported 50, not from the level just written: after the write of 60,
  // a decrease still gives 50 - 10 = 40.
  runCalls(*d, {
                   {"increase_bright", {51}, -1, {"14.1.85", 60}},
                   {"decrease_bright", {51}, -1, {"14.1.85", 40}},
                   {"adjust_bright", {-51}, -1, {"14.1.85", 40}},
                   {"set_power", {"toggle"}, -1, {"4.1.85", 0}},
               });
  // An object's values are taken in turn; the last write's result is the answer.
  runCalls(*d, {{"set_power", {{"a", "off"}}, -1, {"4.1.85", 0}}});
}

}  // namespace
}  // namespace velk
