// A Zigbee 1.2 device driven through the whole device model without a broker: messages of the
// Zigbee controller enter the real message layer, pass the device manager's routing and special
// resources, reach the device and leave as the sender's messages; cloud writes leave as Zigbee
// commands whose answers, errors and time-outs come back to the request. The shipped "plug" and
// "sensor_motion" configurations drive the translation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/zeb/device_cmd/device_reports.h"
#include "device/device_manager.h"
#include "device/z12_device.h"
#include "storage/database.h"
#include "support/dir_config.h"
#include "support/last_of.h"
#include "support/manual_clock.h"
#include "support/net_test_util.h"
#include "support/recording_sender.h"
#include "testing/support/temp_dir.h"
#include "testing/support/source_path.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::DirConfig;
using test::LogCapture;
using test::RecordingSender;

const char* kRoadPlug = "velk.1a";
const char* kMotion = "velk.2b";

std::string ShippedConf(const std::string& name) {
  std::string here = source_path(__FILE__);
  std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/conf/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Z12RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_z12");
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    for (const char* d : {"data", "conf", "conf/devices"}) ::mkdir((root_ + d).c_str(), 0755);
    for (const char* f : {"type_models_map.conf", "devices/plug.conf", "devices/sensor_motion.conf"}) {
      std::ofstream(root_ + "conf/" + f) << ShippedConf(f);
    }
    {
      auto db = Database::Create(loop_, root_ + "data/");
      db->set("dev_list", Value(R"(["velk.1a","velk.2b"])"));
      for (auto d : {std::vector<std::string>{kRoadPlug, "1a", "velk.plug.v1"},
                     std::vector<std::string>{kMotion, "2b", "velk.sensor_motion.aq2"}}) {
        db->set(d[0] + ".mac", Value(d[1]));
        db->set(d[0] + ".model", Value(d[2]));
        db->set(d[0] + ".version", Value("1.2"));
      }
      db->sync();
    }
    config_ = std::make_shared<DirConfig>(root_ + "data/", root_ + "conf/");
    zb_ = std::make_shared<ZbMsg>(loop_, "zigbee_gateway_device");
    manager_ = std::make_shared<DeviceManager>();
    ASSERT_TRUE(manager_->initialize(loop_, zb_, config_));
    manager_->setSender(sender_);
    manager_->setDeviceReports(std::make_shared<DeviceReports>(sender_));
    zb_->initialize(manager_.get(), manager_);
    manager_->start();
  }
  void TearDown() override {
    manager_.reset();
    zb_.reset();
    test_support::RemoveTree(root_);
  }

  void deliver(const json& msg) {
    const std::string text = msg.dump();
    zb_->port().subscribed(text.data(), text.size());
  }
  void report(const std::string& did, const json& params, const char* cmd = "report") {
    deliver({{"cmd", cmd}, {"did", did}, {"id", 2000000001}, {"time", 1}, {"params", params}});
  }
  void heartbeat(const std::string& did, const json& resList) {
    deliver({{"cmd", "heartbeat"}, {"rssi", -50}, {"params", json::array({{{"did", did}, {"res_list", resList}}})}});
  }
  // Answers the last command sent with `cmd`.
  void answerLast(const json& results, const char* cmd = "write_rsp") {
    deliver({{"cmd", cmd}, {"id", zb_->lastId()}, {"did", kRoadPlug}, {"time", 1}, {"results", results}});
  }
  void runPosted() { loop_->run(false); }
  std::shared_ptr<Z12Device> plug() { return std::dynamic_pointer_cast<Z12Device>(manager_->getDevice(kRoadPlug)); }

  test::ManualClock clock_;
  test::ScopedClock useClock_{&clock_};
  std::string root_;
  std::shared_ptr<event_cpp::Loop> loop_{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::shared_ptr<DirConfig> config_;
  std::shared_ptr<ZbMsg> zb_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<DeviceManager> manager_;
};

