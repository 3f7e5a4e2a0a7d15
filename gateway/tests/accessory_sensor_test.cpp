// Motion, door, gas, smoke and climate sensors: the minute timeline of a motion sensor and the
// no-close delay of a door on a manual loop, their stored security state, central mirrors, the
// request-and-wait properties of the alarms and the comfort table. Timers die with their device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/z12_devices/acc_sensor_ht.h"
#include "device/z12_devices/acc_sensor_magnet.h"
#include "device/z12_devices/acc_sensor_motion.h"
#include "device/z12_devices/acc_sensor_natgas.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// Reports and heartbeats are handed straight to the devices, and time passes only when a test
// steps the loop or the clock, so delays are exact. Results are read from what manager_ recorded:
// events, props, local and cloud messages and set answers.
class SensorTest : public test::AccessoryTest {
 protected:
  // Both lists name just the aq2 models. Tests reach the unlisted behaviour by making the same
  // device type without that suffix.
  void SetUp() override {
    AccessoryTest::SetUp();
    writeModelLists({{"motion_timeline", {"velk.sensor_motion.aq2"}}, {"magnet_status", {"velk.sensor_magnet.aq2"}}});
  }
  bool stored(BasicDevice& d, const char* name, Value& out) { return d.getProperty(name, out); }
  // False means motion or an open door, true means quiet or closed. A property that was never
  // stored fails the test here, but the helper still goes on to return a value.
  bool securityState(BasicDevice& d) {
    Value v;
    EXPECT_TRUE(d.getProperty("security_state", v));
    return v.asBool();
  }
  test::SteppedLoop& loop() { return *manager_->loop; }
};

