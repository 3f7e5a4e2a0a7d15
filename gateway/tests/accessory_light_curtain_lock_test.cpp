// Lights, curtains and locks: the writes their cloud calls send (steps, ranges, the packed form),
// the curtain's follow rules, HomeKit target notices, start-up read and cloud fallback, and the
// lock's volume calls, user-id read and log copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/z12_devices/acc_curtain.h"
#include "device/z12_devices/acc_light.h"
#include "device/z12_devices/acc_lock.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// Prepares the model lists that decide a light's colour-temperature range. "velk.light.both"
// stands in two lists on purpose, to test which one wins, and the curtain entry is there for
// CurtainTest, which derives from this class.
class LightTest : public test::AccessoryTest {
 protected:
  void SetUp() override {
    AccessoryTest::SetUp();
    writeModelLists({{"light_ct_outside", {"velk.light.out"}},
                     {"light_ct_own", {"velk.light.own", "velk.light.both"}},
                     {"light_ct_ceiling", {"velk.light.ceil", "velk.light.both"}},
                     {"curtain_firmware_read", {"velk.curtain.fw"}}});
  }
};

// Checks the step functions without a device. A brightness step adds points and stays within 1 to
// 100, while a colour-temperature step is a percentage of the width of the range.
TEST_F(LightTest, StepArithmetic) {
  const CtRange other{150, 500}, outside{250, 454};
  // 95 + 10 is 105, cut to 100.
  EXPECT_EQ(StepBrightness(95, 10), 100);
  EXPECT_EQ(StepBrightness(0, -50), 1);
  EXPECT_EQ(StepBrightness(0, 10), 11);  // a stored 0 counts as 1
  EXPECT_EQ(StepBrightness(50, 10), 60);
  // The stored level is brought into range before the step: 300 counts as 100, and 100 - 10 is 90.
  EXPECT_EQ(StepBrightness(300, -10), 90);
  // The range is 350 wide, so 10 percent is 35 and 300 becomes 335. In the outside range, 204
  // wide, 10 percent is 20.4, which truncates to 20 and gives 320.
  EXPECT_EQ(StepColourTemperature(300, 10, other), 335);
  EXPECT_EQ(StepColourTemperature(300, -100, other), 150);
  EXPECT_EQ(StepColourTemperature(300, 10, outside), 320);
  // 99 percent of 204 truncates to 201, and 501 is cut to the upper end, 454.
  EXPECT_EQ(StepColourTemperature(300, 99, outside), 454);
  // -3.5 truncates towards zero, to -3, so the result is 297 and not 296.
  EXPECT_EQ(StepColourTemperature(300, -1, other), 297);
  EXPECT_EQ(StepColourTemperature(300, 1, other), 303);  // 3.5 truncates
  // Even a step of 0 brings a stored value into the range: 0 becomes the lower end, 150.
  EXPECT_EQ(StepColourTemperature(0, 0, other), 150);
  // The packed number holds the brightness in its lowest 8 bits, the colour temperature in the 16
  // bits above them and the time from bit 24 up.
  auto p = UnpackLight(3LL * (1 << 24) + 370 * 256 + 80);
  EXPECT_EQ(p.brightness, 80u);
  EXPECT_EQ(p.ct, 370u);
  EXPECT_EQ(p.time, 3u);
}

