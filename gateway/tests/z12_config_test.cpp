// Loading and parsing the per-type configuration files of Zigbee 1.2 devices: every accept and
// reject rule of the loader, the round trip back to the file's shape, and the translation
// operations over the loaded tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/zeb/protocol_trans/converter.h"
#include "device/device_config_box.h"
#include "support/dir_config.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/source_path.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::DirConfig;
using test::LogCapture;


// Supplies just the configuration reader; the other getters return nothing.
class FakeManager : public iDeviceManager {
 public:
  std::weak_ptr<ZbMsg> getZbMsg() override { return {}; }
  std::weak_ptr<iConfigRead> getConfig() override { return config; }
  std::shared_ptr<DatabaseAccessInterface> getDatabase() override { return nullptr; }
  std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string&) override { return nullptr; }
  // The owning reference. getConfig() hands out a weak pointer, so the reader lives only as long
  // as this member holds it.
  std::shared_ptr<iConfigRead> config;
};

// A small device file touching the loader's special cases: sync given as a boolean, as a text and
// not at all, and property names out of alphabetical order. Upload and property tables map a
// resource id to pairs of matcher and description. The korvex2velk table runs the other way, from
// a property name to a resource id and its pairs.
const char* kSensorHt = R"CONF({
  "type": "sensor_ht",
  "mode": "alway_sleep",
  "props": {
    "temperature": {"default": 0, "type": "status", "sync": false},
    "humidity": {"default": 0.5, "type": "status", "sync": "no"},
    "fw_ver": {"default": "1.0", "type": "info"},
    "power_mode": {"default": true, "type": "config"}
  },
  "prop_trans": {
    "velk2korvex_upload": {
      "0.1.85": [["[-4000,12500]", "p;temperature;linear(0.01,0)"], ["*", "n;temperature;*"]],
      "8.0.2008": [["*", "p;voltage;*"]]
    },
    "velk2korvex_prop": {
      "0.1.85": [["*", "p;temperature;linear(0.01,0)"]]
    },
    "korvex2velk": {
      "power_mode": ["8.0.2100", [["{0,1}", "*.i"]]]
    }
  }
})CONF";

// Gives each test its own configuration directory and a fresh box, so nothing loaded by one test
// is seen by another.
class Z12ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_conf");
    ASSERT_FALSE(root_.empty());
    // The loader joins directory and file name without adding a separator, so the slash has to be
    // part of dir_. root_ stays without it, for the removal.
    dir_ = root_ + "/";
    ::mkdir((dir_ + "devices").c_str(), 0755);
    manager_ = std::make_shared<FakeManager>();
    manager_->config = std::make_shared<DirConfig>(dir_);
    box_ = std::make_unique<DeviceConfigBox>(manager_);
    ASSERT_TRUE(box_->initialize());
  }
  void TearDown() override { test_support::RemoveTree(root_); }

  void write(const std::string& type, const std::string& text) {
    std::ofstream(dir_ + "devices/" + type + ".conf") << text;
  }
  // The sample file with one change made to its JSON.
  void writeChanged(const std::string& type, const std::function<void(json&)>& change) {
    // Parsed afresh on each call, so one case's change never reaches the next.
    json j = json::parse(kSensorHt);
    change(j);
    write(type, j.dump());
  }

  std::string root_;
  std::string dir_;
  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<DeviceConfigBox> box_;
};

TEST_F(Z12ConfigTest, LoadsAFileAndWritesItBack) {
  write("sensor_ht", kSensorHt);
  // The name passed in selects the file: sensor_ht is read from devices/sensor_ht.conf under the
  // configured directory.
  auto config = box_->getZ12DeviceConfig("sensor_ht");
  ASSERT_TRUE(config);
  EXPECT_EQ(config, box_->getZ12DeviceConfig("sensor_ht"));  // loaded once, kept
  EXPECT_EQ(config->getType(), "sensor_ht");
  EXPECT_EQ(config->getWorkMode(), kAlwaySleep);
  // Names come back sorted, not in the order of the file.
  EXPECT_EQ(config->getPropNames(), (std::vector<std::string>{"fw_ver", "humidity", "power_mode", "temperature"}));
  PropInfo info;
  ASSERT_TRUE(config->getPropInfo("temperature", info));
  // An explicit false is honoured, whereas a missing sync, as in fw_ver below, counts as true.
  EXPECT_FALSE(info.sync);
  EXPECT_EQ(info.type, kPropStatus);
  ASSERT_TRUE(config->getPropInfo("humidity", info));
  EXPECT_TRUE(info.sync);  // not a boolean: the default holds
  EXPECT_EQ(info.defaultValue.asDouble(), 0.5);
  ASSERT_TRUE(config->getPropInfo("fw_ver", info));
  EXPECT_EQ(info.type, kPropInfo);
  EXPECT_TRUE(info.sync);
  EXPECT_FALSE(config->getPropInfo("nothing", info));

  json out;
  config->toJson(out);
  EXPECT_EQ(out["mode"], "alway_sleep");
  // The written form is complete rather than literal: sync is absent from the file for fw_ver but
  // appears here with its default. The translation tables below do come back exactly as they were.
  EXPECT_EQ(out["props"]["fw_ver"], (json{{"default", "1.0"}, {"sync", true}, {"type", "info"}}));
  EXPECT_EQ(out["prop_trans"], json::parse(kSensorHt)["prop_trans"]);
  json dump;
  box_->dumpToJson(dump);
  EXPECT_EQ(dump["configs"]["sensor_ht"], out);

  int kind = 0;
  std::string target, res;
  Value value;
  // 2150 lies within [-4000,12500], so the first pair applies and linear(0.01,0) gives 2150 * 0.01
  // + 0 = 21.5. The catch-all pair after it would match as well but is not reached; order in the
  // table decides.
  ASSERT_TRUE(config->translateResIdAndValueToKorvex("0.1.85", Value(2150), kind, target, value));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(target, "temperature");
  EXPECT_DOUBLE_EQ(value.asDouble(), 21.5);
  // The property table is separate from the upload table and its lookup reports no kind, only
  // target and value.
  ASSERT_TRUE(config->translateResIdAndValueToKorvexProp("0.1.85", Value(2150), target, value));
  // The reverse direction: true passes the {0,1} matcher and reads as 1, and the resource id comes
  // from the entry for power_mode.
  ASSERT_TRUE(config->translatePropNameAndValueToVelk("power_mode", Value(true), res, value));
  EXPECT_EQ(res, "8.0.2100");
  EXPECT_EQ(value.asInt(), 1);
  ASSERT_TRUE(config->getResIdByPropName("power_mode", res));
}

