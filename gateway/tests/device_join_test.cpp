// Joining, leaving and the coordinator settings of the device manager, through the real Zigbee
// message layer on a hand-driven loop: the join window and its indicator words, announcements
// turned into devices and stored keys, removals and leaves clearing registry, store and arming
// lists, the firmware target's removal, and the coordinator queries' answers, codes and time-outs.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "support/last_of.h"
#include "support/z30_fixture.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;

// Did of the Zigbee 1.2 plug. Several coordinator queries below name it without joining it first,
// and their commands are sent all the same.
const char* kPlug = "velk.1a";

// These tests push joins, leaves and removals into the manager and then look for the effects in
// three places: the keys in store_, the indicator words and cloud messages in sender_, and the
// coordinator commands, which commandsOf picks out of the captured log by resource name. Time
// moves when a test advances loop_, so windows and delays end at exact seconds. Tests that need a
// device from an earlier run fill the store and build the manager again.
class DeviceJoinTest : public test::ManagerFixture {
 public:
  void joinPlug() { join(kPlug, "1a", "velk.plug.v1", "1.2", "1.0.0_0030"); }
  // dev_list is stored as the text of a JSON array; text that does not parse throws and fails the
  // test.
  std::vector<std::string> devList() {
    std::vector<std::string> out;
    for (auto& d : json::parse(store_->get("dev_list").asString())) out.push_back(d);
    return out;
  }
};

