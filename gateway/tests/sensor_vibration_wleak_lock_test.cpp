// Vibration and water-leak sensors and the door lock's reports: the quiet-time events after a
// vibration on a hand-driven loop, the heartbeat "no_leak" filter, unlock verification events,
// the per-model reverse- and square-lock forms, the user-id groups (a reset at once, the groups a
// second later, no id lost at a group boundary, never a message longer than the hub takes) and the
// encryption-state answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contracts/isender.h"
#include "device/z12_devices/acc_lock.h"
#include "device/z12_devices/acc_sensor_vibration.h"
#include "device/z12_devices/acc_sensor_wleak.h"
#include "support/accessory_fixture.h"
#include "support/last_of.h"

namespace velk {
namespace {

using json = nlohmann::json;

// The leak sensor's event filter, reached from the test.
class WleakProbe : public Z12SensorWleakDevice {
 public:
  using Z12SensorWleakDevice::Z12SensorWleakDevice;
  using Z12SensorWleakDevice::uploadEvent;
};

// The lock's event upload, reached from the test.
class LockProbe : public Z12LockDevice {
 public:
  using Z12LockDevice::uploadEvent;
  using Z12LockDevice::Z12LockDevice;
};

class SensorLockTest : public test::AccessoryTest {
 protected:
  void SetUp() override {
    AccessoryTest::SetUp();
    manager_->texts["vibration"] = R"({"type":"vibration","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"13.1.85":[["{1}","e;vibration;_"]]},
        "velk2korvex_prop":{},"korvex2velk":{}}})";
    manager_->texts["sensor_wleak"] = R"({"type":"sensor_wleak","mode":"alway_sleep","props":{},
      "prop_trans":{"velk2korvex_upload":{"3.1.85":[["{1}","e;leak;_"],["{0}","e;no_leak;_"]]},
        "velk2korvex_prop":{},"korvex2velk":{}}})";
    manager_->texts["lock"] = R"({"type":"lock","mode":"alway_sleep","props":{},
      "prop_trans":{
        "velk2korvex_upload":{"13.4.85":[["*","p;lock_control;*.s"]],"13.2.85":[["*","p;door_state;*.s"]],
          "13.5.85":[["*","p;reverse_locked;*.i"]],"13.6.85":[["*","p;square_locked;*.i"]],
          "13.7.85":[["*","p;alarm;*.i"]],"13.8.85":[["*","p;ele_key_nums;*.i"]],"13.20.85":[["*","p;all_uid;*.s"]],
          "13.17.85":[["*","p;encrypt_state;*.i"]],"13.9.85":[["*","p;ele_key_enable;*.i"]],
          "13.10.85":[["*","p;pry_enable;*.i"]]},
        "velk2korvex_prop":{"13.4.85":[["*","p;lock_control;*.s"]],"13.2.85":[["*","p;door_state;*.s"]],
          "13.5.85":[["*","p;reverse_locked;*.i"]],"13.6.85":[["*","p;square_locked;*.i"]],
          "13.7.85":[["*","p;alarm;*.i"]],"13.8.85":[["*","p;ele_key_nums;*.i"]],"13.20.85":[["*","p;all_uid;*.s"]],
          "13.17.85":[["*","p;encrypt_state;*.i"]],"13.9.85":[["*","p;ele_key_enable;*.i"]],
          "13.10.85":[["*","p;pry_enable;*.i"]]},
        "korvex2velk":{"all_uid":["13.20.85",[["*","*"]]]}}})";
    writeModelLists({{"lock_reverse_event", {"velk.lock.qx12", "velk.lock.qx13"}},
                     {"lock_reverse_prop", {"velk.lock.pv1"}},
                     {"lock_reverse_mirror", {"velk.lock.qx12", "velk.lock.qx13", "velk.lock.qx14"}},
                     {"lock_square_event", {"velk.lock.qx12"}},
                     {"lock_open_door", {"velk.lock.qx12"}}});
  }
  std::vector<json> quietEvents() { return manager_->eventsNamed("no_vibration"); }
  std::vector<json> propsMessages() { return manager_->sender->cloud("props"); }
};