TEST_F(SensorTest, MotionTimelineOfAListedModel) {
  bool central = false;
  // The lambda reads central by reference: the device is made while the answer is no, and flipping
  // the flag before the first report turns it to yes for address 128 alone.
  accessory::SetSubscriptionQuestion(
      [&](const std::string&, const std::string&, int address) { return address == 128 && central; });
  auto motion = make<Z12SensorMotionDevice>("sensor_motion", "velk.21", "velk.sensor_motion.aq2");
  central = true;
  motion->onReport({{"0.4.85", Value(int64_t(1))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("motion"), std::vector<json>({json::array()}));
  EXPECT_FALSE(securityState(*motion));
  // A motion resets each mark's property to 0, so six uploads appear at once, one for each length.
  for (int s : {60, 120, 300, 600, 1200, 1800}) {
    EXPECT_EQ(manager_->propsNamed("no_motion_" + std::to_string(s)), std::vector<json>{0}) << s;
  }
  // The central gets a single prop.no_motion with 0, not one message for each of the six marks.
  ASSERT_EQ(manager_->sender->localMsgs.size(), 1u);
  EXPECT_EQ(manager_->sender->localMsgs[0]["method"], "prop.no_motion");
  EXPECT_EQ(manager_->sender->localMsgs[0]["_to"], 128);
  EXPECT_EQ(manager_->sender->localMsgs[0]["params"], 0);

  loop().advanceSeconds(2);  // the motion check finds the motion seen: nothing more
  EXPECT_EQ(manager_->eventsNamed("motion").size(), 1u);

  // 2 s have already passed, so this step ends exactly 60 s after the report, on the first mark.
  loop().advanceSeconds(58);
  EXPECT_EQ(manager_->eventsNamed("no_motion"), std::vector<json>({{60}}));
  EXPECT_EQ(manager_->propsNamed("no_motion_60"), std::vector<json>({0, 1}));
  EXPECT_TRUE(securityState(*motion));
  // 60 s and 1740 s make 1800 s, which passes the five remaining marks in one step and ends on the
  // last.
  loop().advanceSeconds(29 * 60);
  EXPECT_EQ(manager_->eventsNamed("no_motion"), std::vector<json>({{60}, {120}, {300}, {600}, {1200}, {1800}}));
  // The mirror carries the seconds of the mark just reached, where the per-mark property only
  // turns to 1.
  EXPECT_EQ(test::LastOf(manager_->sender->localMsgs)["params"], 1800);
  EXPECT_TRUE(motion->isTimelineRunning());  // the last mark does not stop it
  loop().advanceSeconds(60);  // the 31st tick stops the timeline
  EXPECT_FALSE(motion->isTimelineRunning());
  // Another hour without a new report adds no mark: the count stays at the six already raised.
  loop().advanceSeconds(3600);
  EXPECT_EQ(manager_->eventsNamed("no_motion").size(), 6u);

  // Illumination is mirrored to the central as an event with its value in an array, unlike the
  // bare number of prop.no_motion.
  motion->onReport({{"0.11.85", Value(int64_t(300))}}, -50, "");
  EXPECT_EQ(test::LastOf(manager_->sender->localMsgs)["method"], "event.illumination");
  EXPECT_EQ(test::LastOf(manager_->sender->localMsgs)["params"], json::array({300}));

  // A motion report that the type does not turn into an event still gives one, 2 s later.
  manager_->clearUploads();
  motion->onReport({{"0.4.85", Value(int64_t(0))}}, -50, "");
  EXPECT_TRUE(manager_->eventsNamed("motion").empty());
  loop().advanceSeconds(2);
  EXPECT_EQ(manager_->eventsNamed("motion"), std::vector<json>({json::array()}));
}

TEST_F(SensorTest, MotionOfAnUnlistedModelAndHeartbeats) {
  // The answer is yes for everyone, so the empty localMsgs at the end comes from the unlisted
  // model and not from a lack of subscribers.
  accessory::SetSubscriptionQuestion([](const std::string&, const std::string&, int) { return true; });
  auto motion = make<Z12SensorMotionDevice>("sensor_motion", "velk.22", "velk.sensor_motion");
  motion->onReport({{"0.4.85", Value(int64_t(1))}}, -50, "");
  loop().advanceSeconds(2);
  // The configured event, then the check's own with [] that starts the timeline.
  EXPECT_EQ(manager_->eventsNamed("motion"), std::vector<json>({json::array(), json::array()}));
  // The timeline began with the check's event at 2 s, so its 60 s mark falls 62 s after the
  // report.
  loop().advanceSeconds(60);
  EXPECT_EQ(manager_->eventsNamed("no_motion"), std::vector<json>({{60}}));
  EXPECT_TRUE(manager_->propsNamed("no_motion_60").empty());
  EXPECT_TRUE(manager_->sender->localMsgs.empty());

  manager_->clearUploads();
  motion->onHeartbeat({{"0.4.85", Value(int64_t(1))}}, -50);
  // 3 s is longer than the 2 s motion check, so this rules out both an immediate event and a
  // delayed one from a heartbeat.
  loop().advanceSeconds(3);
  EXPECT_TRUE(manager_->eventsNamed("motion").empty());
}

TEST_F(SensorTest, TimersDieWithTheirDevice) {
  auto motion = make<Z12SensorMotionDevice>("sensor_motion", "velk.23", "velk.sensor_motion.aq2");
  auto door = make<Z12SensorMagnetDevice>("sensor_magnet", "velk.24", "velk.sensor_magnet.aq2");
  auto gas = make<Z12SensorNatgasDevice>("sensor_natgas", "velk.25", "velk.sensor_natgas");
  motion->onReport({{"0.4.85", Value(int64_t(1))}}, -50, "");
  door->onReport({{"3.1.85", Value(int64_t(1))}}, -50, "");
  json result;
  // The unanswered read leaves a request waiting to expire, so all three devices have timed work
  // outstanding when they are dropped.
  gas->getProps(1, {"read_info"}, result, false);
  EXPECT_GE(loop().pendingTimers(), 4u);
  // Dropping the test's pointers must be enough to destroy the devices. A timer callback that kept
  // its device alive would leave timers pending below.
  motion.reset();
  door.reset();
  gas.reset();
  EXPECT_EQ(loop().pendingTimers(), 0u);
  manager_->clearUploads();
  // An hour covers the delays used in these tests, so a timer that outlived its device would show
  // up as an upload.
  loop().advanceSeconds(3600);
  EXPECT_TRUE(manager_->events.empty());
  EXPECT_TRUE(manager_->props.empty());
}

TEST_F(SensorTest, DoorNoCloseDelayAndSecurityState) {
  auto door = make<Z12SensorMagnetDevice>("sensor_magnet", "velk.31", "velk.sensor_magnet.aq2");
  door->onReport({{"3.1.85", Value(int64_t(1))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("open").size(), 1u);
  EXPECT_EQ(manager_->propsNamed("status"), std::vector<json>({"open"}));
  EXPECT_FALSE(securityState(*door));
  loop().advanceSeconds(30);
  door->onReport({{"3.1.85", Value(int64_t(1))}}, -50, "");  // opened again: a fresh countdown
  // This is 89 s after the first opening but 59 s after the second. Had the first countdown gone
  // on, no_close would have come at 60 s, inside this step.
  loop().advanceSeconds(59);
  EXPECT_TRUE(manager_->eventsNamed("no_close").empty());
  loop().advanceSeconds(1);
  EXPECT_EQ(manager_->eventsNamed("no_close"), std::vector<json>({{60}}));
  // The two zeros come from the two open reports, which reset the property, and the 60 from the
  // delay running out.
  EXPECT_EQ(manager_->propsNamed("no_close"), std::vector<json>({0, 0, 60}));
  loop().advanceSeconds(600);
  EXPECT_EQ(manager_->eventsNamed("no_close").size(), 1u);  // once
  door->onReport({{"3.1.85", Value(int64_t(0))}}, -50, "");
  EXPECT_TRUE(securityState(*door));
  EXPECT_EQ(test::LastOf(manager_->propsNamed("status")), "close");
  // Closed within the delay: nothing is raised.
  door->onReport({{"3.1.85", Value(int64_t(1))}}, -50, "");
  loop().advanceSeconds(30);
  door->onReport({{"3.1.85", Value(int64_t(0))}}, -50, "");
  // 90 s after the opening, well past the delay, the count is still the one from before, so
  // closing cancelled the countdown.
  loop().advanceSeconds(60);
  EXPECT_EQ(manager_->eventsNamed("no_close").size(), 1u);

  // A stored delay of 120 s is taken when the device is made again; a text is not.
  for (auto stored : {Value(int64_t(120)), Value("90")}) {
    manager_->store->data.clear();
    // Built by hand and not with make, because the stored delay has to be in place before init,
    // which is when it is taken up.
    auto again = std::make_shared<Z12SensorMagnetDevice>(manager_, manager_->getZ12DeviceConfig("sensor_magnet"));
    again->updateProperty("no_close_sec", stored, false);
    ASSERT_TRUE(again->init("velk.32", "velk.sensor_magnet.aq2", "32", "1.2", false));
    // The integer 120 is used as it is. The text "90" is ignored although it reads as a number,
    // and the delay stays at its default of 60.
    EXPECT_EQ(again->noCloseSeconds(), stored.kind() == Value::kInt ? 120 : 60);
  }

  // A model outside the list uploads nothing here but keeps its security state.
  auto plain = make<Z12SensorMagnetDevice>("sensor_magnet", "velk.33", "velk.sensor_magnet");
  manager_->clearUploads();
  plain->onReport({{"3.1.85", Value(int64_t(1))}}, -50, "");
  EXPECT_TRUE(manager_->eventsNamed("open").empty());
  EXPECT_TRUE(manager_->props.empty());
  EXPECT_FALSE(securityState(*plain));
}

TEST_F(SensorTest, GasAlarmReadsAndWritesWithExpiry) {
  auto gas = make<Z12SensorNatgasDevice>("sensor_natgas", "velk.41", "velk.sensor_natgas");
  // Each call starts from a new array, so the result shows that read alone, and the return code is
  // checked against want.
  auto read = [&](std::vector<std::string> names, int want) {
    json result = json::array();
    EXPECT_EQ(gas->getProps(1, names, result, false), want);
    return result;
  };
  EXPECT_EQ(read({"read_info"}, 0), json({"waiting"}));
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(read({"read_info"}, 0), json({"waiting"}));  // pending: not sent again
  EXPECT_EQ(writes().size(), 1u);
  // The report settles the pending request, and its value is held for the next read.
  gas->onReport({{"13.2.85", Value(int64_t(12))}}, -50, "");
  EXPECT_EQ(read({"read_info"}, 0), json({12}));
  // The 12 was handed out once, so read_info asks the sensor again and the write count rises to 2.
  // The unknown name is left out of the array and the call still returns 0.
  EXPECT_EQ(read({"read_info", "density", "missing"}, 0), json({"waiting", 3}));
  EXPECT_EQ(writes().size(), 2u);
  loop().advanceSeconds(25);  // no answer: forgotten
  read({"read_info"}, 0);
  EXPECT_EQ(writes().size(), 3u);
  // With no known name at all the call fails and puts a text in the array. An empty list of names
  // gives -1 and leaves the array empty.
  EXPECT_EQ(read({"missing"}, kPropOrActionNotExist), json({"prop is not exist"}));
  EXPECT_EQ(read({}, -1), json::array());

  gas->setPropRequest(9, "write_info", Value(int64_t(7)));
  EXPECT_EQ(test::LastOf(writes()), json::array({"14.1.85", 7}));
  gas->setPropRequest(10, "write_info", Value(int64_t(7)));  // pending: not sent again
  EXPECT_EQ(writes().size(), 4u);
  // This report raises self_check and settles the pending write, so request 11 below is answered
  // with "ok" and no longer with "waiting".
  gas->onReport({{"14.1.85", Value(int64_t(50397184))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("self_check").size(), 1u);
  gas->setPropRequest(11, "write_info", Value(int64_t(7)));
  auto answers = manager_->sender->cloudMsgs;
  // Each of the three requests gets its own cloud answer, including the second one, which sent
  // nothing to the sensor.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json({{"id", 9}, {"code", 0}, {"result", {"waiting"}}}));
  EXPECT_EQ(answers[2], json({{"id", 11}, {"code", 0}, {"result", {"ok"}}}));
  ASSERT_EQ(manager_->setAnswers.size(), 3u);
  EXPECT_EQ(manager_->setAnswers[0]["code"], -1);
}

// The alarms answer a "write_info" write themselves: to the local program that asked, with its
// address, or to the cloud; the pending request is closed with -1 either way.
TEST_F(SensorTest, InfoWriteAnswersGoToTheRequester) {
  // The requesters 8, 16 and 128 are answered locally, while -1 and 4 go to the cloud.
  const struct {
    int from;
    bool local;
  } cases[] = {{-1, false}, {16, true}, {128, true}, {8, true}, {4, false}};
  for (const char* type : {"sensor_natgas", "sensor_smoke"}) {
    int n = 50;
    for (const auto& c : cases) {
      manager_->clearUploads();
      const std::string did = "velk." + std::to_string(++n);
      // The factory picks the class from the type text, so one body checks both alarms.
      std::shared_ptr<Z12Device> alarm = DeviceFactory::CreateZ12Device(type, manager_);
      // substr(5) cuts "velk." off the did and leaves the bare number as the address, for example
      // "51" from "velk.51".
      ASSERT_TRUE(alarm->init(did, "velk." + std::string(type), did.substr(5), "1.2", true));
      alarm->setPropRequestFrom(c.from, 7, "write_info", Value(int64_t(1)));
      json expected = {{"id", 7}, {"code", 0}, {"result", {"waiting"}}};
      // Only a local answer carries _to. The comparisons below are on whole lists, so an answer
      // sent both ways would fail.
      if (c.local) expected["_to"] = c.from;
      EXPECT_EQ(manager_->sender->localMsgs, c.local ? std::vector<json>({expected}) : std::vector<json>())
          << type << " " << c.from;
      EXPECT_EQ(manager_->sender->cloudMsgs, c.local ? std::vector<json>() : std::vector<json>({expected}))
          << type << " " << c.from;
      EXPECT_EQ(manager_->setAnswers, std::vector<json>({{{"id", 7}, {"did", did}, {"name", "write_info"}, {"code", -1}}}));
    }
  }
}

TEST_F(SensorTest, SmokeAlarmSpacesItsRequests) {
  auto smoke = make<Z12SensorSmokeDevice>("sensor_smoke", "velk.42", "velk.sensor_smoke");
  json result = json::array();
  smoke->onReport({{"13.2.85", Value(int64_t(5))}}, -50, "");  // nothing pending: dropped
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(result, json({"waiting"}));
  // The spacing follows clock_, and the loop is never stepped here. At 3 s after the first request
  // the read is held back; at 10 s a second one goes out.
  clock_.advanceMs(3000);
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(writes().size(), 1u);
  clock_.advanceMs(7000);
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(writes().size(), 2u);
  clock_.advanceMs(7000);  // exactly 7 s after the last request: not yet
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(writes().size(), 2u);
  // 8 s after the second request the third goes out, so the gap has to be longer than 7 s and not
  // just equal to it.
  clock_.advanceMs(1000);
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(writes().size(), 3u);
  // The same report that was dropped at the start is taken now that a read is pending, and the
  // next read returns its value.
  smoke->onReport({{"13.2.85", Value(int64_t(5))}}, -50, "");
  result = json::array();
  smoke->getProps(1, {"read_info"}, result, false);
  EXPECT_EQ(result, json({5}));

  smoke->onReport({{"14.1.85", Value(int64_t(50397184))}}, -50, "");  // no write pending
  EXPECT_TRUE(manager_->eventsNamed("self_check").empty());
  // The identical report raises self_check once a write is pending, so it is the pending write
  // that decides and not the value.
  smoke->setPropRequest(3, "write_info", Value(int64_t(1)));
  smoke->onReport({{"14.1.85", Value(int64_t(50397184))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("self_check").size(), 1u);
}

TEST_F(SensorTest, ComfortTableAndClimateReads) {
  struct Case {
    int t, h;
    const char* event;
  };
  // The comfortable range includes its ends, 1800 to 2700 and 3000 to 8000: 1799 with 2999 is
  // already dry_cold and 2701 with 8001 humid_hot. With 1800 and 8001 the temperature is still in
  // range, so the event names the humidity alone.
  const Case cases[] = {{2500, 5000, "comfortable"}, {1700, 2000, "dry_cold"},    {3000, 9000, "humid_hot"},
                        {1799, 2999, "dry_cold"},    {1800, 3000, "comfortable"}, {2700, 8000, "comfortable"},
                        {2701, 8001, "humid_hot"},   {1800, 8001, "humid"},       {0, 100, "dry_cold"}};
  for (const Case& c : cases) EXPECT_STREQ(ComfortEvent(c.t, c.h), c.event) << c.t << " " << c.h;

  auto ht = make<Z12SensorHtDevice>("sensor_ht", "velk.51", "velk.sensor_ht");
  ht->onReport({{"0.1.85", Value(int64_t(2500))}}, -50, "");
  ht->onReport({{"0.2.85", Value(int64_t(0))}}, -50, "");  // humidity 0: no event, flags kept
  EXPECT_TRUE(manager_->events.size() <= 1u);
  // The temperature of 2500 came two reports earlier and is still held, so this humidity completes
  // the pair 2500 and 5000 from the first row of the table.
  ht->onReport({{"0.2.85", Value(int64_t(5000))}}, -50, "");
  EXPECT_EQ(manager_->eventsNamed("comfortable").size(), 1u);
  // 1000 and 1000 would be dry_cold in a report. A heartbeat raises no event but does store the
  // values, as the temperature of 1000 read below shows.
  ht->onHeartbeat({{"0.1.85", Value(int64_t(1000))}, {"0.2.85", Value(int64_t(1000))}}, -50);
  EXPECT_TRUE(manager_->eventsNamed("dry_cold").empty());

  json result = json::array();
  // One unknown name makes the whole call return an error, yet the values that were found stay in
  // the result. The gas alarm's getProps returns 0 in that case.
  EXPECT_EQ(ht->onCloudRpc(-1, 1, "get_prop_sensor_ht", json::array({"temperature", "missing"}), result),
            kPropOrActionNotExist);
  EXPECT_EQ(result, json({1000}));
  EXPECT_EQ(ht->onCloudRpc(-1, 1, "get_prop_sensor_ht", json::array(), result), kFail);
  EXPECT_EQ(ht->onCloudRpc(-1, 1, "other", json::array(), result), kPropOrActionNotExist);
}

}  // namespace
}  // namespace velk
