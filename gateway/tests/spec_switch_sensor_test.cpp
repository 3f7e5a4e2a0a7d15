// Zigbee 3.0 translated wall and scene switches and spec sensors: reports translated from
// resources with their echoes, cloud reads and writes with Zigbee reads and writes and the
// answers they give (also when the device fails, does not answer or is gone), the toggle table,
// and the minute timelines and reset delays of the sensors on a stepped loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "device/device_factory.h"
#include "device/z30_devices/spec_magnet_sensor.h"
#include "device/z30_devices/spec_sence_switch_tl.h"
#include "device/z30_devices/spec_wall_switch_tl.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

const char* kSwitchConfig = R"json({"type":"%TYPE%","mode":"alway_wake",
  "props":{"2.1":{"default":false,"type":"status"},"3.1":{"default":false,"type":"status","sync":false},
           "1.2":{"default":"","type":"info","sync":false}},
  "prop_trans":{
    "velk2korvex_upload":{"4.1.85":[["*","p;2.1;*.b"]],"4.2.85":[["*","p;3.1;*.b"]],"8.0.2001":[["*","p;1.2;*.s"]],
                          "13.1.85":[["*","e;5.1;_"]],"0.5.85":[["*","l;4.4;*"]],"14.1.85":[["*","p;8.1;*.i"]],
                          "4.5.85":[["*","p;12.1;*.i"]],"14.2.85":[["*","p;9.1;linear(10,0)"]]},
    "velk2korvex_prop":{},
    "korvex2velk":{"2.1":["4.1.85",[["*","*.i"]]],"3.1":["4.2.85",[["*","*.i"]]],"12.1":["4.5.85",[["*","*.i"]]],
                   "8.1":["14.1.85",[["*","*"]]],"9.1":["14.2.85",[["*","*"]]],"2.2":["4.6.85",[["*","*"]]]}}})json";

std::string SwitchConfig(const std::string& type) {
  std::string text = kSwitchConfig;
  text.replace(text.find("%TYPE%"), 6, type);
  return text;
}

// Records what Zigbee 3.0 devices answer and upload.
class SpecManager : public test::FakeManager {
 public:
  void respondZ30GetProp(int reqId, const std::string&, int siid, int piid, int code, const json& value) override {
    answers.push_back({{"id", reqId}, {"key", key(siid, piid)}, {"code", code}, {"value", value}});
  }
  void respondZ30SetProp(int reqId, const std::string&, int siid, int piid, int code) override {
    answers.push_back({{"id", reqId}, {"key", key(siid, piid)}, {"code", code}});
  }
  void respondZ30Action(int reqId, const std::string&, int siid, int aiid, int code, const json&) override {
    answers.push_back({{"id", reqId}, {"key", key(siid, aiid)}, {"code", code}});
  }
  void reportZ30Props(const std::string&, const std::string&, int siid, int piid, const json& value) override {
    uploads.push_back({key(siid, piid), value});
  }
  void reportZ30Event(const std::string&, const std::string&, int siid, int eiid, const json&) override {
    uploads.push_back({"e" + key(siid, eiid), nullptr});
  }
  static std::string key(int a, int b) { return std::to_string(a) + "." + std::to_string(b); }
  void clear() {
    answers.clear();
    uploads.clear();
  }

  std::vector<json> answers;
  std::vector<json> uploads;  // [key, value]; events as ["e" + key, null]
};

class SpecDeviceTest : public test::AccessoryTest {
 protected:
  void SetUp() override {
    manager_ = spec_;
    AccessoryTest::SetUp();
    manager_->texts["z30_tesko_switch_tl"] = SwitchConfig("z30_tesko_switch_tl");
    manager_->texts["z30_tesko_sence_switch_tl"] = SwitchConfig("z30_tesko_sence_switch_tl");
  }