TEST_F(Z12ConfigTest, RejectsWhatItMustAndAcceptsWhatItMay) {
  // Each row makes one change to the valid sample, says whether the file is still accepted and
  // gives a text the log must contain. A missing or wrongly typed required field rejects the whole
  // file. An unknown word for a mode or property type, or a bad translation item, is logged and
  // tolerated.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
    const char* logged;
  } cases[] = {
      {"no prop_trans", [](json& j) { j.erase("prop_trans"); }, false, "parse Z12DeviceConfig from Json fail!"},
      {"no korvex2velk table", [](json& j) { j["prop_trans"].erase("korvex2velk"); }, false, "Exception: "},
      {"no type", [](json& j) { j.erase("type"); }, false, "exception: "},
      {"mode not a text", [](json& j) { j["mode"] = 3; }, false, "exception: "},
      {"property without default", [](json& j) { j["props"]["fw_ver"].erase("default"); }, false, "exception: "},
      {"property without type", [](json& j) { j["props"]["fw_ver"].erase("type"); }, false, "exception: "},
      {"property not an object", [](json& j) { j["props"]["fw_ver"] = 5; }, false, "exception: "},
      {"unknown mode", [](json& j) { j["mode"] = "deep_sleep"; }, true, "Unknown workmode: deep_sleep"},
      {"unknown property type", [](json& j) { j["props"]["fw_ver"]["type"] = "other"; }, true,
       "Unknown prop types: other"},
      {"malformed translation item", [](json& j) { j["prop_trans"]["velk2korvex_upload"]["8.0.2008"] = {{"*"}}; }, true,
       "exception: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Files are named t0 to t9 by row, which gives every case an uncached type. The checks after
    // the loop refer to t7, t8 and t9, so adding or moving rows above those means changing these
    // names too.
    const std::string type = "t" + std::to_string(n++);
    writeChanged(type, c.change);
    // A new capture per row, so a message from an earlier case cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(static_cast<bool>(box_->getZ12DeviceConfig(type)), c.accepted) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
  }
  auto unknownMode = box_->getZ12DeviceConfig("t7");
  ASSERT_TRUE(unknownMode);
  EXPECT_EQ(unknownMode->getWorkMode(), kWorkModeUnknown);
  json out;
  unknownMode->toJson(out);
  // The unrecognised word is not kept: writing the configuration back gives this fixed text
  // instead of deep_sleep.
  EXPECT_EQ(out["mode"], "unkown");
  PropInfo info;
  // Checked first because the next line dereferences the result.
  ASSERT_TRUE(box_->getZ12DeviceConfig("t8"));
  ASSERT_TRUE(box_->getZ12DeviceConfig("t8")->getPropInfo("fw_ver", info));
  EXPECT_EQ(info.type, kPropUnknown);
  // The table with the bad item keeps the members before it ("0.1.85" sorts before "8.0.2008").
  auto partial = box_->getZ12DeviceConfig("t9");
  EXPECT_EQ(partial->protoTrans().velk2korvexUpload.count("0.1.85"), 1u);
  EXPECT_EQ(partial->protoTrans().velk2korvexUpload.count("8.0.2008"), 0u);
  // A bad item in the upload table does not cost the other table its entry.
  EXPECT_EQ(partial->protoTrans().korvex2velk.size(), 1u);
}