TEST_F(LightTest, CallsWriteTheirProperties) {
  auto light = make<Z12LightDevice>("light", "velk.61", "velk.light.out");
  auto plain = make<Z12LightDevice>("light", "velk.62", "velk.light.x");
  // Each list's whole colour-temperature range, both ends.
  const struct {
    std::shared_ptr<Z12LightDevice> device;
    int64_t min, max;
  } ranges[] = {{plain, 150, 500},
                {light, 250, 454},
                {make<Z12LightDevice>("light", "velk.63", "velk.light.own"), 153, 370},
                {make<Z12LightDevice>("light", "velk.64", "velk.light.ceil"), 175, 370},
                // In two lists: the first list tried wins.
                {make<Z12LightDevice>("light", "velk.65", "velk.light.both"), 153, 370}};
  for (const auto& r : ranges) {
    EXPECT_EQ(r.device->ctRange().min, r.min) << r.device->getModel();
    EXPECT_EQ(r.device->ctRange().max, r.max) << r.device->getModel();
  }
  // These two stored values, 95 and 300, are the starting point of the step calls in the table.
  light->onReport({{"14.1.85", Value(int64_t(95))}, {"14.2.85", Value(int64_t(300))}}, -50, "");

  // One call with the code it returns at once and the writes it causes. A code of -1 goes with a
  // call that has sent its writes and is answered later; the lock test below shows such an answer
  // arriving after answerLast.
  struct Case {
    const char* method;
    json params;
    int code;
    json writes;  // [res, value] in order
  };
  // The steps start from the reported values and not from what an earlier row wrote: after
  // set_bright 40, adjust_bright 10 still gives 95 + 10, cut to 100, and decrease_bright -50 gives
  // 45. A direct set is not cut to the range: set_ct 600 and the packed 470 go out as they are,
  // though this model's range ends at 454. Packed calls write the colour temperature first and the
  // brightness second; the time part of set_rgb, here 3, causes no write.
  const Case cases[] = {
      {"set_power", json::array({"on"}), -1, json::array({json::array({"4.1.85", 1})})},
      {"set_power", json::array({"toggle"}), kFail, json::array()},  // not stored yet
      {"set_power", json::array({"blink"}), kFail, json::array()},
      {"set_power", json::array(), kFail, json::array()},
      {"set_bright", json::array({"40"}), -1, json::array({json::array({"14.1.85", 40})})},
      {"set_ct", json::array({600}), -1, json::array({json::array({"14.2.85", 600})})},
      {"adjust_bright", json::array({10}), -1, json::array({json::array({"14.1.85", 100})})},
      {"decrease_bright", json::array({-50}), -1, json::array({json::array({"14.1.85", 45})})},
      {"adjust_ct", json::array({10}), -1, json::array({json::array({"14.2.85", 320})})},
      {"increase_ct", json::array({99}), -1, json::array({json::array({"14.2.85", 454})})},
      {"set_bright_ct", json::array({470 * 256 + 50}), -1,
       json::array({json::array({"14.2.85", 470}), json::array({"14.1.85", 50})})},
      {"set_rgb", json::array({3LL * (1 << 24) + 370 * 256 + 80}), -1,
       json::array({json::array({"14.2.85", 370}), json::array({"14.1.85", 80})})},
      {"set_bright", json::array(), kFail, json::array()},
      {"adjust_ct", json::array({"x"}), kFail, json::array()},
      {"blink", json::array({1}), kPropOrActionNotExist, json::array()},
  };
  for (const Case& c : cases) {
    // Writes pile up over the whole test, so each row compares just those added after this count.
    // For a failing row that means none at all.
    const size_t before = writes().size();
    json result;
    EXPECT_EQ(light->onCloudRpc(-1, 3, c.method, c.params, result), c.code) << c.method << c.params;
    auto all = writes();
    EXPECT_EQ(json(std::vector<json>(all.begin() + static_cast<long>(before), all.end())), c.writes)
        << c.method << c.params;
  }
  // With a stored 0 the toggle now has something to invert, so the same call that failed in the
  // table writes 1.
  light->onReport({{"4.1.85", Value(int64_t(0))}}, -50, "");
  json result;
  EXPECT_EQ(light->onCloudRpc(-1, 3, "set_power", json::array({"toggle"}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"4.1.85", 1}));
  // A step on a light that has no stored level writes nothing.
  EXPECT_EQ(plain->onCloudRpc(-1, 3, "adjust_bright", json::array({5}), result), kFail);
}