TEST_F(Z12RoadTest, ReportsAreStoredAndUploadedByKind) {
  ASSERT_TRUE(plug());
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 1}}}));
  auto props = sender_->cloud("props");
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["params"], json({{"channel_0", "on"}}));
  EXPECT_EQ(props[0]["sid"], kRoadPlug);
  EXPECT_EQ(props[0]["model"], "velk.plug.v1");
  // The first report of a run also carries the keep-alive.
  EXPECT_EQ(sender_->cloud("event.keepalive").size(), 1u);
  Value stored;
  ASSERT_TRUE(plug()->getProperty("channel_0", stored));
  EXPECT_EQ(stored.asString(), "on");

  // Unchanged property: no upload; and within 360 s no second keep-alive.
  clock_.advanceMs(300 * 1000);
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 1}}}));
  EXPECT_EQ(sender_->cloud("props").size(), 1u);
  EXPECT_EQ(sender_->cloud("event.keepalive").size(), 1u);
  clock_.advanceMs(61 * 1000);
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 0}}}));
  EXPECT_EQ(test::LastOf(sender_->cloud("props"))["params"], json({{"channel_0", "off"}}));
  EXPECT_EQ(sender_->cloud("event.keepalive").size(), 2u);

  // Events go up from every report, never from a heartbeat.
  report(kMotion, json::array({{{"res_name", "3.1.85"}, {"value", 1}}}));
  report(kMotion, json::array({{{"res_name", "3.1.85"}, {"value", 1}}}));
  heartbeat(kMotion, json::array({{{"res_name", "3.1.85"}, {"value", 1}}}));
  auto motion = sender_->cloud("event.motion");
  ASSERT_EQ(motion.size(), 2u);
  EXPECT_EQ(motion[0]["sid"], kMotion);
}

TEST_F(Z12RoadTest, FirmwareVersionDiagnosticsAndRemovalRequest) {
  report(kRoadPlug, json::array({{{"res_name", "8.0.2022"}, {"value", 7}}}));
  auto upinfo = sender_->cloud("_sync.subdev_upinfo");
  ASSERT_EQ(upinfo.size(), 1u);
  EXPECT_EQ(upinfo[0]["params"], json({{"did", kRoadPlug}, {"fw_ver", "1.0.0_0007"}}));
  // "fw_ver" reaches the local programs only, never the cloud as "props".
  EXPECT_TRUE(sender_->cloud("props").empty());
  LogCapture log;
  report(kRoadPlug, json::array({{{"res_name", "8.0.2022"}, {"value", 12345}}}));
  EXPECT_TRUE(log.contains("The subdev version is too big."));
  EXPECT_EQ(test::LastOf(sender_->cloud("_sync.subdev_upinfo"))["params"]["fw_ver"], "1.0.0_12345");

  report(kRoadPlug, json::array({{{"res_name", "8.0.2007"}, {"value", 80}}, {{"res_name", "8.0.2154"}, {"value", 1}}}));
  EXPECT_EQ(test::LastOf(sender_->cloud("props"))["params"], json({{"lqi", 80}}));
  EXPECT_EQ(sender_->cloud("event.rm_req").size(), 1u);
}

TEST_F(Z12RoadTest, BatteryEndOfLifeAfterThreeDaysBelowThreshold) {
  auto low = json::array({{{"res_name", "8.0.2008"}, {"value", 2700}}});
  report(kMotion, low);
  EXPECT_TRUE(sender_->cloud("event.battery_end_of_life").empty());
  clock_.advanceMs(259200LL * 1000);
  report(kMotion, low);  // exactly three days: not yet
  EXPECT_TRUE(sender_->cloud("event.battery_end_of_life").empty());
  clock_.advanceMs(1000);
  report(kMotion, low);
  auto eol = sender_->cloud("event.battery_end_of_life");
  ASSERT_EQ(eol.size(), 1u);
  EXPECT_EQ(eol[0]["params"], json::array({100}));
  ASSERT_FALSE(sender_->localMsgs.empty());
  const json& notice = sender_->localMsgs.back();
  EXPECT_EQ(notice["_to"], 8);
  EXPECT_EQ(notice["params"], json({{"battery_end_of_life", true}}));
  report(kMotion, json::array({{{"res_name", "8.0.2008"}, {"value", 2800}}}));
  EXPECT_EQ(test::LastOf(sender_->localMsgs)["params"], json({{"battery_end_of_life", false}}));
}

