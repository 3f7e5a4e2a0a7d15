// Multi-split air-conditioning controllers: unit state writes and their codes, the schedules
// stored as unit properties (checked when stored, rebuilt at start) and the tick that writes due
// tasks, on a hand-driven loop and clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/z12_devices/acc_ctrl_vrf.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// 2023-11-14 22:13:20 UTC, the fixture's start.
constexpr int64_t kStart = 1700000000;

class VrvTest : public test::AccessoryTest {
 protected:
  void SetUp() override {
    AccessoryTest::SetUp();
    manager_->texts["ctrl_vrv"] = R"({"type":"ctrl_vrv","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"14.255.85":[["*","p;ac_state_all;*.i"]]},
        "velk2korvex_prop":{"14.255.85":[["*","p;ac_state_all;*.i"]]},
        "korvex2velk":{"ac_state_all":["14.255.85",[["*","*"]]],"ac_state_3":["14.3.85",[["*","*"]]],
                       "ac_state_5":["14.5.85",[["*","*"]]],"ac_state_0":["14.0.85",[["*","*"]]],
                       "ac_state_63":["14.63.85",[["*","*"]]]}}})";
  }
  std::shared_ptr<Z12CtrlVrvDevice> vrv(const std::string& did = "velk.a1") {
    return make<Z12CtrlVrvDevice>("ctrl_vrv", did, "velk.ctrl_vrv.v1");
  }
  // Writes of one resource so far.
  size_t writesTo(const std::string& res) {
    size_t n = 0;
    for (const json& w : writes()) n += w[0] == res ? 1 : 0;
    return n;
  }
  void schedule(Z12CtrlVrvDevice& d, int unit, const json& tasks, int reqId = 1) {
    d.setPropRequest(reqId, "sleep_mode_" + std::to_string(unit), Value(tasks.dump()));
  }
};