TEST_F(SensorLockTest, QuietEventsFollowAVibrationAndRestartWithTheNext) {
  auto d = make<Z12SensorVibrationDevice>("vibration", "velk.e1", "velk.vibration.v1");
  d->onHeartbeat({{"13.1.85", Value(int64_t(1))}}, -40);  // a heartbeat does not start the count
  EXPECT_FALSE(d->isCounting());
  d->onReport({{"13.1.85", Value(int64_t(1))}}, -40, "");
  EXPECT_EQ(manager_->eventsNamed("vibration").size(), 1u);
  manager_->loop->advanceSeconds(4 * 60);
  EXPECT_EQ(quietEvents(), std::vector<json>({{60}, {120}}));
  d->onReport({{"13.1.85", Value("1")}}, -40, "");  // counting restarts from here
  manager_->loop->advanceSeconds(30 * 60);
  EXPECT_TRUE(d->isCounting());
  manager_->loop->advanceSeconds(60);  // idle 31 minutes after the last vibration
  EXPECT_FALSE(d->isCounting());
  manager_->loop->advanceSeconds(9 * 60);
  EXPECT_EQ(quietEvents(), std::vector<json>({{60}, {120}, {60}, {120}, {300}, {600}, {1200}, {1800}}));
  // A report of another value than 1 starts nothing; the device's removal ends its timer.
  for (int64_t other : {0, 2}) {
    d->onReport({{"13.1.85", Value(other)}}, -40, "");
    EXPECT_FALSE(d->isCounting()) << other;
  }
  d->onReport({{"13.1.85", Value(int64_t(1))}}, -40, "");
  d.reset();
  manager_->loop->advanceSeconds(120);
  EXPECT_EQ(quietEvents().size(), 8u);
}

TEST_F(SensorLockTest, NoLeakFromAHeartbeatIsNotUploaded) {
  auto d = std::make_shared<WleakProbe>(manager_, manager_->getZ12DeviceConfig("sensor_wleak"));
  ASSERT_TRUE(d->init("velk.f1", "velk.sensor_wleak.v1", "f1", "1.2", true));
  struct Case {
    const char* name;
    bool heartbeat;
    bool uploaded;
  };
  const Case cases[] = {{"no_leak", false, true}, {"no_leak", true, false}, {"leak", true, true}};
  for (const Case& c : cases) {
    const size_t before = manager_->events.size();
    d->uploadEvent(c.name, json::array(), c.heartbeat, false);
    EXPECT_EQ(manager_->events.size(), before + (c.uploaded ? 1 : 0)) << c.name << c.heartbeat;
  }
  d->onReport({{"3.1.85", Value(int64_t(0))}}, -40, "");
  EXPECT_EQ(manager_->eventsNamed("no_leak").size(), 2u);
}

TEST_F(SensorLockTest, VerificationCodesBecomeEventsByMethod) {
  auto lock = make<Z12LockDevice>("lock", "velk.11", "velk.lock.v1");
  struct Case {
    Value value;
    const char* event;  // "" for none
  };
  const Case cases[] = {{Value(int64_t(0x10001)), "fing_verified"}, {Value(int64_t(131073)), "psw_verified"},
                        {Value("196610"), "card_verified"},          {Value(int64_t(0x40000)), "key_verified"},
                        {Value(int64_t(0x5ffff)), "app_verified"},   {Value(int64_t(0x60000)), ""},
                        {Value(int64_t(7)), ""},                     {Value("not a number"), ""}};
  lock->onReport({}, -40, "");  // the first report's keep-alive, out of the way
  for (const Case& c : cases) {
    manager_->clearUploads();
    lock->onReport({{"13.1.85", c.value}}, -40, "");
    if (*c.event == '\0') {
      EXPECT_TRUE(manager_->events.empty()) << c.value.asString();
    } else {
      ASSERT_EQ(manager_->events.size(), 1u) << c.value.asString();
      EXPECT_EQ(manager_->events[0]["name"], c.event);
      EXPECT_EQ(manager_->events[0]["args"], json::array({std::stoll(c.value.asString())}));
    }
    EXPECT_TRUE(manager_->props.empty());  // never stored or uploaded as a property
  }
  manager_->clearUploads();
  lock->onHeartbeat({{"13.1.85", Value(int64_t(131073))}}, -40);  // a heartbeat's code is no event
  EXPECT_TRUE(manager_->events.empty());
}