TEST_F(Z12RoadTest, CloudWritesAnswerWithTheControllersCodeOrTheirOwn) {
  struct Case {
    const char* name;
    const char* did;
    const char* prop;
    Value value;
    bool offline;
    json answer;  // null: no answer, the write times out
    int code;
    bool sent;
  };
  const Case cases[] = {
      {"written", kRoadPlug, "channel_0", Value("on"), false, json::array({{{"error_code", 0}}}), 0, true},
      {"last error of the results", kRoadPlug, "channel_0", Value("off"), false,
       json::array({{{"error_code", 0}}, {{"error_code", -5005}}}), -5005, true},
      {"last of two errors", kRoadPlug, "channel_0", Value("on"), false,
       json::array({{{"error_code", -5001}}, {{"error_code", -5005}}, {{"error_code", 0}}}), -5005, true},
      {"answer without results", kRoadPlug, "channel_0", Value("on"), false, json(), 0, true},
      {"controller silent", kRoadPlug, "channel_0", Value("on"), false, nullptr, -5033, true},
      {"unknown did", "velk.99", "channel_0", Value("on"), false, nullptr, -4007, false},
      {"device offline", kRoadPlug, "channel_0", Value("on"), true, nullptr, -5020, false},
      {"value that does not convert", kRoadPlug, "channel_0", Value("dim"), false, nullptr, -4005, false},
      {"property the type lacks", kRoadPlug, "colour", Value("red"), false, nullptr, -4003, false},
  };
  int reqId = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->clear();
    plug()->setAlive(!c.offline);
    const int before = zb_->lastId();
    LogCapture log;
    manager_->setZ12PropRequest(++reqId, c.did, c.prop, c.value);
    EXPECT_EQ(zb_->lastId() != before, c.sent);
    if (c.sent) {
      EXPECT_TRUE(log.contains(R"("cmd":"write")")) << log.text();
      if (c.answer.is_null() && c.code == -5033) {
        for (int tick = 0; tick < 6; ++tick) zb_->port().checkPendingTimeouts();
      } else if (c.answer.is_null()) {
        deliver({{"cmd", "write_rsp"}, {"id", zb_->lastId()}, {"did", kRoadPlug}, {"time", 1}});
      } else {
        answerLast(c.answer);
      }
    }
    ASSERT_EQ(sender_->z12Answers.size(), 1u);
    EXPECT_EQ(sender_->z12Answers[0], json({{"id", reqId}, {"did", c.did}, {"prop", c.prop}, {"code", c.code}}));
  }
}

TEST_F(Z12RoadTest, WriteCarriesTheTranslatedResourceAndValue) {
  LogCapture log;
  manager_->setZ12PropRequest(5, kRoadPlug, "channel_0", Value("on"));
  EXPECT_TRUE(log.contains(R"("params":[{"res_name":"4.1.85","value":1}])")) << log.text();
}

TEST_F(Z12RoadTest, ReadsAndAccessoryCallsCheckTheDevice) {
  struct Case {
    std::vector<std::string> names;
    int code;
    size_t results;
  };
  const Case cases[] = {{{"channel_0", "nothing"}, -4003, 1}, {{"nothing", "channel_0"}, 0, 1}, {{}, -1, 0}};
  for (const Case& c : cases) {
    json result = json::array();
    EXPECT_EQ(manager_->getZ12DeviceProps(1, kRoadPlug, c.names, result, false), c.code);
    EXPECT_EQ(result.size(), c.results);
  }
  json result = json::array();
  EXPECT_EQ(manager_->getZ12DeviceProps(1, "velk.99", {"channel_0"}, result, false), -5015);
  // Offline: remote calls are refused, reads still reach the device.
  plug()->setAlive(false);
  EXPECT_EQ(manager_->cloudRpcInvoke(-1, 1, kRoadPlug, "toggle_plug", json::array(), result), -5020);
  EXPECT_EQ(manager_->getZ12DeviceProps(1, kRoadPlug, {"channel_0"}, result, false), 0);
  EXPECT_EQ(manager_->cloudRpcInvoke(-1, 1, "velk.99", "toggle_plug", json::array(), result), -5015);
  plug()->setAlive(true);
  // Online again: the call reaches the plug's own handler, which refuses a call without params.
  EXPECT_EQ(manager_->cloudRpcInvoke(-1, 1, kRoadPlug, "toggle_plug", json::array(), result), -5032);
}