  // A device of `type` after a join, bound to the cloud. A factory that makes another class fails
  // the check here; the test goes on with a device of the class it asked for, so its later checks
  // fail as checks instead of crashing the test program on an empty pointer.
  template <class T>
  std::shared_ptr<T> bound(const std::string& type, const std::string& did) {
    auto typed = std::dynamic_pointer_cast<T>(DeviceFactory::CreateZ30Device(type, manager_));
    EXPECT_TRUE(typed) << type;
    if (!typed) {
      if constexpr (std::is_constructible_v<T, std::weak_ptr<iDeviceManager>>) {
        typed = std::make_shared<T>(manager_);
      } else {
        typed = std::make_shared<T>(manager_, manager_->getZ12DeviceConfig(type));
      }
    }
    EXPECT_TRUE(typed->init(did, "velk.switch.t1", did.substr(5), "", true));
    typed->setKorvexDid("10" + did.substr(5));
    typed->setAuthStatus("AuthDone");
    loop().runPosted();
    return typed;
  }
  test::SteppedLoop& loop() { return *manager_->loop; }
  void answer(const std::string& did, const char* cmd, const json& results) {
    answerLast(did, cmd, results);
    loop().runPosted();
  }
  Value stored(BasicDevice& d, const char* key) {
    Value v;
    d.getProperty(key, v);
    return v;
  }

  // Zigbee writes and reads sent since the last mark().
  void mark() { seen_ = sent().size(); }
  std::vector<json> fresh(const char* cmd) {
    std::vector<json> all = sent(), out;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i].value("cmd", "") != cmd) continue;
      for (const json& p : all[i]["params"]) out.push_back({p.value("res_name", ""), p.value("value", json())});
    }
    return out;
  }
  std::vector<json> freshWrites() { return fresh("write"); }
  std::vector<json> freshReads() {
    std::vector<json> out;
    for (const json& r : fresh("read")) out.push_back(r[0]);
    return out;
  }

  std::shared_ptr<SpecManager> spec_ = std::make_shared<SpecManager>();
  size_t seen_ = 0;
};

TEST_F(SpecDeviceTest, FactoryMakesEachTypeItsClass) {
  EXPECT_TRUE(std::dynamic_pointer_cast<SpecTlSenceSwitch>(
      DeviceFactory::CreateZ30Device("z30_tesko_sence_switch_tl", manager_)));
  auto wall = DeviceFactory::CreateZ30Device("z30_tesko_switch_tl", manager_);
  EXPECT_TRUE(std::dynamic_pointer_cast<SpecTlWallSwitch>(wall));
  EXPECT_FALSE(std::dynamic_pointer_cast<SpecTlSenceSwitch>(wall));
  EXPECT_TRUE(std::dynamic_pointer_cast<SpecMagnetSensor>(DeviceFactory::CreateZ30Device("sensor_magnet", manager_)));
  EXPECT_TRUE(std::dynamic_pointer_cast<SpecMotionSensor>(DeviceFactory::CreateZ30Device("sensor_motion", manager_)));
  EXPECT_TRUE(std::dynamic_pointer_cast<SpecVibrationSensor>(DeviceFactory::CreateZ30Device("vibration", manager_)));
  auto plain = DeviceFactory::CreateZ30Device("other", manager_);
  EXPECT_FALSE(std::dynamic_pointer_cast<SpecTlWallSwitch>(plain));
  EXPECT_FALSE(std::dynamic_pointer_cast<SpecMagnetSensor>(plain));
}

TEST_F(SpecDeviceTest, NewJoinStoresDefaultsAndReadsSyncedProperties) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.41");
  EXPECT_EQ(stored(*sw, "2.1").toJson(), false);
  EXPECT_EQ(stored(*sw, "3.1").toJson(), false);
  // Only 2.1 is read: 3.1 and 1.2 are not synced.
  EXPECT_EQ(freshReads(), std::vector<json>({"4.1.85"}));

  // A model that sleeps is not read at its join: it would not answer.
  std::string sleeping = SwitchConfig("z30_tesko_switch_tl");
  sleeping.replace(sleeping.find("alway_wake"), 10, "alway_sleep");
  manager_->texts["z30_tesko_switch_tl"] = sleeping;
  manager_->configs.clear();
  mark();
  auto asleep = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.40");
  EXPECT_EQ(stored(*asleep, "2.1").toJson(), false);
  EXPECT_TRUE(freshReads().empty());
}