TEST_F(SensorLockTest, ReverseAndSquareLockFollowTheModelLists) {
  struct Case {
    const char* model;
    std::vector<json> events;
    std::vector<json> props;
  };
  const Case cases[] = {
      {"velk.lock.qx13", {{1}}, {1}},  // an event, mirrored as the property by the event upload
      {"velk.lock.pv1", {}, {1}},      // only the property
      {"velk.lock.v1", {}, {1}},       // the ordinary property path
  };
  int n = 0;
  for (const Case& c : cases) {
    auto lock = make<Z12LockDevice>("lock", "velk.2" + std::to_string(n++), c.model);
    manager_->clearUploads();
    lock->onReport({{"13.5.85", Value(int64_t(1))}}, -40, "");
    EXPECT_EQ(manager_->eventsNamed("reverse_locked"), c.events) << c.model;
    EXPECT_EQ(manager_->propsNamed("reverse_locked"), c.props) << c.model;
  }
  auto qx12 = make<Z12LockDevice>("lock", "velk.29", "velk.lock.qx12");
  manager_->clearUploads();
  qx12->onReport({{"13.6.85", Value(int64_t(1))}, {"13.4.85", Value("in_unlocked")}}, -40, "");
  EXPECT_EQ(manager_->eventsNamed("square_locked"), std::vector<json>({{1}}));
  EXPECT_EQ(manager_->propsNamed("square_locked"), std::vector<json>{1});
  EXPECT_EQ(manager_->propsNamed("open_door"), std::vector<json>{0});
  EXPECT_EQ(manager_->propsNamed("lock_control_log"), std::vector<json>({"in_unlocked"}));

  // The event form of square_locked and open_door belong to that model and that text.
  struct Other {
    const char* model;
    const char* control;
  };
  for (const Other& o : {Other{"velk.lock.qx12", "locked"}, Other{"velk.lock.v1", "in_unlocked"}}) {
    auto lock = make<Z12LockDevice>("lock", "velk.2" + std::to_string(n++), o.model);
    manager_->clearUploads();
    const int64_t square = std::string(o.model) == "velk.lock.qx12" ? 0 : 1;
    lock->onReport({{"13.6.85", Value(square)}, {"13.4.85", Value(o.control)}}, -40, "");
    EXPECT_EQ(manager_->eventsNamed("square_locked").size(), square == 0 ? 1u : 0u) << o.model;
    EXPECT_EQ(manager_->propsNamed("square_locked"), std::vector<json>{square}) << o.model;
    EXPECT_TRUE(manager_->propsNamed("open_door").empty()) << o.model << " " << o.control;
  }
}

TEST_F(SensorLockTest, AReverseLockEventIsMirroredAsThePropertyOnlyForItsModels) {
  struct Case {
    const char* model;
    std::vector<json> props;
  };
  for (const Case& c : {Case{"velk.lock.qx14", {1}}, Case{"velk.lock.v1", {}}}) {
    auto lock = std::make_shared<LockProbe>(manager_, manager_->getZ12DeviceConfig("lock"));
    ASSERT_TRUE(lock->init("velk.30", c.model, "30", "1.2", true));
    manager_->clearUploads();
    lock->uploadEvent("reverse_locked", json::array({1}), false, false);
    EXPECT_EQ(manager_->eventsNamed("reverse_locked"), std::vector<json>({{1}})) << c.model;
    EXPECT_EQ(manager_->propsNamed("reverse_locked"), c.props) << c.model;
  }
}

TEST_F(SensorLockTest, AlarmsGoUpUnchangedAndKeyCountsAtOnce) {
  auto lock = make<Z12LockDevice>("lock", "velk.12", "velk.lock.v1");
  for (int i = 0; i < 2; ++i) {
    lock->onReport({{"13.7.85", Value(int64_t(4))}, {"13.2.85", Value("open")}, {"13.8.85", Value(int64_t(3))}}, -40,
                   "");
  }
  EXPECT_EQ(manager_->propsNamed("alarm").size(), 2u);
  EXPECT_EQ(manager_->propsNamed("door_state").size(), 1u);
  EXPECT_EQ(manager_->propsNamed("door_state_log").size(), 2u);
  EXPECT_EQ(manager_->propsNamed("ele_key_nums").size(), 2u);
  // The key and pry switches go up unchanged too.
  for (int i = 0; i < 2; ++i) {
    lock->onReport({{"13.9.85", Value(int64_t(1))}, {"13.10.85", Value(int64_t(0))}}, -40, "");
  }
  EXPECT_EQ(manager_->propsNamed("ele_key_enable"), std::vector<json>({1, 1}));
  EXPECT_EQ(manager_->propsNamed("pry_enable"), std::vector<json>({0, 0}));
}