// A heartbeat the device gets is a sign of life: an offline device is online again.
TEST_F(Z12RoadTest, AHeartbeatBringsTheDeviceBackOnline) {
  plug()->setAlive(false);
  plug()->onHeartbeat({{"8.0.2007", Value(int64_t{200})}}, -50);
  EXPECT_TRUE(plug()->isAlive());
  Value alive;
  ASSERT_TRUE(plug()->getProperty("alive", alive));
  EXPECT_EQ(alive.asInt(), 1);
}

TEST_F(Z12RoadTest, SpecialResourcesActBeforeTheDevice) {
  int progress = -1;
  manager_->setOtaProgressCallback([&](int p) { progress = p; });
  // A report holding a consumed resource reaches no device at all.
  report(kRoadPlug, json::array({{{"res_name", "8.0.2091"}, {"value", 42}}, {{"res_name", "4.1.85"}, {"value", 1}}}));
  EXPECT_EQ(progress, 42);
  EXPECT_TRUE(sender_->cloud("props").empty());
  // Online state: offline stops reports; online brings them back.
  report(kRoadPlug, json::array({{{"res_name", "8.0.2102"}, {"value", R"({"status":"offline","time":1})"}}}));
  EXPECT_FALSE(plug()->isAlive());
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 1}}}));
  EXPECT_TRUE(sender_->cloud("props").empty());
  report(kRoadPlug, json::array({{{"res_name", "8.0.2102"}, {"value", R"({"status":"online"})"}}}));
  EXPECT_TRUE(plug()->isAlive());
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 1}}}));
  EXPECT_EQ(sender_->cloud("props").size(), 1u);
  // A button press of a known device is shown by the indicator and still reaches the device.
  auto presses = [&] {
    size_t n = 0;
    for (const auto& m : sender_->localMsgs) {
      const json params = m.value("params", json());
      n += params.is_string() && params.get<std::string>() == "dev_query_connect" ? 1 : 0;
    }
    return n;
  };
  report(kRoadPlug, json::array({{{"res_name", "8.0.2041"}, {"value", 1}}, {{"res_name", "4.1.85"}, {"value", 0}}}));
  EXPECT_EQ(presses(), 1u);
  EXPECT_EQ(sender_->cloud("props").size(), 2u);
  report("velk.99", json::array({{{"res_name", "8.0.2041"}, {"value", 1}}}));
  EXPECT_EQ(presses(), 1u);
  sender_->localMsgs.clear();
  // The coordinator's own resources never reach a device; a restart is told to the bridge only
  // while the cloud is connected.
  report("velk.0", json::array({{{"res_name", "8.0.2247"}, {"value", 1}}, {{"res_name", "8.0.2108"}, {"value", 1}}}));
  EXPECT_TRUE(sender_->localMsgs.empty());
  manager_->onCloudConnected();
  report("velk.0", json::array({{{"res_name", "8.0.2108"}, {"value", 5}}}));
  ASSERT_FALSE(sender_->localMsgs.empty());
  EXPECT_EQ(sender_->localMsgs.back()["method"], "local.gateway.property");
  EXPECT_EQ(sender_->localMsgs.back()["params"], json({{"coordinator_restarted", 5}}));
}

TEST_F(Z12RoadTest, LinkUpReadsOnlineStateAndSyncedProperties) {
  LogCapture log;
  manager_->onSdkConnected();
  runPosted();
  // Both devices' online state, and the plug's (always awake) synced property "channel_0".
  EXPECT_EQ(log.count(R"("res_name":"8.0.2102")"), 2u) << log.text();
  EXPECT_EQ(log.count(R"("res_name":"4.1.85")"), 1u);
  EXPECT_EQ(log.count(R"("res_name":"0.12.85")"), 0u);  // not synced
  // An answer of "device offline" without a value marks the device offline.
  const int before = zb_->lastId();
  manager_->readOnlineState(kRoadPlug);
  ASSERT_GT(zb_->lastId(), before);
  answerLast(json::array({{{"res_name", "8.0.2102"}, {"error_code", -5020}}}), "read_rsp");
  EXPECT_FALSE(plug()->isAlive());
  // A time-out only logs.
  manager_->readOnlineState(kRoadPlug);
  for (int tick = 0; tick < 4; ++tick) zb_->port().checkPendingTimeouts();
  EXPECT_TRUE(log.contains("read online state failed, timeout."));
}