TEST_F(SpecDeviceTest, RestartKeepsStoredValuesAndReadsNothing) {
  auto first = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.49");
  first->updateProperty("2.1", Value(true), false);
  first->saveRunData(false);
  struct Case {
    const char* did;
    bool stored21;  // 2.1 after the restart: the stored true, or the default false
  };
  for (const Case& c : {Case{"velk.49", true}, Case{"velk.39", false}}) {
    auto again =
        std::dynamic_pointer_cast<SpecTlWallSwitch>(DeviceFactory::CreateZ30Device("z30_tesko_switch_tl", manager_));
    ASSERT_TRUE(again);
    mark();
    ASSERT_TRUE(again->init(c.did, "velk.switch.t1", "49", "", false));
    EXPECT_EQ(stored(*again, "2.1").toJson(), c.stored21) << c.did;
    EXPECT_EQ(stored(*again, "3.1").toJson(), false) << c.did;
    EXPECT_TRUE(freshReads().empty()) << c.did;
  }
}

TEST_F(SpecDeviceTest, FirmwareVersionTexts) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.42");
  const struct {
    int64_t n;
    const char* text;
    bool warned;
  } cases[] = {{7, "1.0.0_0007", false},
               {123, "1.0.0_0123", false},
               {9999, "1.0.0_9999", false},
               {10000, "1.0.0_10000", true},
               {12345, "1.0.0_12345", true}};
  const auto warnings = [this] {
    const std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find("The subdev version is too big."); at != std::string::npos;
         at = text.find("The subdev version is too big.", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const auto& c : cases) {
    spec_->clear();
    const size_t before = warnings();
    sw->onResourceReport({{"8.0.2022", Value(c.n)}}, -40, false);
    EXPECT_EQ(spec_->uploads, std::vector<json>({{"1.4", c.text}})) << c.n;
    EXPECT_EQ(warnings() - before, c.warned ? 1u : 0u) << c.n;
  }
}

TEST_F(SpecDeviceTest, ReportsHeartbeatsAndEchoes) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.43");
  spec_->clear();
  sw->onResourceReport({{"4.1.85", Value(int64_t(1))},
                        {"8.0.2001", Value("abc")},
                        {"13.1.85", Value(int64_t(1))},
                        {"0.5.85", Value(int64_t(3))},
                        {"9.9.85", Value(int64_t(3))}},
                       -40, false);
  // In resource order: 0.5.85 (a log entry: not handled), 13.1.85 the event, 4.1.85 the property;
  // 1.2 is stored but never reported, 9.9.85 has no translation.
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"e5.1", nullptr}, {"2.1", true}}));
  EXPECT_EQ(stored(*sw, "1.2").asString(), "abc");
  EXPECT_TRUE(log_.contains("!!! Undo !!!"));
  EXPECT_TRUE(log_.contains("tran resource value to property -> upload failed."));

  // The same value again is uploaded again.
  spec_->clear();
  sw->onResourceReport({{"4.1.85", Value(int64_t(1))}}, -40, false);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"2.1", true}}));

  // A heartbeat stores what it carries, reports none of it, then the keep-alive echo, each time.
  for (int round = 0; round < 2; ++round) {
    spec_->clear();
    sw->onResourceReport({{"4.2.85", Value(int64_t(1))}, {"13.1.85", Value(int64_t(1))}}, -40, true);
    EXPECT_EQ(spec_->uploads, std::vector<json>({{"10.2", "keepalive"}})) << round;
    EXPECT_TRUE(stored(*sw, "3.1").asBool());
  }

  spec_->clear();
  sw->onResourceReport({{"8.0.2154", Value(int64_t(1))}}, -40, false);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"10.1", 1}}));
}

TEST_F(SpecDeviceTest, ReportsWaitForTheBindingAndConfigurationLossStopsAll) {
  auto sw = std::dynamic_pointer_cast<SpecTlWallSwitch>(DeviceFactory::CreateZ30Device("z30_tesko_switch_tl", manager_));
  ASSERT_TRUE(sw->init("velk.44", "velk.switch.t1", "44", "", false));
  sw->onResourceReport({{"4.1.85", Value(int64_t(1))}}, -40, false);
  EXPECT_TRUE(spec_->uploads.empty());
  EXPECT_EQ(sw->pendingCount(), 1u);

  sw->setPropRequest(4, 2, 1, true);  // written while the configuration is there
  manager_->configs.clear();
  manager_->texts.clear();
  spec_->clear();
  sw->onResourceReport({{"4.1.85", Value(int64_t(0))}}, -40, false);
  EXPECT_TRUE(log_.contains("wp_config_ is nullptr"));
  EXPECT_EQ(sw->pendingCount(), 1u);
  // The waiting write's answer cannot be translated any more, and a new write not at all.
  answer("velk.44", "write_rsp", {{{"res_name", "4.1.85"}, {"value", 1}, {"error_code", 0}}});
  sw->setPropRequest(5, 2, 1, true);
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 4}, {"key", "2.1"}, {"code", -4004}},
                                               {{"id", 5}, {"key", "2.1"}, {"code", -4004}}}));
}