// Derives from LightTest to get its model lists, then adds short ways to report a level and to
// look at what was stored or sent.
class CurtainTest : public LightTest {
 protected:
  std::shared_ptr<Z12CurtainDevice> curtain(const char* model = "velk.curtain") {
    auto c = make<Z12CurtainDevice>("curtain", "velk.71", model);
    // Drops what creating the device uploaded, so that the tests can compare whole upload lists.
    manager_->clearUploads();
    return c;
  }
  void level(Z12CurtainDevice& c, int64_t l, const std::string& src = "") {
    c.onReport({{"1.1.85", Value(l)}}, -50, src);
  }
  // Returns -999 for a property that is not stored, a number that none of the reported levels
  // uses.
  int64_t stored(Z12CurtainDevice& c, const char* name) {
    Value v;
    return c.getProperty(name, v) ? v.asInt() : -999;
  }
  std::vector<json> homekit() {
    std::vector<json> out;
    for (const auto& m : manager_->sender->cloudMsgs) {
      // Picks the cloud messages addressed to 8 in the order sent. A message without "_to" counts
      // as 0 and is skipped.
      if (m.value("_to", 0) == 8) out.push_back(m["params"]["target_level"]);
    }
    return out;
  }
};

// A reported level less than 10 away from the target is shown as the target, which hides small
// stopping errors; one further away replaces the target. The order of the reports matters, since
// each one may move the target that the next is measured against.
TEST_F(CurtainTest, LevelsFollowTheTargetRules) {
  auto c = curtain();
  c->updateProperty("target_level", Value(int64_t(50)), false);
  level(*c, 45);  // within 9: shown as the target
  EXPECT_EQ(manager_->propsNamed("curtain_level"), std::vector<json>{50});
  EXPECT_EQ(stored(*c, "curtain_level"), 50);
  for (int64_t edge : {41, 59}) level(*c, edge);  // 9 off either way is still within
  EXPECT_EQ(stored(*c, "target_level"), 50);
  level(*c, 60);  // 10 off: the reported level is the new target
  EXPECT_EQ(stored(*c, "target_level"), 60);
  level(*c, 38);  // farther: uploaded as reported and taken as the target
  EXPECT_EQ(test::LastOf(manager_->propsNamed("curtain_level")), 38);
  EXPECT_EQ(stored(*c, "target_level"), 38);

  c->updateProperty("target_level", Value(int64_t(50)), false);
  // After an obstacle stop the nearness rule is off: 45 is within 9 of 50 and still becomes both
  // the level and the target.
  c->updateProperty("run_state", Value("hinder_stop"), false);
  level(*c, 45);
  EXPECT_EQ(test::LastOf(manager_->propsNamed("curtain_level")), 45);
  EXPECT_EQ(stored(*c, "target_level"), 45);
  // 5 counts as "off" and 6 as "on". The expected list covers all reports so far, so the earlier
  // levels from 38 to 60 uploaded "on" just once between them.
  level(*c, 5);
  level(*c, 6);
  EXPECT_EQ(manager_->propsNamed("state"), std::vector<json>({"on", "off", "on"}));
  level(*c, 60, "10");  // stopped by an obstacle
  EXPECT_EQ(manager_->propsNamed("run_state"), std::vector<json>({"hinder_stop"}));

  manager_->clearUploads();
  // 255 is not taken as a level: it raises an event and uploads no property.
  level(*c, 255);
  EXPECT_EQ(manager_->eventsNamed("no_travel").size(), 1u);
  EXPECT_TRUE(manager_->props.empty());
}

// In follow mode each reported level becomes the target too, however near it is. A stop enters the
// mode, an "open" call leaves it, and a report with source "3" enters it again.
TEST_F(CurtainTest, StopEntersFollowModeUntilTheNextCall) {
  auto c = curtain();
  c->updateProperty("target_level", Value(int64_t(80)), false);
  json result;
  EXPECT_EQ(c->onCloudRpc(-1, 1, "toggle_device", json::array({"stop"}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"14.2.85", 2}));
  level(*c, 30);
  EXPECT_TRUE(c->isFollowing());
  EXPECT_EQ(manager_->propsNamed("curtain_level"), std::vector<json>{30});
  EXPECT_EQ(manager_->propsNamed("target_level"), std::vector<json>{30});
  // Outside follow mode 33 would be shown as 30, the target set by the report before, because it
  // is 3 away.
  level(*c, 33);  // still following: within 9 but taken as both
  EXPECT_EQ(test::LastOf(manager_->propsNamed("target_level")), 33);
  EXPECT_EQ(c->onCloudRpc(-1, 2, "toggle_device", json::array({"open"}), result), -1);
  EXPECT_FALSE(c->isFollowing());
  // The target is stored with the call itself, before the curtain reports a level.
  EXPECT_EQ(stored(*c, "target_level"), 100);
  // The list holds one entry, so neither the stop nor the levels taken over while following were
  // sent as HomeKit targets.
  EXPECT_EQ(homekit(), std::vector<json>{100});
  level(*c, 20, "3");  // the device's own move
  EXPECT_TRUE(c->isFollowing());
}