TEST_F(SensorLockTest, UserIdsGoUpAsAResetThenTheGroupsASecondLater) {
  auto lock = make<Z12LockDevice>("lock", "velk.13", "velk.lock.v1");
  const json ids = json::array({{1, 2, 3}, {0, 0, 9}, "x", {4, 5}, {0, 7}});
  lock->onHeartbeat({{"13.20.85", Value(ids.dump())}}, -40);
  EXPECT_TRUE(propsMessages().empty());  // a heartbeat does not trigger the upload

  lock->onReport({{"13.20.85", Value(ids.dump())}}, -40, "");
  ASSERT_EQ(propsMessages().size(), 1u);
  const json reset = propsMessages()[0];
  EXPECT_EQ(reset["sid"], "velk.13");
  EXPECT_EQ(reset["model"], "velk.lock.v1");
  EXPECT_EQ(reset["params"]["uid_group_num"], -1);
  EXPECT_EQ(reset["params"].size(), 33u);
  EXPECT_EQ(reset["params"]["uid_group_31"], "");

  manager_->loop->advanceMs(999);
  EXPECT_EQ(propsMessages().size(), 1u);
  manager_->loop->advanceMs(1);
  ASSERT_EQ(propsMessages().size(), 2u);
  const json groups = propsMessages()[1]["params"];
  // Only an entry whose first two items are both 0 is left out.
  EXPECT_EQ(groups, json({{"uid_group_0", json::array({{1, 2, 3}, {4, 5}, {0, 7}}).dump()}, {"uid_group_num", 1}}));
}

TEST_F(SensorLockTest, NoUserIdIsLostAtAGroupBoundaryAndTheLatestListWins) {
  auto lock = make<Z12LockDevice>("lock", "velk.14", "velk.lock.v1");
  json ids = json::array();
  for (int i = 1; i <= 60; ++i) ids.push_back({i, i});
  lock->onReport({{"13.20.85", Value(json::array({{9, 9}}).dump())}}, -40, "");
  lock->onReport({{"13.20.85", Value(ids.dump())}}, -40, "");  // before the first list went up
  manager_->loop->advanceSeconds(2);
  const auto messages = propsMessages();
  ASSERT_EQ(messages.size(), 3u);  // two resets, one group upload
  const json& params = messages[2]["params"];
  EXPECT_EQ(params["uid_group_num"], 2);
  json all = json::array();
  for (const char* key : {"uid_group_0", "uid_group_1"}) {
    for (const json& entry : json::parse(params[key].get<std::string>())) all.push_back(entry);
  }
  EXPECT_EQ(all, ids);
  EXPECT_EQ(json::parse(params["uid_group_0"].get<std::string>()).size(), 49u);
}

// A "props" message of the lock: its length as the hub gets it, and its parameters.
struct UidUpload {
  size_t bytes;
  json params;
};