TEST_F(SpecDeviceTest, CloudWritesAndTheirAnswers) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.45");
  const std::string did = "velk.45";

  // 10.1 is an echo: answered at once, reported, never written.
  mark();
  spec_->clear();
  sw->setPropRequest(1, 10, 1, 5);
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 1}, {"key", "10.1"}, {"code", 0}}}));
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"10.1", 5}}));
  EXPECT_TRUE(freshWrites().empty());

  // A plain write: translated, written, answered for its own property when the device confirms;
  // 8.1 is also reported back.
  struct Case {
    int siid, piid;
    json value;
    json written;  // [res, value]
    json answerResults;
    json expectedAnswer;  // key, code
  };
  const Case cases[] = {
      {12, 1, true, {"4.5.85", 1}, {{{"res_name", "4.5.85"}, {"value", 1}, {"error_code", 0}}}, {"12.1", 0}},
      {8, 1, 7, {"14.1.85", 7}, {{{"res_name", "14.1.85"}, {"value", 7}, {"error_code", 0}}}, {"8.1", 0}},
      // only the value 2 toggles: 3 is written as it is
      {12, 1, 3, {"4.5.85", 3}, {{{"res_name", "4.5.85"}, {"value", 3}, {"error_code", 0}}}, {"12.1", 0}},
      // the device refuses: its code
      {2, 1, true, {"4.1.85", 1}, {{{"res_name", "4.1.85"}, {"error_code", -5020}}}, {"2.1", -5020}},
      // confirmed without a result element: still answered
      {2, 1, false, {"4.1.85", 0}, json::array(), {"2.1", 0}},
  };
  int id = 10;
  for (const Case& c : cases) {
    mark();
    spec_->clear();
    sw->setPropRequest(++id, c.siid, c.piid, c.value);
    ASSERT_EQ(freshWrites(), std::vector<json>({c.written})) << id;
    EXPECT_TRUE(spec_->answers.empty());
    answer(did, "write_rsp", c.answerResults);
    EXPECT_EQ(spec_->answers,
              std::vector<json>({{{"id", id}, {"key", c.expectedAnswer[0]}, {"code", c.expectedAnswer[1]}}}))
        << id;
  }
  spec_->clear();
  sw->setPropRequest(30, 8, 1, 9);
  answer(did, "write_rsp", {{{"res_name", "14.1.85"}, {"value", 9}, {"error_code", 0}}});
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"8.1", 9}}));

  // Untranslatable: -4003 and nothing written; 12.2 is no toggle property, so 2 is its value.
  for (const auto& key : {std::make_pair(7, 7), std::make_pair(12, 2)}) {
    mark();
    spec_->clear();
    sw->setPropRequest(31, key.first, key.second, 2);
    EXPECT_TRUE(freshWrites().empty()) << key.first << "." << key.second;
    EXPECT_EQ(spec_->answers,
              std::vector<json>({{{"id", 31}, {"key", SpecManager::key(key.first, key.second)}, {"code", -4003}}}));
  }

  // No answer in time: -5033.
  spec_->clear();
  sw->setPropRequest(32, 2, 1, true);
  sw->handleZigbeeResponse(32, 1, nullptr, false, {2, 1});
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 32}, {"key", "2.1"}, {"code", -5033}}}));

  // Actions are not supported and say so.
  spec_->clear();
  sw->doActionRequest(33, 2, 1, json::array());
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 33}, {"key", "2.1"}, {"code", -4003}}}));
}

