// The device manager's registry against the real property store: devices loaded from the stored
// device list with the right class for their type, stored ids that would escape the store dropped
// with a log line, run data intact across a restart, the model-to-type map, and the time check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/device_factory.h"
#include "device/device_manager.h"
#include "device/z12_device.h"
#include "device/z12_devices/acc_ctrl_plug.h"
#include "device/z30_device.h"
#include "storage/database.h"
#include "support/dir_config.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::DirConfig;
using test::LogCapture;


// Drives a DeviceManager over a temporary directory whose data/ part holds the database and whose
// conf/ part holds the type files and the type-to-models map. store() writes raw entries first,
// then startManager() creates the manager that reads them, and the tests query it or call its
// callbacks directly, without running the loop. Results are checked through getters, captured log
// lines or recording callbacks. Starting a second manager on the same directory plays the part of
// a restart.
const char* kPlugConf = R"({"type":"plug","mode":"alway_wake",
  "props":{"power":{"default":"off","type":"status"}},
  "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})";

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_mgr");
    // Checked before the slash is added: an empty root would turn into "/", and the directories
    // below would be made at the top of the file system.
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    ::mkdir((root_ + "data").c_str(), 0755);
    ::mkdir((root_ + "conf").c_str(), 0755);
    ::mkdir((root_ + "conf/devices").c_str(), 0755);
    // velk.shared.v1 stands under both plug and zz_plug, which gives the lookup from model to type
    // two candidates. sensor_motion has a model here but gets no file in conf/devices, so it is
    // the type without a configuration. The temporary stream closes at the end of the statement,
    // so the text is written out before anything reads it.
    std::ofstream(root_ + "conf/type_models_map.conf")
        << R"({"plug":["velk.plug.v1","velk.shared.v1"],"zz_plug":["velk.shared.v1"],"sensor_motion":["velk.motion.v3"]})";
    std::ofstream(root_ + "conf/devices/plug.conf") << kPlugConf;
    std::ofstream(root_ + "conf/devices/zz_plug.conf") << kPlugConf;
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    config_ = std::make_shared<DirConfig>(root_ + "data/", root_ + "conf/");
  }
  // The manager was given the loop, so it is released first; the directory goes last, once the
  // fixture's manager is gone.
  void TearDown() override {
    manager_.reset();
    loop_.reset();
    test_support::RemoveTree(root_);
  }

  // Writes stored devices the way joins leave them.
  void store(const std::vector<std::vector<std::string>>& devices, const std::string& devList) {
    auto db = Database::Create(loop_, root_ + "data/");
    db->set("dev_list", Value(devList));
    for (const auto& d : devices) {
      const char* keys[] = {".mac", ".model", ".version", ".korvex_did"};
      // d[0] is the device id and the strings after it go by position: {"velk.1a", "1a",
      // "velk.plug.v1", "1.2"} writes velk.1a.mac, velk.1a.model and velk.1a.version. A row may
      // hold five strings at most, since keys has four suffixes. An empty string leaves its key
      // unwritten, which is how a missing model or version is staged.
      for (size_t i = 1; i < d.size(); ++i) {
        if (!d[i].empty()) db->set(d[0] + keys[i - 1], Value(d[i]));
      }
    }
    db->sync();
  }

  void startManager() {
    manager_ = std::make_shared<DeviceManager>();
    ASSERT_TRUE(manager_->initialize(loop_, std::weak_ptr<ZbMsg>(), config_));
    manager_->start();
  }

  std::string root_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<DirConfig> config_;
  std::shared_ptr<DeviceManager> manager_;
};