TEST_F(SensorLockTest, TwoHundredFiftySixUserIdsGoUpInMessagesTheHubTakes) {
  auto lock = make<Z12LockDevice>("lock", "velk.16", "velk.lock.v1");
  json ids = json::array();
  for (int n = 1; n <= 256; ++n) ids.push_back({n, 1 + n % 4});
  lock->onReport({{"13.20.85", Value(ids.dump())}}, -40, "");
  manager_->loop->advanceSeconds(2);
  std::vector<UidUpload> uploads;
  for (const json& m : propsMessages()) uploads.push_back({ISender::Serialise(m).size(), m["params"]});
  ASSERT_GE(uploads.size(), 3u);  // the reset, then the groups in more than one message
  EXPECT_EQ(uploads[0].params["uid_group_num"], -1);

  json all = json::array();
  std::vector<size_t> sizes;
  int count = -1;
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_LE(uploads[i].bytes, ISender::kHubPacketLimit) << "message " << i;
    if (i == 0) continue;
    const json& params = uploads[i].params;
    if (params.contains("uid_group_num")) {
      EXPECT_EQ(i, uploads.size() - 1) << "the count goes last";
      count = params["uid_group_num"];
    }
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.key() == "uid_group_num") continue;
      // Groups keep their order across messages, each whole in one of them.
      EXPECT_EQ(it.key(), "uid_group_" + std::to_string(sizes.size()));
      const json group = json::parse(it.value().get<std::string>());
      sizes.push_back(group.size());
      for (const json& entry : group) all.push_back(entry);
    }
  }
  EXPECT_EQ(count, 6);
  EXPECT_EQ(sizes, std::vector<size_t>({49, 50, 50, 50, 50, 7}));
  EXPECT_EQ(all, ids);
  // As one message, the groups would be longer than the hub takes.
  json one = json::object();
  for (size_t i = 1; i < uploads.size(); ++i) one.update(uploads[i].params);
  EXPECT_GT(ISender::Serialise(one).size(), ISender::kHubPacketLimit);
}

TEST_F(SensorLockTest, AGroupLongerThanAPacketIsLoggedAndTheCountWithheld) {
  auto lock = make<Z12LockDevice>("lock", "velk.17", "velk.lock.v1");
  json fits = json::array();
  for (int n = 1; n <= 49; ++n) fits.push_back({n, 1});
  json ids = fits;
  for (int n = 50; n <= 52; ++n) ids.push_back({n, std::string(400, 'k')});  // the second group
  lock->onReport({{"13.20.85", Value(ids.dump())}}, -40, "");
  manager_->loop->advanceSeconds(2);
  const auto messages = propsMessages();
  ASSERT_EQ(messages.size(), 2u);
  // The group that fits still goes up; the count is not sent, so the cloud keeps the reset's -1.
  EXPECT_EQ(messages[1]["params"], json({{"uid_group_0", fits.dump()}}));
  EXPECT_TRUE(log_.contains("user-id group uid_group_1 (3 ids"));
  EXPECT_TRUE(log_.contains("uid_group_num not sent"));
}

TEST_F(SensorLockTest, EncryptionStateIsAnsweredFromTheRead) {
  auto lock = make<Z12LockDevice>("lock", "velk.15", "velk.lock.v1");
  lock->handleGetEncryptState(31);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["cmd"], "read");
  answerLast("velk.15", "read_rsp", json::array({{{"res_name", "13.17.85"}, {"value", 1}, {"error_code", 0}}}));
  ASSERT_FALSE(manager_->sender->cloudMsgs.empty());
  EXPECT_EQ(manager_->sender->cloudMsgs.back(), json({{"id", 31}, {"result", json::array({1})}, {"code", 0}}));

  lock->handleGetEncryptState(32);
  answerLast("velk.15", "read_rsp", json::array({{{"res_name", "13.17.85"}, {"value", 0}, {"error_code", -5020}}}));
  EXPECT_EQ(test::LastOf(manager_->sender->cloudMsgs),
            json({{"id", 32}, {"error", {{"code", -5020}, {"message", ErrorCodeToString(-5020)}}}}));

  // A read that is not answered in time is answered as timed out.
  lock->handleGetEncryptState(34);
  for (int tick = 0; tick < 6; ++tick) manager_->zb->port().checkPendingTimeouts();
  EXPECT_EQ(test::LastOf(manager_->sender->cloudMsgs),
            json({{"id", 34}, {"error", {{"code", kTimeout}, {"message", ErrorCodeToString(kTimeout)}}}}));

  // No answer reaches a lock removed while its read is pending.
  lock->handleGetEncryptState(33);
  const size_t before = manager_->sender->cloudMsgs.size();
  lock.reset();
  answerLast("velk.15", "read_rsp", json::array({{{"res_name", "13.17.85"}, {"value", 1}, {"error_code", 0}}}));
  EXPECT_EQ(manager_->sender->cloudMsgs.size(), before);
}

}  // namespace
}  // namespace velk