TEST_F(SpecDeviceTest, ToggleInvertsTheDevicePropertyAndFallsBack) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.46");
  sw->updateProperty("3.1", Value(true), false);
  mark();
  spec_->clear();
  sw->setPropRequest(1, 12, 1, 2);
  EXPECT_EQ(freshWrites(), std::vector<json>({{"4.2.85", 0}}));
  answerLast("velk.46", "write_rsp", {{{"res_name", "4.2.85"}, {"value", 0}, {"error_code", 0}}});
  // The answer names the cloud property; the fall-back report follows it.
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 1}, {"key", "12.1"}, {"code", 0}}}));
  EXPECT_TRUE(spec_->uploads.empty());
  loop().runPosted();
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"12.1", 2}}));

  // A failed toggle answers the cloud property with the device's code.
  spec_->clear();
  sw->setPropRequest(2, 12, 1, 2);
  answer("velk.46", "write_rsp", {{{"res_name", "4.2.85"}, {"error_code", -5032}}});
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 2}, {"key", "12.1"}, {"code", -5032}}}));

  // Nothing stored to invert: -4003 and no write.
  mark();
  spec_->clear();
  sw->setPropRequest(3, 14, 1, 2);
  EXPECT_TRUE(freshWrites().empty());
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 3}, {"key", "14.1"}, {"code", -4003}}}));
}

TEST_F(SpecDeviceTest, CloudReadsAnswerFromTheStoreAndRefreshSyncedOnes) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.47");
  sw->updateProperty("2.1", Value(true), false);
  mark();
  spec_->clear();
  sw->getPropRequest(1, 2, 1, false);
  sw->getPropRequest(2, 6, 1, false);
  sw->getPropRequest(3, 3, 1, false);
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 1}, {"key", "2.1"}, {"code", 0}, {"value", "1"}},
                                               {{"id", 2}, {"key", "6.1"}, {"code", -4003}, {"value", ""}},
                                               {{"id", 3}, {"key", "3.1"}, {"code", 0}, {"value", "0"}}}));
  // 2.1 is synced: a read went out (3.1 is not); its answer travels like a report.
  ASSERT_EQ(freshReads(), std::vector<json>({"4.1.85"}));
  answer("velk.47", "read_rsp", {{{"res_name", "4.1.85"}, {"value", 0}, {"error_code", 0}}});
  EXPECT_FALSE(stored(*sw, "2.1").asBool());
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"2.1", false}}));
}

TEST_F(SpecDeviceTest, AnswersForARemovedDeviceAreDropped) {
  auto sw = bound<SpecTlWallSwitch>("z30_tesko_switch_tl", "velk.48");
  sw->updateProperty("3.1", Value(true), false);
  sw->setPropRequest(1, 2, 1, true);
  sw->setPropRequest(2, 12, 1, 2);
  const int toggleId = manager_->zb->lastId();
  answerLast("velk.48", "write_rsp", {{{"res_name", "4.2.85"}, {"value", 0}, {"error_code", 0}}});
  // The fall-back report is posted; the device goes before it runs, and before the other answer.
  spec_->clear();
  sw.reset();
  loop().runPosted();
  const std::string late =
      json({{"cmd", "write_rsp"}, {"id", toggleId - 1}, {"did", "velk.48"}, {"time", 1}, {"results", json::array()}})
          .dump();
  manager_->zb->port().subscribed(late.data(), late.size());
  loop().runPosted();
  EXPECT_TRUE(spec_->answers.empty());
  EXPECT_TRUE(spec_->uploads.empty());
}