TEST_F(Z12ConfigTest, MissingFilesAreTriedAgainAndBadNamesNever) {
  LogCapture log;
  EXPECT_FALSE(box_->getZ12DeviceConfig("nothing"));
  EXPECT_FALSE(box_->getZ12DeviceConfig("nothing"));
  // Two requests, two attempts to open the file: a failure is not remembered, unlike a successful
  // load.
  EXPECT_EQ(log.count("can't open file " + dir_ + "devices/nothing.conf"), 2u);
  // Cut off after the colon, so the file opens but does not parse.
  write("broken", "{\"type\":");
  EXPECT_FALSE(box_->getZ12DeviceConfig("broken"));
  EXPECT_TRUE(log.contains("Exception: "));
  write("late", kSensorHt);
  EXPECT_TRUE(box_->getZ12DeviceConfig("late"));

  // A valid file placed exactly where devices/../outside.conf would lead. The load would succeed
  // if the name were accepted, so the empty result comes from the refusal and not from a missing
  // file.
  std::ofstream(root_ + "/outside.conf") << kSensorHt;
  EXPECT_FALSE(box_->getZ12DeviceConfig("../outside"));
  EXPECT_TRUE(log.contains("refused device type name"));
}

// The configuration shipped with the program: every type of the model map loads, and every matcher
// and converter text in its tables parses.
TEST(Z12ConfigBox, ShippedConfigurationLoadsWhole) {
  std::string confDir = source_path(__FILE__);
  // The configuration directory is found beside the tests directory of this source file. Searching
  // from the end picks the nearest tests directory if the path holds more than one.
  confDir = confDir.substr(0, confDir.rfind("/tests/")) + "/conf/";
  auto manager = std::make_shared<FakeManager>();
  manager->config = std::make_shared<DirConfig>(confDir);
  DeviceConfigBox box(manager);
  ASSERT_TRUE(box.initialize());
  std::ifstream mapFile(confDir + "type_models_map.conf");
  ASSERT_TRUE(mapFile.is_open());
  const json map = json::parse(mapFile);
  ASSERT_FALSE(map.empty());
  // Started after the map has been read, so the final log checks cover just the loading and
  // parsing below.
  LogCapture log;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The keys of the map are the device types; its values play no part here.
    auto config = box.getZ12DeviceConfig(it.key());
    ASSERT_TRUE(config) << it.key();
    EXPECT_EQ(config->getType(), it.key());
    EXPECT_NE(config->getWorkMode(), kWorkModeUnknown) << it.key();
    const ProtoTrans& t = config->protoTrans();
    for (const auto* table : {&t.velk2korvexUpload, &t.velk2korvexProp}) {
      for (const auto& kv : *table) {
        for (const TransItem& item : kv.second) {
          EXPECT_NO_THROW(proto_trans::CreateMatcher(item.matcher)) << it.key() << " " << item.matcher;
          // The converter is the last field: p;temperature;linear(0.01,0) yields linear(0.01,0).
          // Without a semicolon, rfind gives npos, adding 1 wraps to 0 and the whole text is used.
          const std::string conv = item.desc.substr(item.desc.rfind(';') + 1);
          EXPECT_NO_THROW(proto_trans::CreateConverter(conv)) << it.key() << " " << item.desc;
        }
      }
    }
    for (const auto& kv : t.korvex2velk) {
      // The mapped value is a pair of resource id and items. In this direction the description is
      // the converter alone, with no fields to cut off.
      for (const TransItem& item : kv.second.second) {
        EXPECT_NO_THROW(proto_trans::CreateMatcher(item.matcher)) << it.key() << " " << item.matcher;
        EXPECT_NO_THROW(proto_trans::CreateConverter(item.desc)) << it.key() << " " << item.desc;
      }
    }
  }
  // A bad translation item does not make a load fail, so it would show only in the log. The
  // loader's messages use both spellings, hence two checks.
  EXPECT_FALSE(log.contains("exception")) << log.text();
  EXPECT_FALSE(log.contains("Exception")) << log.text();
}

TEST(Z12ConfigBox, NeedsItsManagerAndAConfigDirectoryEndingInASlash) {
  DeviceConfigBox orphan{std::weak_ptr<iDeviceManager>()};
  LogCapture log;
  EXPECT_FALSE(orphan.initialize());
  EXPECT_TRUE(log.contains("sp_dev is nullptr."));
  // Asking a box whose initialize() failed is still allowed: it logs the lack of a configuration
  // and returns nothing.
  EXPECT_FALSE(orphan.getZ12DeviceConfig("sensor_ht"));
  EXPECT_TRUE(log.contains("sp_config is nullptr."));

  auto manager = std::make_shared<FakeManager>();
  manager->config = std::make_shared<DirConfig>("/etc/tirrow_conf");
  DeviceConfigBox box(manager);
  // initialize() does not look at the directory, so a path without its final slash goes unnoticed
  // until the first load, where directory and devices run together in the file name.
  ASSERT_TRUE(box.initialize());
  EXPECT_FALSE(box.getZ12DeviceConfig("sensor_ht"));
  EXPECT_TRUE(log.contains("can't open file /etc/tirrow_confdevices/sensor_ht.conf"));
}

}  // namespace
}  // namespace velk