TEST_F(Z12RoadTest, LinkUpReadsThatFindNoControllerAreSentAgainAFewTimes) {
  // After a broker restart the controller may reach the broker after this program does: the
  // synced reads sent when the link returns then find nobody and time out.
  LogCapture log;
  auto reads = [&] { return log.count(R"("res_name":"4.1.85")"); };
  manager_->onSdkConnected();
  runPosted();
  ASSERT_EQ(reads(), 1u);
  auto expire = [&](int ticks) {
    for (int tick = 0; tick < ticks; ++tick) zb_->port().checkPendingTimeouts();
  };
  expire(Z12Device::kReadTimeout + 1);
  ASSERT_EQ(reads(), 2u) << log.text();
  // The controller is back: the state it reads is stored and told.
  answerLast(json::array({{{"res_name", "4.1.85"}, {"value", 1}, {"error_code", 0}}}), "read_rsp");
  Value stored;
  ASSERT_TRUE(plug()->getProperty("channel_0", stored));
  EXPECT_EQ(stored.asString(), "on");
  EXPECT_EQ(sender_->cloud("props").size(), 1u);

  // A controller that never comes back gets the first read and the retries, no more.
  const size_t before = reads();
  manager_->onSdkConnected();
  runPosted();
  expire(10 * (Z12Device::kReadTimeout + 1));
  EXPECT_EQ(reads() - before, 1u + Z12Device::kLinkUpReadRetries);
  // A read asked for any other reason is sent once.
  const size_t asked = reads();
  json result;
  plug()->getProps(1, {"channel_0"}, result, true);
  runPosted();
  expire(10 * (Z12Device::kReadTimeout + 1));
  EXPECT_EQ(reads() - asked, 1u);
}

TEST_F(Z12RoadTest, MaintenanceTickSendsTimeQueryAndHeartbeatOnlyWhileConnected) {
  int beats = 0;
  manager_->setHeartbeat([&] { ++beats; });
  manager_->onMaintenanceTick();
  runPosted();
  EXPECT_EQ(beats, 0);
  EXPECT_TRUE(sender_->cloud("local.query_time").empty());
  manager_->onCloudConnected();
  manager_->onMaintenanceTick();
  runPosted();
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(sender_->cloud("local.query_time").size(), 2u);  // on connect and on the tick
  json status;
  manager_->dumpStatus(status);
  EXPECT_EQ(status["z12devices_upload"], json::array({kRoadPlug, kMotion}));
  EXPECT_EQ(status["z12devices_control"], json::array({kRoadPlug, kMotion}));
}

TEST_F(Z12RoadTest, RunDataSurvivesARestart) {
  report(kRoadPlug, json::array({{{"res_name", "4.1.85"}, {"value", 1}}, {{"res_name", "0.12.85"}, {"value", 12.5}}}));
  manager_->stop();
  manager_->cleanup();
  manager_.reset();
  manager_ = std::make_shared<DeviceManager>();
  ASSERT_TRUE(manager_->initialize(loop_, zb_, config_));
  manager_->setSender(sender_);
  manager_->setDeviceReports(std::make_shared<DeviceReports>(sender_));
  Value v;
  ASSERT_TRUE(plug()->getProperty("channel_0", v));
  EXPECT_EQ(v.asString(), "on");
  ASSERT_TRUE(plug()->getProperty("load_power", v));
  EXPECT_DOUBLE_EQ(v.asDouble(), 12.5);
  // A restored device whose type does not list a version gets the empty one.
  auto motion = std::dynamic_pointer_cast<Z12Device>(manager_->getDevice(kMotion));
  ASSERT_TRUE(motion && motion->getProperty("fw_ver", v));
  EXPECT_EQ(v.asString(), "0.0.0_0000");
}

}  // namespace
}  // namespace velk