TEST_F(SpecDeviceTest, SceneSwitchLocalPropertiesAndEchoes) {
  auto sw = bound<SpecTlSenceSwitch>("z30_tesko_sence_switch_tl", "velk.51");
  // 2.1 and 11.1 live in the gateway; 2.2 goes to the device.
  for (int siid : {2, 11}) {
    mark();
    spec_->clear();
    sw->setPropRequest(siid, siid, 1, 2);
    EXPECT_TRUE(freshWrites().empty()) << siid;
    EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", siid}, {"key", SpecManager::key(siid, 1)}, {"code", 0}}}));
    EXPECT_EQ(spec_->uploads, std::vector<json>({{SpecManager::key(siid, 1), 2}}));
    EXPECT_EQ(stored(*sw, SpecManager::key(siid, 1).c_str()).asInt(), 2);
  }
  mark();
  sw->setPropRequest(3, 2, 2, "x");
  EXPECT_EQ(freshWrites(), std::vector<json>({{"4.6.85", "x"}}));

  // The remove request becomes 11.1 = 1 before everything else; no 10.1.
  spec_->clear();
  sw->onResourceReport({{"8.0.2154", Value(int64_t(1))}, {"8.0.2022", Value(int64_t(30))}}, -40, false);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"11.1", 1}, {"1.4", "1.0.0_0030"}}));

  // A write answer that translates to 9.1 (as ten times the value) mirrors the device's own value.
  spec_->clear();
  sw->setPropRequest(4, 9, 1, 4);
  answer("velk.51", "write_rsp", {{{"res_name", "14.2.85"}, {"value", 4}, {"error_code", 0}}});
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 4}, {"key", "9.1"}, {"code", 0}}}));
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"9.1", 4}}));

  // A confirmed write whose answer names a resource without a translation is still answered once,
  // for the property the cloud asked to write, and mirrors nothing.
  spec_->clear();
  sw->setPropRequest(6, 9, 1, 4);
  answer("velk.51", "write_rsp", {{{"res_name", "9.9.85"}, {"value", 4}, {"error_code", 0}}});
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 6}, {"key", "9.1"}, {"code", 0}}}));
  EXPECT_TRUE(spec_->uploads.empty());

  // A toggle answers the property the answer translates to, with no fall-back report.
  sw->updateProperty("3.1", Value(true), false);
  mark();
  spec_->clear();
  sw->setPropRequest(5, 12, 1, 2);
  EXPECT_EQ(freshWrites(), std::vector<json>({{"4.2.85", 0}}));
  answer("velk.51", "write_rsp", {{{"res_name", "4.2.85"}, {"value", 0}, {"error_code", 0}}});
  EXPECT_EQ(spec_->answers, std::vector<json>({{{"id", 5}, {"key", "3.1"}, {"code", 0}}}));
  EXPECT_TRUE(spec_->uploads.empty());
}

TEST_F(SpecDeviceTest, ContactMinuteCount) {
  auto door = bound<SpecMagnetSensor>("sensor_magnet", "velk.61");
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":true}])"), -40);
  spec_->clear();
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":false}])"), -40);
  EXPECT_TRUE(door->isCounting());
  loop().advanceSeconds(59);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"2.1", false}}));
  loop().advanceSeconds(1);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"2.1", false}, {"2.2", 1}, {"e2.1", nullptr}}));
  // The same value again changes nothing and does not restart the count.
  loop().advanceSeconds(30);
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":false}])"), -40);
  loop().advanceSeconds(30);
  EXPECT_EQ(door->minutes(), 2);
  loop().advanceSeconds(60 * 60);
  EXPECT_EQ(door->minutes(), 60);
  EXPECT_FALSE(door->isCounting());
  EXPECT_EQ(test::LastOf(spec_->uploads), json({"2.2", 60}));
  EXPECT_EQ(spec_->uploads.size(), 2u + 60u);  // 2.1, the event and 60 minutes

  // Closing in between reports 0 and stops.
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":true}])"), -40);
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":false}])"), -40);
  loop().advanceSeconds(120);
  spec_->clear();
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":true}])"), -40);
  EXPECT_EQ(spec_->uploads, std::vector<json>({{"2.1", true}, {"2.2", 0}}));
  EXPECT_FALSE(door->isCounting());
}

TEST_F(SpecDeviceTest, MotionSecondsWithoutMotion) {
  auto motion = bound<SpecMotionSensor>("sensor_motion", "velk.62");
  motion->onReport(json::parse(R"([{"siid":2,"eiid":1,"arguments":[]}])"), -40);
  std::vector<json> seconds;
  auto collect = [&] {
    seconds.clear();
    for (const json& u : spec_->uploads) {
      if (u[0] == "2.2") seconds.push_back(u[1]);
    }
  };
  // Motion every 30 s holds 2.2 at 0.
  for (int i = 0; i < 6; ++i) {
    loop().advanceSeconds(30);
    motion->onReport(json::parse(R"([{"siid":2,"eiid":1,"arguments":[]}])"), -40);
  }
  collect();
  EXPECT_EQ(seconds, std::vector<json>{0});
  loop().advanceSeconds(40 * 60);
  collect();
  EXPECT_EQ(seconds, std::vector<json>({0, 60, 120, 300, 600, 1200, 1800}));
  EXPECT_FALSE(motion->isCounting());

  // Only motion (event 2.1) restarts the count, and from zero: another event of the sensor
  // changes nothing.
  spec_->clear();
  motion->onReport(json::parse(R"([{"siid":2,"eiid":1,"arguments":[]}])"), -40);
  loop().advanceSeconds(150);
  motion->onReport(json::parse(R"([{"siid":2,"eiid":2,"arguments":[]}])"), -40);
  loop().advanceSeconds(90);
  motion->onReport(json::parse(R"([{"siid":2,"eiid":1,"arguments":[]}])"), -40);
  loop().advanceSeconds(5 * 60);
  collect();
  EXPECT_EQ(seconds, std::vector<json>({0, 60, 120, 0, 60, 120, 300}));
}