TEST_F(DeviceManagerTest, LoadsStoredDevicesWithTheirClassAndDropsBadOnes) {
  store({{"velk.1a", "1a", "velk.plug.v1", "1.2"},
         {"velk.2b", "2b", "", "1.2"},                           // no model: skipped
         {"velk.3c", "3c", "velk.plug.v1", "3.0"},               // 3.0 without cloud did: a Zigbee 1.2 device
         {"velk.4d", "4d", "velk.motion.v3", "3.0", "1234567"},  // a Zigbee 3.0 device
         {"velk.5e", "5e", "velk.unknown.v1", "1.2"},            // no type for the model
         {"velk.6f", "../../etc", "velk.plug.v1", "1.2"},
         {"velk.7a", "7a", "velk.plug.v1", ""},  // no version: skipped
         {"velk.8b", "8b", "velk.plug.v1", "1.2", "7654321"}},  // 1.2 with a cloud did: a Zigbee 1.2 device
        R"(["velk.1a","velk.2b","velk.3c","velk.4d","velk.5e","velk.6f","velk.7a","velk.8b","../../x","velk.1a/../../y"])");
  LogCapture log;
  startManager();
  std::vector<std::string> dids;
  for (auto& weak : manager_->getAllDevices()) dids.push_back(weak.lock()->getDid());
  EXPECT_EQ(dids, (std::vector<std::string>{"velk.1a", "velk.3c", "velk.4d", "velk.8b"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<Z12Device>(manager_->getDevice("velk.1a")));
  EXPECT_TRUE(std::dynamic_pointer_cast<Z12Device>(manager_->getDevice("velk.3c")));
  EXPECT_TRUE(std::dynamic_pointer_cast<Z12Device>(manager_->getDevice("velk.8b")));
  // velk.8b has this cloud id stored, but its version is 1.2, so the id alone does not make it a
  // Zigbee 3.0 device. Together with velk.3c it shows that version 3.0 and a cloud id are both
  // needed.
  EXPECT_FALSE(manager_->hasZ30Device("7654321"));
  EXPECT_TRUE(std::dynamic_pointer_cast<Z30Device>(manager_->getDevice("velk.4d")));
  EXPECT_EQ(manager_->getDidByCloudDid("1234567"), "velk.4d");
  EXPECT_EQ(manager_->getModelByCloudDid("1234567"), "velk.motion.v3");
  EXPECT_TRUE(manager_->hasZ30Device("1234567"));
  EXPECT_EQ(manager_->getDeviceMac("1234567"), "4d");
  EXPECT_EQ(manager_->getDeviceMac("velk.1a"), "1a");
  EXPECT_EQ(manager_->getDeviceMac("velk.9"), "");
  EXPECT_EQ(manager_->getModelByDid("velk.1a"), "velk.plug.v1");
  // The three are velk.6f, whose mac holds a path, and the two listed ids with "../" in them.
  // Entries lacking a model or version are skipped without this message.
  EXPECT_EQ(log.count("dropped stored device"), 3u);
  EXPECT_TRUE(log.contains("the device:velk.unknown.v1 is not supported"));
  EXPECT_EQ(manager_->getTypeNameByModel("velk.shared.v1"), "zz_plug");  // the type sorting last
  // Loading leaves the stored list as it was.
  EXPECT_NE(manager_->getDatabase()->get("dev_list").asString().find("velk.2b"), std::string::npos);
}

TEST_F(DeviceManagerTest, DevicesAndRunDataSurviveARestart) {
  store({{"velk.1a", "1a", "velk.plug.v1", "1.2"}}, R"(["velk.1a"])");
  startManager();
  auto dev = manager_->getDevice("velk.1a");
  ASSERT_TRUE(dev);
  // The default of power in kPlugConf is "off", so the "on" read back after the restart has to
  // come from stored data and not from the configuration.
  dev->updateProperty("power", Value("on"), false);
  manager_->updateDeviceListToDatabase();
  manager_->stop();
  manager_->cleanup();
  manager_.reset();

  startManager();
  auto again = manager_->getDevice("velk.1a");
  ASSERT_TRUE(again);
  Value power;
  ASSERT_TRUE(again->getProperty("power", power));
  EXPECT_EQ(power.asString(), "on");
  EXPECT_EQ(manager_->getDatabase()->get("dev_list").asString(), R"(["velk.1a"])");
  nlohmann::json status;
  manager_->dumpStatus(status);
  EXPECT_EQ(status["all_devices"]["velk.1a"]["props_map"]["power"], "on");
  EXPECT_EQ(status["device_config_box"]["configs"]["plug"]["type"], "plug");
}

TEST_F(DeviceManagerTest, TheClockIsSetOnlyFromAPlausibleTime) {
  startManager();
  std::vector<int64_t> set;
  // Notes the value before answering, so a refused time appears in set as well. The lambda holds
  // set by reference while manager_ lives until TearDown, so it may be called only during this
  // test body.
  manager_->setClockSetter([&](int64_t s) {
    set.push_back(s);
    return s != 4102444800;  // the system refuses this one
  });
  LogCapture log;
  // None of the three reaches the setter; 1000000000 is positive and still refused, so the lower
  // limit lies above it.
  for (int64_t t : {int64_t{0}, int64_t{-5}, int64_t{1000000000}}) manager_->onTimeUpdated(t);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(log.count("ignored implausible time"), 3u);
  const int64_t now = time(nullptr);
  manager_->onTimeUpdated(now);
  manager_->onTimeUpdated(4102444800);
  EXPECT_EQ(set, (std::vector<int64_t>{now, 4102444800}));
  EXPECT_TRUE(log.contains("set system datetime error!"));
}

TEST_F(DeviceManagerTest, TheFactoryMakesTheDeviceOfATypeOnlyWithItsConfiguration) {
  startManager();
  auto plug = DeviceFactory::CreateZ12Device("plug", manager_);
  ASSERT_TRUE(plug);
  ASSERT_TRUE(plug->getConfig());
  EXPECT_EQ(plug->getConfig()->getType(), "plug");
  EXPECT_TRUE(std::dynamic_pointer_cast<Z12PlugDevice>(plug));
  LogCapture log;
  EXPECT_FALSE(DeviceFactory::CreateZ12Device("Plug", manager_));  // no such file: nothing
  EXPECT_TRUE(log.contains("can't open file"));
  // Type names match whole and by case: a configured "Plug" is a plain device.
  std::ofstream(root_ + "conf/devices/Plug.conf") << kPlugConf;
  // The same call now succeeds without a restart, so the failed lookup was not remembered. The
  // file says "type":"plug", yet the result is not a Z12PlugDevice: the class follows the name
  // passed in, not the file's text.
  auto other = DeviceFactory::CreateZ12Device("Plug", manager_);
  EXPECT_TRUE(other);
  EXPECT_FALSE(std::dynamic_pointer_cast<Z12PlugDevice>(other));
  EXPECT_TRUE(DeviceFactory::CreateZ30Device("", manager_));
  EXPECT_TRUE(DeviceFactory::CreateZ30Device("sensor_motion", manager_));  // made without a configuration
  EXPECT_FALSE(DeviceFactory::CreateZ12Device("plug", std::weak_ptr<iDeviceManager>()));
  EXPECT_TRUE(log.contains("sp_mgr is nullptr."));
}

TEST_F(DeviceManagerTest, LinkStateFlagsAndTheCloudStateWrittenToTheCoordinator) {
  startManager();
  manager_->onCloudConnected();  // no Zigbee messaging: only the flag
  EXPECT_TRUE(manager_->isCloudConnected());

  auto zb = std::make_shared<ZbMsg>(loop_, "zigbee_gateway_device");
  // A second manager is needed because manager_ was initialised without messaging. It receives zb
  // first, and zb is given the manager afterwards, since each refers to the other.
  auto manager = std::make_shared<DeviceManager>();
  ASSERT_TRUE(manager->initialize(loop_, zb, config_));
  zb->initialize(manager.get(), manager);
  setenv("TZ", "UTC", 1);
  tzset();
  LogCapture log;
  manager->onCloudConnected();
  manager->onCloudDisconnected();
  EXPECT_FALSE(manager->isCloudConnected());
  EXPECT_EQ(zb->lastId(), 3);
  EXPECT_TRUE(log.contains(
      R"("did":"velk.0","id":2,"params":[{"res_name":"8.0.2155","value":"{\"cloud_link\":1,\"tz_updated\":\"GMT0\"}"}])"))
      << log.text();
  EXPECT_TRUE(log.contains(R"(\"cloud_link\":0)"));
  // The offset is whole hours east of UTC, signed.
  for (auto c : std::vector<std::pair<const char*, const char*>>{{"CST-8", "GMT8"}, {"EST5", "GMT-5"}}) {
    // POSIX TZ strings count hours west of UTC, so the sign flips: CST-8 is eight hours east and
    // gives GMT8, EST5 is five hours west and gives GMT-5. The log keeps earlier messages, so each
    // case needs an offset not used before.
    setenv("TZ", c.first, 1);
    tzset();
    manager->onCloudConnected();
    EXPECT_TRUE(log.contains(std::string(R"(\"tz_updated\":\")") + c.second + R"(\")")) << c.first;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  manager->onSdkConnected();
  EXPECT_TRUE(manager->isSdkConnected());
  manager->onSdkDisconnected();
  EXPECT_FALSE(manager->isSdkConnected());
}

// Records what would leave for the hub.
class HubRecordingSender : public ISender {
 public:
  void sendRequest(const json&, ResponseCallback, int, bool) override {}
  // The suffix marks messages sent with local true, so an expected text without it checks that
  // flag too.
  void send(const json& msg, bool local) override { sent.push_back(msg.dump() + (local ? " local" : "")); }
  void requestInstallCode(const std::string&, ReqInstallCodeRspCallback) override {}
  int nextId() override { return ++id; }
  void sendResponse(int, int, int, const char*) override {}
  bool handleGeneralRsp(int, const json&, std::string&) override { return false; }
  void reportDevJoinFail() override {}
  void reportGatewayProperty(const std::string&, const json&) override {}
  std::vector<std::string> sent;
  int id = 40;
};

TEST_F(DeviceManagerTest, AsksTheCloudForTheTimeOnConnectAndEveryMaintenanceTickWhileConnected) {
  startManager();
  manager_->onCloudConnected();  // no sender yet: nothing to send, no failure
  auto sender = std::make_shared<HubRecordingSender>();
  manager_->setSender(sender);
  // Clears the flag set by the first connect, so the tick below has a sender but no connection and
  // sends nothing. The next query has id 41, so that idle tick took no id either.
  manager_->onCloudDisconnected();
  manager_->onMaintenanceTick();
  EXPECT_TRUE(sender->sent.empty());
  manager_->onCloudConnected();
  manager_->onMaintenanceTick();
  const std::string query = R"({"id":41,"method":"local.query_time"})";
  EXPECT_EQ(sender->sent, (std::vector<std::string>{query, R"({"id":42,"method":"local.query_time"})"}));
}

TEST_F(DeviceManagerTest, WithoutAConfigurationNothingIsSetUp) {
  auto manager = std::make_shared<DeviceManager>();
  LogCapture log;
  EXPECT_FALSE(manager->initialize(loop_, std::weak_ptr<ZbMsg>(), std::weak_ptr<iConfigRead>()));
  EXPECT_TRUE(log.contains("wp_config_ is null."));
  EXPECT_FALSE(manager->getDatabase());
}

}  // namespace
}  // namespace velk