TEST_F(CurtainTest, CallsAndTheirTargets) {
  auto c = curtain();
  json result;
  // No level has been reported yet, and the step counts from 100: 100 - 30 is 70.
  EXPECT_EQ(c->onCloudRpc(-1, 1, "adjust_curtain_level", json::array({-30}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"1.1.85", 70}));
  c->updateProperty("target_level", Value(int64_t(80)), false);
  // 80 + 50 is 130, cut to 100.
  EXPECT_EQ(c->onCloudRpc(-1, 1, "adjust_curtain_level", json::array({50}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"1.1.85", 100}));
  EXPECT_EQ(c->onCloudRpc(-1, 1, "set_curtain_level", json::array({42}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"1.1.85", 42}));
  // When both names are given, the target decides: the last write is 20 on "1.2.85", and HomeKit
  // hears of 20 but not of 10.
  EXPECT_EQ(c->onCloudRpc(-1, 1, "ctrl_device_prop", json({{"curtain_level", 10}, {"target_level", 20}}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"1.2.85", 20}));
  // The two adjust calls above are missing from this list: they send no HomeKit target.
  EXPECT_EQ(homekit(), std::vector<json>({42, 20}));
  // Missing parameters give kFail, while an unknown method gives kPropOrActionNotExist.
  EXPECT_EQ(c->onCloudRpc(-1, 1, "set_curtain_level", json::array(), result), kFail);
  EXPECT_EQ(c->onCloudRpc(-1, 1, "ctrl_device_prop", json::object(), result), kFail);
  EXPECT_EQ(c->onCloudRpc(-1, 1, "fly", json::array(), result), kPropOrActionNotExist);
  // The new target is stored at once, without waiting for an answer to the write.
  c->setPropRequest(4, "target_level", Value(int64_t(64)));
  EXPECT_EQ(stored(*c, "target_level"), 64);
  EXPECT_EQ(test::LastOf(writes()), json::array({"1.2.85", 64}));
}