// The function is static, so no manager is needed. The number after the underscore, or the whole
// version if there is none, decides the suffix.
TEST(ModelIdAmendTest, TwoPartModelsTakeTheirGeneration) {
  struct Case {
    const char* model;
    const char* version;
    const char* amended;
  };
  // By number: 9 and -7 give v1, 12 gives v2, 21 gives v3 and 30 leaves the model bare. A model
  // that already has three parts is returned unchanged whatever its version.
  const Case cases[] = {
      {"velk.kind", "3.0.0_0012", "velk.kind.v2"}, {"velk.kind", "0021", "velk.kind.v3"},
      {"velk.kind", "0030", "velk.kind"},          {"velk.kind", "1.0.0_0009", "velk.kind.v1"},
      {"velk.kind", "1_-7", "velk.kind.v1"},       {"velk.a.b", "1.0.0_0001", "velk.a.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceManager::modelIdAmend(c.model, c.version), c.amended) << c.version;
  // A version whose last part holds no number throws, so a caller has to expect an exception.
  EXPECT_THROW(DeviceManager::modelIdAmend("velk.kind", "1.0.0_x"), std::invalid_argument);
}

TEST_F(DeviceJoinTest, TheJoinWindowTimesOutOnceAndTheIndicatorHearsIt) {
  LogCapture log;
  manager_->startDeviceJoin(60, 0, 0, "", "", "");
  EXPECT_EQ(sender_->words(), std::vector<std::string>{"scan_dev_join"});
  // Resource 8.0.2109 carries the window's length in seconds: 60 opens it here and a later 0
  // closes it.
  ASSERT_EQ(commandsOf(log, "8.0.2109").size(), 1u);
  EXPECT_EQ(commandsOf(log, "8.0.2109")[0]["params"][0]["value"], 60);
  // One second before the end nothing may have been said beyond the opening word.
  loop_->advanceSeconds(59);
  EXPECT_EQ(sender_->words().size(), 1u);
  loop_->advanceSeconds(2);  // the window ends, the coordinator's is closed a second later
  EXPECT_EQ(sender_->words(), (std::vector<std::string>{"scan_dev_join", "dev_join_fail"}));
  EXPECT_EQ(test::LastOf(commandsOf(log, "8.0.2109"))["params"][0]["value"], 0);
  // The cloud closing the same window adds no second failure.
  manager_->stopDeviceJoin();
  // The time-out has already told the indicator, so the late stop must not report the failure a
  // second time.
  EXPECT_EQ(sender_->joinFailReports, 0);
  EXPECT_EQ(sender_->words().size(), 2u);

  // A window that the cloud closes without a join reports the failure through the sender.
  manager_->startDeviceJoin(30, 1, 0, "", "", "");
  // This stop comes before the 30 seconds are over, and the failure goes out as a report instead
  // of an indicator word.
  manager_->stopDeviceJoin();
  EXPECT_EQ(sender_->joinFailReports, 1);
  // Well past the 30 seconds the last word is still the opening one, which shows that the stop
  // also cancelled the window's timer.
  loop_->advanceSeconds(60);
  EXPECT_EQ(test::LastOf(sender_->words()), "scan_dev_join");
  // A Zigbee 1.2 join ends the window: no failure either way.
  manager_->startDeviceJoin(30, 0, 0, "", "", "");
  joinPlug();
  manager_->stopDeviceJoin();
  loop_->advanceSeconds(60);
  EXPECT_EQ(sender_->joinFailReports, 1);
  EXPECT_EQ(test::LastOf(sender_->words()), "dev_join_success");
  // The join alone ends the window: when it would have run out, nothing fails.
  manager_->startDeviceJoin(30, 0, 0, "", "", "");
  join("velk.2b", "2b", "velk.plug.v1", "1.2", "1.0.0_0030");
  // At 31 seconds the timer of the 30-second window would have fired; a dev_join_fail after the
  // success would mean the join left it running.
  loop_->advanceSeconds(31);
  EXPECT_EQ(test::LastOf(sender_->words()), "dev_join_success");
  EXPECT_EQ(sender_->joinFailReports, 1);
  // Zero duration: the coordinator is told, the indicator is not.
  const size_t words = sender_->words().size();
  manager_->startDeviceJoin(0, 0, 0, "", "", "");
  EXPECT_EQ(sender_->words().size(), words);
}

// Both install-code commands must be sent, yet the log they are read from must not hold the code.
// The search uses the first 16 characters, so a code logged without its tail is found too.
TEST_F(DeviceJoinTest, InstallCodeJoinsNeverLogTheCode) {
  LogCapture log;
  manager_->startDeviceJoin(60, 1, 2, "velk.spec.v1", "00158d0001", "83FED3407A939723A5C639B26916D505C3B5");
  EXPECT_FALSE(commandsOf(log, "8.0.2085").empty());
  EXPECT_FALSE(commandsOf(log, "8.0.2081").empty());
  EXPECT_EQ(log.text().find("83FED3407A939723"), std::string::npos);
}

// An NFC join and an unknown join type open nothing at the coordinator; the indicator still
// shows the window.
TEST_F(DeviceJoinTest, JoinsWithoutACoordinatorWindowStillShowTheirs) {
  // Each pair holds the second and third arguments of startDeviceJoin. The trace shows them as 11
  // and 20.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first * 10 + c.second);
    // The first window is still open when the second one starts. Clearing the words here shows
    // that the second start says its own opening word and no failure for the window it replaces.
    sender_->clear();
    LogCapture log;
    manager_->startDeviceJoin(60, c.first, c.second, "", "", "");
    EXPECT_TRUE(commands(log).empty()) << log.text();
    EXPECT_EQ(sender_->words(), std::vector<std::string>{"scan_dev_join"});
  }
}

TEST_F(DeviceJoinTest, AnnouncementsBecomeDevicesWithTheirKeys) {
  struct Case {
    const char* did;
    const char* mac;
    const char* model;
    const char* zbVer;
    bool made;
    const char* storedModel;
    const char* storedVersion;
  };
  // The manager may change what was announced: tesko.plug.v1 is stored as velk.plug.v1, and the
  // light's 3.0 is stored as 1.2, so the device is also built with the Zigbee 1.2 protocol.
  const Case cases[] = {
      {"velk.1a", "1a", "velk.plug.v1", "1.2", true, "velk.plug.v1", "1.2"},
      {"velk.2b", "2b", "tesko.plug.v1", "1.2", true, "velk.plug.v1", "1.2"},
      // One of the listed models announces 3.0 but is a Zigbee 1.2 device.
      {"velk.3c", "3c", "velk.light.v9", "3.0", true, "velk.light.v9", "1.2"},
      // No type: not made, but the keys are written.
      {"velk.4d", "4d", "velk.other.v1", "1.2", false, "velk.other.v1", "1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.did);
    join(c.did, c.mac, c.model, c.zbVer, "1.0.0_0030");
    auto device = manager_->getDevice(c.did);
    EXPECT_EQ(static_cast<bool>(device), c.made);
    // The last case makes no device, so the protocol is read just where one exists.
    if (device) {
      EXPECT_EQ(device->getProtocolType(), kProtocolZ12);
    }
    EXPECT_EQ(store_->get(std::string(c.did) + ".model").asString(), c.storedModel);
    EXPECT_EQ(store_->get(std::string(c.did) + ".version").asString(), c.storedVersion);
    EXPECT_EQ(store_->get(std::string(c.did) + ".mac").asString(), c.mac);
  }
  // velk.4d has its keys but is missing from dev_list, which holds the devices that were made.
  EXPECT_EQ(devList(), (std::vector<std::string>{"velk.1a", "velk.2b", "velk.3c"}));
  // The backup mark is looked for after two more seconds of loop time. The three words match the
  // three devices made; velk.4d brought none.
  loop_->advanceSeconds(2);
  EXPECT_EQ(store_->get("velk.1a.backup").asString(), "true");
  EXPECT_EQ(sender_->words(), std::vector<std::string>(3, "dev_join_success"));

  // Ids that would name files outside the store are dropped before anything is stored.
  LogCapture log;
  // The first announcement has a bad did, the second a good did with a bad mac. Counting the keys
  // shows that neither left a partial entry behind.
  const size_t keys = store_->kv.size();
  join("velk.1a/../../x", "1a", "velk.plug.v1", "1.2");
  join("velk.5e", "../5e", "velk.plug.v1", "1.2");
  EXPECT_EQ(store_->kv.size(), keys);
  EXPECT_EQ(log.count("dropped join announcement"), 2u);
}

TEST_F(DeviceJoinTest, RemovalsAndLeavesClearRegistryStoreAndArmingLists) {
  join("velk.1a", "1a", "velk.magnet.v1", "1.2", "1.0.0_0030");
  join("velk.2b", "2b", "velk.magnet.v1", "1.2", "1.0.0_0030");
  // The arguments fill the home, away and sleep lists in that order: both magnets at home, velk.1a
  // also away, none for sleep. Number 1 is the home list.
  manager_->getArmingLists()->handleSecurityDevices({"velk.1a", "velk.2b"}, {"velk.1a"}, {}, true);
  ASSERT_EQ(manager_->getArmingLists()->list(1).size(), 2u);
  // Drops the words and messages of the joins, so that index 0 below is the removal itself.
  sender_->clear();
  LogCapture log;
  manager_->removeZ12Device("velk.1a");
  EXPECT_FALSE(manager_->getDevice("velk.1a"));
  // Removal has to clear each key that belongs to the did, and the lists in the store have to be
  // rewritten as well as those in memory.
  EXPECT_FALSE(store_->hasAnyOf("velk.1a"));
  EXPECT_EQ(devList(), std::vector<std::string>{"velk.2b"});
  EXPECT_EQ(store_->get("home_dev_list").asString(), R"(["velk.2b"])");
  EXPECT_EQ(store_->get("away_dev_list").asString(), "[]");
  // The parameter "1" marks a removal that was asked for; the device that leaves by itself further
  // down reports "0".
  EXPECT_EQ(sender_->cloud("event.remove").at(0)["params"], json::array({"1"}));
  EXPECT_EQ(commandsOf(log, "8.0.2082").at(0)["params"][0]["value"], "velk.1a");
  EXPECT_EQ(sender_->words(), std::vector<std::string>{"scan_dev_remove"});
  // Unknown did: nothing at all.
  manager_->removeZ12Device("velk.99");
  EXPECT_EQ(sender_->words().size(), 1u);

  // The device leaves by itself: reported as not requested.
  manager_->onDeviceLeave("velk.2b");
  EXPECT_FALSE(manager_->getDevice("velk.2b"));
  EXPECT_EQ(sender_->cloud("event.remove").at(1)["params"], json::array({"0"}));
  EXPECT_EQ(store_->get("home_dev_list").asString(), "[]");
  // An unknown did still rewrites the lists and tells the indicator; a bad one is dropped.
  manager_->onDeviceLeave("velk.77");
  // The three words are those of the removal, of velk.2b's leave and of this unknown did.
  EXPECT_EQ(sender_->words().size(), 3u);
  // The did is checked before anything else happens, so the word count stays at three.
  manager_->onDeviceLeave("../../etc");
  EXPECT_EQ(sender_->words().size(), 3u);
  EXPECT_TRUE(log.contains("dropped leave of an invalid did"));
}

// A bound Zigbee 3.0 device is removed by its cloud did, which the arming lists hold.
TEST_F(DeviceJoinTest, RemovingABoundZigbee30DeviceClearsItsCloudDidEverywhere) {
  // The keys of a device that finished its binding in an earlier run: the store is keyed by the
  // Zigbee did velk.4d, while korvex_did holds the id the cloud uses.
  const std::pair<const char*, const char*> stored[] = {{"dev_list", R"(["velk.4d"])"}, {"velk.4d.mac", "4d"},
                                                        {"velk.4d.model", "velk.motion.v3"}, {"velk.4d.version", "3.0"},
                                                        {"velk.4d.korvex_did", "1234567"},
                                                        {"velk.4d.auth_status", "AuthDone"}};
  for (const auto& kv : stored) store_->set(kv.first, Value(kv.second));
  // The manager loads its devices from the store when it is built, so the keys must be set before
  // this call.
  makeManager();
  ASSERT_TRUE(manager_->hasZ30Device("1234567"));
  // Home and sleep get the cloud did. A removal that looked for velk.4d in these lists would leave
  // 1234567 behind.
  manager_->getArmingLists()->handleSecurityDevices({"1234567"}, {}, {"1234567"}, true);
  ASSERT_EQ(manager_->getArmingLists()->list(1).size(), 1u);
  int result = 0;
  manager_->setOtaResultCallback([&](int r) { result = r; });
  manager_->setOtaDevice("1234567");
  manager_->setOtaDevice("7654321");  // no such device: the target stays
  sender_->clear();
  LogCapture log;
  manager_->removeZ30Device("1234567");
  // The upgrade's result 12 arrives inside the removal call, without any loop time passing.
  EXPECT_EQ(result, 12);
  EXPECT_FALSE(manager_->getDevice("velk.4d"));
  EXPECT_FALSE(manager_->hasZ30Device("1234567"));
  // Number 3 is the sleep list; both lists are empty in memory here and in the store below.
  EXPECT_TRUE(manager_->getArmingLists()->list(1).empty());
  EXPECT_TRUE(manager_->getArmingLists()->list(3).empty());
  EXPECT_EQ(store_->get("home_dev_list").asString(), "[]");
  EXPECT_EQ(store_->get("sleep_dev_list").asString(), "[]");
  EXPECT_FALSE(store_->hasAnyOf("velk.4d"));
  // The cloud did is turned back into the Zigbee did for the coordinator, which is sent velk.4d.
  EXPECT_EQ(test::LastOf(commandsOf(log, "8.0.2082"))["params"][0]["value"], "velk.4d");
  EXPECT_EQ(sender_->words(), std::vector<std::string>{"scan_dev_remove"});
}

// A bound wall switch of the BACnet type speaks in resources: its heartbeat reaches its Zigbee 3.0
// face as a heartbeat, which answers with the keep-alive property.
TEST_F(DeviceJoinTest, ABacnetSwitchTakesItsHeartbeatAsOne) {
  // Ties the model to its type. Each temporary stream closes at the end of its statement, so the
  // text is on disk before makeManager reads it.
  std::ofstream(root_ + "conf/type_models_map.conf") << R"({"z30_tesko_switch_tl":["velk.switch.t1"]})";
  // The translation tables are empty, so the property expected below cannot come from a translated
  // resource; the device's heartbeat handling has to produce it.
  std::ofstream(root_ + "conf/devices/z30_tesko_switch_tl.conf")
      << R"({"type":"z30_tesko_switch_tl","mode":"alway_wake","props":{},
            "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})";
  const std::pair<const char*, const char*> stored[] = {{"dev_list", R"(["velk.5e"])"}, {"velk.5e.mac", "5e"},
                                                        {"velk.5e.model", "velk.switch.t1"}, {"velk.5e.version", "3.0"},
                                                        {"velk.5e.korvex_did", "94"}, {"velk.5e.auth_status", "AuthDone"}};
  for (const auto& kv : stored) store_->set(kv.first, Value(kv.second));
  makeManager();
  // Whatever the manager sends while starting is dropped, so the single message counted below
  // belongs to the heartbeat.
  sender_->clear();
  deliver({{"cmd", "heartbeat"},
           {"rssi", -60},
           {"params", json::array({{{"did", "velk.5e"},
                                    {"res_list", json::array({{{"res_name", "8.0.2007"}, {"value", 200}}})}}})}});
  auto props = sender_->cloud("properties_changed");
  ASSERT_EQ(props.size(), 1u);
  // The property goes out under the cloud did 94, although the heartbeat named velk.5e.
  EXPECT_EQ(props[0]["params"][0], json({{"did", "94"}, {"piid", 2}, {"siid", 10}, {"value", "keepalive"}}));
}

TEST_F(DeviceJoinTest, RemovingTheUpgradeTargetEndsTheUpgradeAndDelaysItsLeave) {
  joinPlug();
  int result = 0;
  manager_->setOtaResultCallback([&](int r) { result = r; });
  manager_->setOtaDevice(kPlug);
  sender_->clear();
  manager_->removeZ12Device(kPlug);
  // The waiting upgrade is told at once, but the cloud message about the removal is held back.
  EXPECT_EQ(result, 12);
  EXPECT_TRUE(sender_->cloud("event.remove").empty());
  // Six seconds are enough for the delayed message to go out, and it must go out exactly once.
  loop_->advanceSeconds(6);
  EXPECT_EQ(sender_->cloud("event.remove").size(), 1u);
}

TEST_F(DeviceJoinTest, AZigbee30DeviceLeavingWhileAuthenticatingIsNotAnnounced) {
  // Announced as 3.0 and given no answers, the device is registered but its authentication stays
  // unfinished.
  join("velk.3c", "3c", "velk.spec.v1", "3.0");
  ASSERT_TRUE(z30("velk.3c"));
  sender_->clear();
  manager_->onDeviceLeave("velk.3c");
  EXPECT_FALSE(manager_->getDevice("velk.3c"));
  // No indicator word is said, unlike for a Zigbee 1.2 leave, but the registry entry and the
  // stored keys still have to go.
  EXPECT_TRUE(sender_->words().empty());
  EXPECT_FALSE(store_->hasAnyOf("velk.3c"));
  // Its watch timers go with it.
  loop_->advanceSeconds(60);
}

// The whole store must end empty, dev_list and settings included, and the coordinator gets a
// single wipe command.
TEST_F(DeviceJoinTest, CleaningWipesEverything) {
  joinPlug();
  LogCapture log;
  manager_->cleanDeviceList();
  EXPECT_TRUE(manager_->getAllDevices().empty());
  EXPECT_TRUE(store_->kv.empty());
  EXPECT_EQ(commandsOf(log, "8.0.2145").size(), 1u);
}

// The manager answers these queries later, from the reply or the time-out of the command it sent.
// The helper plays that round trip in one call, so a test can compare just the final answer.
class CoordinatorTest : public test::ManagerFixture {
 public:
  // Runs `ask`, then answers its command with `results` (null: no answer, the command times out).
  json query(const std::function<void()>& ask, const json& results) {
    // Clearing first ties the returned message to this query and not to an earlier one on the same
    // manager.
    sender_->clear();
    LogCapture log;
    ask();
    auto sent = commands(log);
    // A query that sent no command yields a null JSON, which matches none of the expected answers
    // below.
    if (sent.empty()) return json();
    if (results.is_null()) {
      // Repeated checks let the command use up its waiting time and any repeats before it is given
      // up.
      for (int i = 0; i < 6; ++i) zb_->port().checkPendingTimeouts();
    } else {
      answer(sent.back(), results);
    }
    // Answers come in two shapes: plain codes among the responses, results and error objects among
    // the cloud messages. A response wins if both are there.
    if (!sender_->responses.empty()) return sender_->responses.back();
    return sender_->cloudMsgs.empty() ? json() : sender_->cloudMsgs.back();
  }
};

TEST_F(CoordinatorTest, QueriesAnswerValuesCodesAndTimeOuts) {
  const std::string info = root_ + "coordinator.info";
  manager_->setCoordinatorInfoPath(info);
  auto value = [](const json& v) { return json::array({{{"res_name", "x"}, {"error_code", 0}, {"value", v}}}); };
  // The resource name x is no real one: the queries answered with it do not compare names. Reading
  // the deletion protection does, and its case has to name 8.0.2152.
  auto code = [](int c) { return json::array({{{"res_name", "x"}, {"error_code", c}}}); };
  DeviceManager& m = *manager_;
  struct Case {
    const char* name;
    std::function<void()> ask;
    json results;
    json expected;
  };
  // Time-outs are not uniform: channel, version and polling give -5033, info and downgrade -5032.
  // An answer of the wrong form gives -4004. Power counts as high from 14.0, so 13.9 has state 0.
  // When several results come back for the deletion setting, the last code counts: 0 then -3
  // answers -3.
  const std::vector<Case> cases = {
      {"channel without description", [&] { m.getZigbeeChannel(1); }, value(15), {{"id", 1}, {"result", {15}}}},
      {"channel refused", [&] { m.getZigbeeChannel(1); }, code(-5001),
       {{"id", 1}, {"error", {{"code", -5001}, {"message", ErrorCodeToString(-5001)}}}}},
      {"channel malformed", [&] { m.getZigbeeChannel(1); }, json::array(),
       {{"id", 1}, {"error", {{"code", -4004}, {"message", "inner error"}}}}},
      {"version", [&] { m.getZigbeeVersion(2); }, value("1.2.3"), {{"id", 2}, {"result", {"1.2.3"}}}},
      {"version timed out", [&] { m.getZigbeeVersion(2); }, nullptr,
       {{"id", 2}, {"error", {{"code", -5033}, {"message", "timeout"}}}}},
      {"info", [&] { m.getCoordinatorInfo(3); }, value("{}"), {{"from", -1}, {"id", 3}, {"code", 0}}},
      {"info timed out", [&] { m.getCoordinatorInfo(3); }, nullptr, {{"from", -1}, {"id", 3}, {"code", -5032}}},
      {"power high", [&] { m.getTransmitPower(4); }, value(14.0), {{"id", 4}, {"result", {{"power", 14.0}, {"state", 1}}}}},
      {"power low", [&] { m.getTransmitPower(4); }, value(13.9), {{"id", 4}, {"result", {{"power", 13.9}, {"state", 0}}}}},
      {"set power", [&] { m.setTransmitPower(10.5, 5); }, code(0), {{"id", 5}, {"result", {"ok"}}}},
      {"set power refused", [&] { m.setTransmitPower(99, 5); }, code(-5005),
       {{"id", 5}, {"error", {{"code", -5005}, {"message", ErrorCodeToString(-5005)}}}}},
      {"set power malformed", [&] { m.setTransmitPower(1, 5); }, json::object(),
       {{"id", 5}, {"error", {{"code", -4004}, {"message", "inner error"}}}}},
      {"downgrade timed out", [&] { m.setSubdevDowngrade(6, kPlug, true); }, nullptr,
       {{"from", -1}, {"id", 6}, {"code", -5032}}},
      {"downgrade refused", [&] { m.setSubdevDowngrade(6, kPlug, true); }, code(-4001),
       {{"from", -1}, {"id", 6}, {"code", -4001}}},
      {"polling", [&] { m.setDevicePolling(7, kPlug, 30); }, code(0), {{"from", -1}, {"id", 7}, {"code", 0}}},
      {"polling timed out", [&] { m.setDevicePolling(7, kPlug, 30); }, nullptr,
       {{"from", -1}, {"id", 7}, {"code", -5033}}},
      {"deletion set: last code", [&] { m.setSubdevPreventAccidentalDeletion(json::array({{{"did", kPlug}, {"mode", 1}}}), 8); },
       json::array({{{"error_code", 0}}, {{"error_code", -3}}}), {{"from", -1}, {"id", 8}, {"code", -3}}},
      {"deletion get", [&] { m.getSubdevPreventAccidentalDeletion(json::array({kPlug}), 9); },
       json::array({{{"res_name", "8.0.2152"}, {"error_code", 0}, {"value", {1}}}}), {{"id", 9}, {"result", {1}}}},
      {"deletion get of a foreign resource", [&] { m.getSubdevPreventAccidentalDeletion(json::array({kPlug}), 9); },
       json::array({{{"res_name", "8.0.2153"}, {"error_code", 0}, {"value", {1}}}}),
       {{"from", -1}, {"id", 9}, {"code", -4004}}},
  };
  // All cases share one manager, and the description file is written after the loop, so the
  // channel cases in it are answered without one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(c.ask, c.results), c.expected);
  }
  // The description is passed on whole as text after the channel, also beside a time-out.
  std::ofstream(info) << R"({"channel": 15, "pan_id": 4660})";
  // The file is read when the channel is asked for, with no new manager needed. The expected text
  // has lost the file's spaces, so it is parsed and written out again, not copied.
  EXPECT_EQ(query([&] { m.getZigbeeChannel(1); }, value(15)),
            json({{"id", 1}, {"result", {15, R"({"channel":15,"pan_id":4660})"}}}));
  // On a time-out the answer carries an error and a result side by side, and the description is
  // then the result's first element.
  EXPECT_EQ(query([&] { m.getZigbeeChannel(1); }, nullptr),
            json({{"id", 1}, {"error", {{"code", -5033}, {"message", "timeout"}}}, {"result", {R"({"channel":15,"pan_id":4660})"}}}));
}

TEST_F(CoordinatorTest, AResourceWriteGivesTheFirstResultsCodeOrTimeout) {
  std::vector<int> codes;
  // Each code handed to the callable is kept, so the final list shows both the values and how
  // often it was called.
  auto write = [&] { manager_->writeResource(kPlug, "8.0.2005", json(3), [&](int c) { codes.push_back(c); }); };
  // The first result decides: -5005 is reported although the second result is 0.
  query(write, json::array({{{"res_name", "8.0.2005"}, {"error_code", -5005}}, {{"error_code", 0}}}));
  query(write, nullptr);
  query(write, json::object());  // unreadable: the callable is not called
  // A null callable is allowed, and a time-out must get through without calling it.
  query([&] { manager_->writeResource(kPlug, "8.0.2005", json(3), nullptr); }, nullptr);
  EXPECT_EQ(codes, (std::vector<int>{-5005, -5033}));
}

TEST_F(CoordinatorTest, CloudIdsAreTranslatedForTheCoordinator) {
  join(kPlug, "1a", "velk.plug.v1", "1.2", "1.0.0_0030");
  LogCapture log;
  // An id that no device holds is left out of the question, so just the plug remains.
  manager_->getSubdevPreventAccidentalDeletion(json::array({kPlug, "12345"}), 1);
  EXPECT_EQ(test::LastOf(commands(log))["params"][0]["value"], json::array({kPlug}));
  // A numeric cloud id that no device holds: the command carries an empty did.
  manager_->setSubdevDowngrade(2, "12345", false);
  EXPECT_EQ(test::LastOf(commands(log))["did"], "");
  // In the setting, by contrast, the entry of an unknown id stays in the list with an empty did
  // and keeps its mode and spec list.
  manager_->setSubdevPreventAccidentalDeletion(
      json::array({{{"did", "12345"}, {"mode", 1}, {"zeb_spec", {1}}}, {{"did", kPlug}, {"mode", 0}}}), 3);
  EXPECT_EQ(test::LastOf(commands(log))["params"][0]["value"],
            json::array({{{"did", ""}, {"mode", 1}, {"zeb_spec", {1}}}, {{"did", kPlug}, {"mode", 0}}}));
  // Polling keeps a numeric id that no device holds.
  manager_->setDevicePolling(4, "12345", 30);
  EXPECT_EQ(test::LastOf(commands(log))["did"], "12345");
  // The signal value goes out unchanged, as a write to resource 200.1.11.
  manager_->routerSignal(-48);
  EXPECT_EQ(test::LastOf(commands(log))["params"][0], json({{"res_name", "200.1.11"}, {"value", -48}}));
}

// A BACnet wall switch is protected by its mode alone: its spec list stays behind.
TEST_F(CoordinatorTest, ABacnetSwitchIsProtectedWithoutItsSpecList) {
  // Opening the file this way replaces its content, so the plug row is written again beside the
  // switch.
  std::ofstream(root_ + "conf/type_models_map.conf")
      << R"({"plug":["velk.plug.v1"],"z30_tesko_switch_tl":["velk.switch.t1"]})";
  std::ofstream(root_ + "conf/devices/z30_tesko_switch_tl.conf")
      << R"({"type":"z30_tesko_switch_tl","mode":"alway_wake","props":{},
            "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})";
  makeManager();
  LogCapture log;
  // A joining Zigbee 3.0 device is asked for resource 8.0.2086, and the test has to answer that
  // read before the device has a cloud id.
  join("velk.3c", "3c", "velk.switch.t1", "3.0");
  auto reads = commandsOf(log, "8.0.2086");
  ASSERT_FALSE(reads.empty()) << log.text();
  // The answer is hexadecimal and the cloud id its decimal form: 1a is 26 and, for the second
  // device, 2b is 43.
  answer(reads.back(), json::array({{{"res_name", "8.0.2086"}, {"error_code", 0}, {"value", "1a"}}}));
  join("velk.4d", "4d", "velk.spec.v1", "3.0");
  // The captured log still holds the switch's read, so the newest one, at the back, is the one to
  // answer.
  reads = commandsOf(log, "8.0.2086");
  ASSERT_FALSE(reads.empty()) << log.text();
  answer(reads.back(), json::array({{{"res_name", "8.0.2086"}, {"error_code", 0}, {"value", "2b"}}}));
  // Both entries use cloud ids and carry a spec list, so the type of the device is what makes the
  // difference.
  manager_->setSubdevPreventAccidentalDeletion(json::array({{{"did", "26"}, {"mode", 1}, {"zeb_spec", {1}}},
                                                            {{"did", "43"}, {"mode", 1}, {"zeb_spec", {2}}}}),
                                               3);
  // Both ids come out as Zigbee dids. The switch entry has lost zeb_spec, while the other device
  // keeps its list.
  EXPECT_EQ(test::LastOf(commands(log))["params"][0]["value"],
            json::array({{{"did", "velk.3c"}, {"mode", 1}}, {{"did", "velk.4d"}, {"mode", 1}, {"zeb_spec", {2}}}}));
  // The polling interval of a bound device named by its cloud id goes to its Zigbee did.
  manager_->setDevicePolling(4, "43", 30);
  EXPECT_EQ(test::LastOf(commands(log))["did"], "velk.4d");
}

// The controller's template and install-code questions go to the cloud; a good answer is
// written back to the coordinator, a refusal writes nothing.
TEST_F(CoordinatorTest, TemplateAndInstallCodeAnswersAreWrittenBack) {
  LogCapture log;
  manager_->onTemplateRequest("velk.spec.v1");
  manager_->onInstallCodeRequest("00158d0001");
  // Each recorded question is a pair of its subject and the callable that takes the cloud's
  // answer; the test calls that itself.
  ASSERT_EQ(sender_->templateAsks.size(), 1u);
  ASSERT_EQ(sender_->installCodeAsks.size(), 1u);
  EXPECT_EQ(sender_->templateAsks[0].first, "velk.spec.v1");
  EXPECT_EQ(sender_->installCodeAsks[0].first, "00158d0001");
  // A time-out code comes with empty fields; written back, they would give the coordinator an
  // empty template or code.
  sender_->templateAsks[0].second(-5033, "", -1, "");
  sender_->installCodeAsks[0].second(-5033, "", "", 0, "");
  EXPECT_TRUE(commandsOf(log, "8.0.2104").empty());
  EXPECT_TRUE(commandsOf(log, "8.0.2111").empty());

  // The same callable is used again, this time with code 0, and now exactly one write follows.
  sender_->templateAsks[0].second(0, "velk.spec.v1", 1273, "t-9");
  auto tpl = commandsOf(log, "8.0.2104");
  ASSERT_EQ(tpl.size(), 1u);
  // The write is addressed to the did velk.0 and not to the joining device.
  EXPECT_EQ(tpl[0]["did"], "velk.0");
  EXPECT_EQ(tpl[0]["params"][0]["value"], json({{"model", "velk.spec.v1"}, {"pdid", 1273}, {"template_id", "t-9"}}));
  sender_->installCodeAsks[0].second(0, "83FED3407A939723", "00158d0001", 0, "");
  auto code = commandsOf(log, "8.0.2111");
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0]["did"], "velk.0");
  // The command with the install code was logged, or it could not be found above, so the code
  // itself must be masked in that text.
  EXPECT_EQ(log.text().find("83FED3407A939723"), std::string::npos);
}

}  // namespace
}  // namespace velk