TEST_F(VrvTest, UnitCallsWriteThePackedStateOfOneOrAllUnits) {
  auto d = vrv();
  struct Case {
    const char* method;
    json params;
    int code;
    json write;  // null: nothing written
  };
  const Case cases[] = {
      {"set_power", {"on", 3}, -1, {"14.3.85", 0x1fffffff}},
      {"set_power", {"off", 5}, -1, {"14.5.85", 0x0fffffff}},
      {"set_power", {"toggle", 254}, -1, {"14.255.85", 0x2fffffff}},
      {"set_power", {"auto", 3}, -1, {"14.3.85", 0}},
      {"set_ac", {"65536", 3}, -1, {"14.3.85", 65536}},
      {"set_ac", {65536, 254}, -1, {"14.255.85", 65536}},
      {"set_ac", {"7", 0}, -1, {"14.0.85", 7}},  // the first and the last unit
      {"set_power", {"off", 63}, -1, {"14.63.85", 0x0fffffff}},
      // Units 64..253 do not exist, and numbers past a byte must not wrap onto unit 0.
      {"set_power", {"on", 64}, kPropOrActionNotExist, nullptr},
      {"set_power", {"on", 256}, kPropOrActionNotExist, nullptr},
      {"set_power", {"on", -1}, kPropOrActionNotExist, nullptr},
      {"set_power", {1, 3}, kFail, nullptr},
      {"set_power", json::array({"on"}), kFail, nullptr},
      {"set_ac", {"-1", 3}, kFail, nullptr},
      {"set_ac", {"12ab", 3}, kFail, nullptr},
      {"set_mode", {"on", 3}, kPropOrActionNotExist, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = writes().size();
    json result = json::array();
    EXPECT_EQ(d->onCloudRpc(-1, 9, c.method, c.params, result), c.code) << c.method << c.params;
    if (c.write.is_null()) {
      EXPECT_EQ(writes().size(), before) << c.method << c.params;
    } else {
      ASSERT_EQ(writes().size(), before + 1) << c.method << c.params;
      EXPECT_EQ(writes().back(), c.write) << c.method << c.params;
    }
  }
  // The cloud is answered when the device confirms the write.
  json result = json::array();
  EXPECT_EQ(d->onCloudRpc(-1, 44, "set_power", {"on", 5}, result), -1);
  answerLast("velk.a1");
  ASSERT_FALSE(manager_->sender->responses.empty());
  EXPECT_EQ(manager_->sender->responses.back(), json({{"from", -1}, {"id", 44}, {"code", 0}}));
}

TEST_F(VrvTest, EnabledCronTaskWritesEveryDayAtItsTime) {
  auto d = vrv();
  schedule(*d, 5, json::array({1, {"0 30 22 * * *", "268435455"}}), 71);
  ASSERT_EQ(manager_->setAnswers.size(), 1u);
  EXPECT_EQ(manager_->setAnswers.back()["code"], 0);
  manager_->loop->advanceSeconds(999);  // 22:29:59
  EXPECT_EQ(writesTo("14.5.85"), 0u);
  manager_->loop->advanceSeconds(1);  // 22:30:00
  EXPECT_EQ(writesTo("14.5.85"), 1u);
  EXPECT_EQ(test::LastOf(writes()), json::array({"14.5.85", 268435455}));
  manager_->loop->advanceSeconds(86400);
  EXPECT_EQ(writesTo("14.5.85"), 2u);
}

TEST_F(VrvTest, TasksFireByTheirKindAndEnableFlag) {
  auto d = vrv();
  const int64_t at = kStart + 10;
  schedule(*d, 3, json::array({{"0 * * * * *", "1"},  // before any number: disabled
                               1,
                               {std::to_string(at), 7},  // an epoch second, a number value
                               {"0 0 12 1 1 ?", "9"},    // no "*": an absolute time 0, never due
                               0,
                               {std::to_string(at), "8"}}));
  ASSERT_EQ(d->schedules().at("sleep_mode_3").size(), 4u);
  manager_->loop->advanceSeconds(200);
  EXPECT_EQ(writes(), std::vector<json>({{"14.3.85", 7}}));
}

TEST_F(VrvTest, SchedulesAreCheckedWhenStored) {
  auto d = vrv();
  // Bad elements are skipped; the rest of the schedule stands.
  schedule(*d, 5, json::array({1, {"0 0 25 * * *", "1"}, {"*/10 * * * * *", "abc"}, {"* * * * * *", json::object()},
                               {42, "1"}, "text", {"0 30 22 * * *", "5"}}));
  EXPECT_EQ(d->schedules().at("sleep_mode_5").size(), 1u);
  EXPECT_TRUE(log_.contains("invalid expression:"));
  EXPECT_TRUE(log_.contains("Unsupported json type."));

  // A text that is not a JSON array is refused and not stored; the old tasks stay.
  manager_->setAnswers.clear();
  d->setPropRequest(2, "sleep_mode_5", Value("[1, ["));
  d->setPropRequest(3, "sleep_mode_5", Value("{\"a\":1}"));
  ASSERT_EQ(manager_->setAnswers.size(), 2u);
  EXPECT_EQ(manager_->setAnswers[0]["code"], kInnerError);
  EXPECT_EQ(manager_->setAnswers[1]["code"], kPropValueError);
  Value stored;
  ASSERT_TRUE(d->getProperty("sleep_mode_5", stored));
  EXPECT_EQ(json::parse(stored.asString()).size(), 7u);
  ASSERT_EQ(d->schedules().at("sleep_mode_5").size(), 1u);

  // The same text again is not parsed again: the tasks are the same objects.
  const auto first = d->schedules().at("sleep_mode_5").front();
  d->setPropRequest(4, "sleep_mode_5", stored);
  EXPECT_EQ(d->schedules().at("sleep_mode_5").front(), first);
  EXPECT_EQ(test::LastOf(manager_->setAnswers)["code"], 0);
}

TEST_F(VrvTest, LateTicksCatchUpButAClockStepFiresNothing) {
  auto d = vrv();
  schedule(*d, 3, json::array({1, {std::to_string(kStart + 3), "1"}, {"30 13 22 * * *", "2"}}));
  // One tick five seconds late still writes the task due in between.
  d->onScheduleTick(kStart + 5);
  EXPECT_EQ(writes(), std::vector<json>({{"14.3.85", 1}}));
  // A step of the clock a day ahead skips the span; the cron task then waits for its next time.
  d->onScheduleTick(kStart + 86400);
  EXPECT_EQ(writes().size(), 1u);
  ASSERT_FALSE(d->schedules().at("sleep_mode_3").empty());
  const int64_t next = d->schedules().at("sleep_mode_3").back()->next;
  EXPECT_EQ(next, kStart + 86400 + 10);
  d->onScheduleTick(next);
  EXPECT_EQ(test::LastOf(writes()), json::array({"14.3.85", 2}));
}

TEST_F(VrvTest, AllUnitsReportFillsEveryUnitButNotFromAHeartbeat) {
  auto d = vrv();
  d->onHeartbeat({{"14.255.85", Value(int64_t(77))}}, -40);
  Value v;
  EXPECT_FALSE(d->getProperty("ac_state_63", v));
  d->onReport({{"14.255.85", Value(int64_t(99))}}, -40, "");
  for (int unit : {0, 31, 63}) {
    ASSERT_TRUE(d->getProperty("ac_state_" + std::to_string(unit), v));
    EXPECT_EQ(v.asInt(), 99) << unit;
  }
  EXPECT_EQ(manager_->propsNamed("ac_state_all"), std::vector<json>({77, 99}));  // both go up as usual
}

TEST_F(VrvTest, SchedulesAreRebuiltFromTheStoreAtStart) {
  auto d = vrv("velk.a2");
  schedule(*d, 5, json::array({1, {"0 30 22 * * *", "3"}}));
  // A stored text that is not JSON loses only its own unit's schedule.
  json run = json::parse(manager_->store->data["velk.a2.prop"].asString());
  ASSERT_EQ(run["props"]["sleep_mode_5"], json::array({1, {"0 30 22 * * *", "3"}}).dump());
  // Every unit without a schedule has an empty one stored from the join on.
  EXPECT_EQ(run["props"]["sleep_mode_0"], "[]");
  EXPECT_EQ(run["props"]["sleep_mode_63"], "[]");
  run["props"]["sleep_mode_3"] = "[1, [";
  manager_->store->data["velk.a2.prop"] = Value(run.dump());
  d.reset();
  manager_->loop->advanceSeconds(2000);  // the removed device's timer is gone with it
  EXPECT_EQ(writesTo("14.5.85"), 0u);

  std::shared_ptr<Z12Device> again = DeviceFactory::CreateZ12Device("ctrl_vrv", manager_);
  auto restarted = std::dynamic_pointer_cast<Z12CtrlVrvDevice>(again);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(restarted->init("velk.a2", "velk.ctrl_vrv.v1", "a2", "1.2", false));
  ASSERT_EQ(restarted->schedules().count("sleep_mode_5"), 1u);
  EXPECT_EQ(restarted->schedules().at("sleep_mode_5").size(), 1u);
  manager_->loop->advanceSeconds(86400);
  EXPECT_EQ(writesTo("14.5.85"), 1u);
  EXPECT_EQ(restarted->schedules().count("sleep_mode_3"), 0u);
}

TEST_F(VrvTest, AnAnswerAfterRemovalReachesNoDevice) {
  auto d = vrv();
  json result = json::array();
  EXPECT_EQ(d->onCloudRpc(-1, 5, "set_power", {"on", 3}, result), -1);
  d.reset();
  answerLast("velk.a1");
  EXPECT_TRUE(manager_->sender->responses.empty());
}

}  // namespace
}  // namespace velk