TEST_F(CurtainTest, LowBatteryAtMostDaily) {
  auto c = curtain();
  c->onReport({{"8.0.2001", Value(int64_t(5))}}, -50, "");
  c->onReport({{"8.0.2001", Value(int64_t(5))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("low_battery").size(), 1u);
  // One second more than a day of 86400 seconds, so the next report may raise the event again.
  clock_.advanceMs(86401 * 1000LL);
  c->onReport({{"8.0.2001", Value(int64_t(5))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("low_battery").size(), 2u);
  // With this value stored a further day brings no third event, so the pause between events is not
  // what holds it back.
  c->updateProperty("power_mode", Value(int64_t(1)), false);
  clock_.advanceMs(86401 * 1000LL);
  c->onReport({{"8.0.2001", Value(int64_t(5))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("low_battery").size(), 2u);
}

// Follows the start-up of a curtain whose model is in the firmware list: two reads go out, an
// unusable level leads to a question to the cloud, and the cloud's answer is stored.
TEST_F(CurtainTest, StartReadsTheLevelAndFallsBackToTheCloud) {
  auto c = make<Z12CurtainDevice>("curtain", "velk.72", "velk.curtain.fw");
  auto reads = sent();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]["params"][0]["res_name"], "1.1.85");
  EXPECT_EQ(reads[1]["params"][0]["res_name"], "8.0.2022");
  // The read succeeds but carries 255, which is no level, so the curtain asks the cloud for its
  // last known one.
  const json answer({{"cmd", "read_rsp"},
                     {"results",
                      {{{"res_name", "1.1.85"}, {"value", 255}, {"error_code", 0}},
                       {{"res_name", "8.0.2022"}, {"value", 21}, {"error_code", 0}}}}});
  c->handleReadRsp(0, &answer);
  EXPECT_TRUE(manager_->propsNamed("fw_ver").empty());  // 21 is no firmware number of a curtain
  const json twenty({{"cmd", "read_rsp"}, {"results", {{{"res_name", "8.0.2022"}, {"value", 20}, {"error_code", 0}}}}});
  c->handleReadRsp(0, &twenty);
  // The number is padded to four digits: 20 becomes "0020".
  EXPECT_EQ(manager_->propsNamed("fw_ver"), std::vector<json>{"1.0.0_0020"});
  auto requests = manager_->sender->cloud("_sync.get_sub_prop");
  // Two read answers were handled but one request was sent, since the second answer held no level.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"], json({{"did", "velk.72"}, {"props", {"curtain_level"}}}));
  // The cloud's level arrives as text and is stored as a number. The second reply, with the bare
  // number 12, leaves 37 in place.
  c->handleGetCloudCurtainValueRsp(0, {{"result", {{"did", "velk.72"}, {"props", {{"curtain_level", "37"}}}}}});
  EXPECT_EQ(stored(*c, "curtain_level"), 37);
  c->handleGetCloudCurtainValueRsp(0, {{"result", {{"did", "velk.72"}, {"props", {{"curtain_level", 12}}}}}});
  EXPECT_EQ(stored(*c, "curtain_level"), 37);
  // Code 1 is the time-out. The message pointer is null here, so the handler has to look at the
  // code before it uses the message.
  c->handleReadRsp(1, nullptr);
  EXPECT_TRUE(log_.contains("read curtain_level from device failed, timeout!"));
}

TEST_F(LightTest, LockVolumesUserIdsAndLogCopies) {
  auto lock = make<Z12LockDevice>("lock", "velk.81", "velk.lock.v1");
  json result;
  EXPECT_EQ(lock->onCloudRpc(-1, 1, "set_spk_vol", json::array({3}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"8.0.2100", 3}));
  // The cloud gets its code 0 only after the device has answered the write.
  answerLast("velk.81");
  EXPECT_EQ(test::LastOf(manager_->sender->responses)["code"], 0);
  EXPECT_EQ(lock->onCloudRpc(-1, 2, "set_door_vol", json::array({4}), result), -1);
  EXPECT_EQ(test::LastOf(writes()), json::array({"8.0.2101", 4}));
  EXPECT_EQ(lock->onCloudRpc(-1, 2, "set_door_vol", json::array(), result), kFail);
  EXPECT_EQ(lock->onCloudRpc(-1, 2, "set_spk_vol", json::array(), result), kFail);
  EXPECT_EQ(lock->onCloudRpc(-1, 2, "set_alarm", json::array(), result), kPropOrActionNotExist);

  result = json::array();
  // Asking for "all_uid" also sends a write of 1 to "8.0.2200", so this read is not passive. The
  // immediate answer holds a single empty text for the three names.
  EXPECT_EQ(lock->getProps(1, {"battery", "all_uid", "lock_control"}, result, false), 0);
  EXPECT_EQ(result, json({""}));
  EXPECT_EQ(test::LastOf(writes()), json::array({"8.0.2200", 1}));

  // The log copies are selective: "out_unlocked" and "ajar" are reported but do not show up in the
  // two lists below.
  for (const char* text : {"out_unlocked", "in_locked"}) lock->onReport({{"13.4.85", Value(text)}}, -50, "");
  for (const char* text : {"open", "ajar", "close"}) lock->onReport({{"13.2.85", Value(text)}}, -50, "");
  EXPECT_EQ(manager_->propsNamed("lock_control_log"), std::vector<json>({"in_locked"}));
  EXPECT_EQ(manager_->propsNamed("door_state_log"), std::vector<json>({"open", "close"}));
}

}  // namespace
}  // namespace velk