TEST_F(SpecDeviceTest, VibrationResetDelays) {
  const struct {
    json sensitivity;
    int seconds;
  } cases[] = {{1, 1}, {2, 5}, {3, 10}, {4, 0}, {7, 5}, {"3", 10}, {true, 1}, {"x", 5}};
  int n = 70;
  for (const auto& c : cases) {
    auto v = bound<SpecVibrationSensor>("vibration", "velk." + std::to_string(++n));
    EXPECT_EQ(stored(*v, "4.3").asInt(), 2);
    Value sensitivity;
    sensitivity.set(c.sensitivity);
    v->updateProperty("4.3", sensitivity, false);
    v->updateProperty("6.1", Value(int64_t(1)), false);
    v->updateProperty("6.2", Value(int64_t(1)), false);
    v->onReport(json::parse(R"([{"siid":6,"eiid":1,"arguments":[]}])"), -40);
    if (c.seconds > 0) {
      loop().advanceMs(c.seconds * 1000 - 1);
      EXPECT_EQ(stored(*v, "6.1").asInt(), 1) << c.sensitivity;
    }
    loop().advanceMs(1);
    EXPECT_EQ(stored(*v, "6.1").asInt(), 0) << c.sensitivity;
    EXPECT_EQ(stored(*v, "6.2").asInt(), 0) << c.sensitivity;
  }
}

TEST_F(SpecDeviceTest, VibrationResetFollowsOnlyTheVibrationEvents) {
  auto v = bound<SpecVibrationSensor>("vibration", "velk.79");
  v->updateProperty("6.1", Value(int64_t(1)), false);
  v->onReport(json::parse(R"([{"siid":6,"eiid":3,"arguments":[]},{"siid":5,"eiid":1,"arguments":[]}])"), -40);
  loop().advanceSeconds(10);
  EXPECT_EQ(stored(*v, "6.1").asInt(), 1);
  v->onReport(json::parse(R"([{"siid":6,"eiid":2,"arguments":[]}])"), -40);
  loop().advanceSeconds(5);
  EXPECT_EQ(stored(*v, "6.1").asInt(), 0);
}

TEST_F(SpecDeviceTest, SensorTimersDieWithTheirDevice) {
  auto door = bound<SpecMagnetSensor>("sensor_magnet", "velk.81");
  auto motion = bound<SpecMotionSensor>("sensor_motion", "velk.82");
  auto vibration = bound<SpecVibrationSensor>("vibration", "velk.83");
  door->onReport(json::parse(R"([{"siid":2,"piid":1,"value":false}])"), -40);
  motion->onReport(json::parse(R"([{"siid":2,"eiid":1,"arguments":[]}])"), -40);
  vibration->onReport(json::parse(R"([{"siid":6,"eiid":2,"arguments":[]}])"), -40);
  EXPECT_EQ(loop().pendingTimers(), 3u);
  door.reset();
  motion.reset();
  vibration.reset();
  EXPECT_EQ(loop().pendingTimers(), 0u);
  spec_->clear();
  loop().advanceSeconds(3600);
  EXPECT_TRUE(spec_->uploads.empty());
}

TEST_F(SpecDeviceTest, VibrationSensitivitySurvivesARestart) {
  auto first = bound<SpecVibrationSensor>("vibration", "velk.91");
  first->updateProperty("4.3", Value(int64_t(3)), false);
  first->saveRunData(false);
  auto again = std::dynamic_pointer_cast<SpecVibrationSensor>(DeviceFactory::CreateZ30Device("vibration", manager_));
  ASSERT_TRUE(again->init("velk.91", "velk.vibration", "91", "", false));
  EXPECT_EQ(stored(*again, "4.3").asInt(), 3);
}

}  // namespace
}  // namespace velk
