// The basic device: the equality rules of the property store, its run data in the device database
// (kept across a restart, loaded values never overwriting ones already set), save priorities, the
// online flag, and ids that may not become store keys or file names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/basic_device.h"
#include "storage/database.h"
#include "support/dir_config.h"
#include "support/last_of.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::DirConfig;
using test::LogCapture;


// Records what a device asks of the property store.
class RecordingStore : public DatabaseAccessInterface {
 public:
  // Calls are recorded as text in the order they come. "set" is an immediate write and "async"
  // with a digit a queued one at that priority, so one comparison checks kind, key, content and
  // order.
  void set(const std::string& key, const Value& v) override { calls.push_back("set " + key + " " + v.asString()); }
  // Answers come from stored, which the tests fill, and not from earlier set calls. A write is
  // therefore never read back, and an unknown key gives an empty value.
  Value get(const std::string& key) override { return stored.count(key) ? Value(stored[key]) : Value(); }
  void remove(const std::string&) override {}
  void removeAll(const std::string&) override {}
  void cancelAsyncSet(const std::string& key, uint8_t p) override {
    calls.push_back("cancel " + key + " " + std::to_string(p));
  }
  void asyncSet(const std::string& key, const Value& v, uint8_t p) override {
    calls.push_back("async" + std::to_string(p) + " " + key + " " + v.asString());
  }
  void asyncGet(const std::string&, GetCallback) override {}
  void asyncRemove(const std::string&) override {}
  void asyncRemoveAll(const std::string&) override {}
  void asyncGetAll(GetCallback) override {}
  void asyncGetAllMatchKey(const std::string&, GetCallback) override {}
  void clean() override {}
  void sync() override {}

  std::vector<std::string> calls;
  std::map<std::string, std::string> stored;
};

// Config and database are public members, so a test can swap the recording store for a real one.
// The member also keeps the config alive, since getConfig hands out a weak pointer.
class TestManager : public iDeviceManager {
 public:
  std::weak_ptr<ZbMsg> getZbMsg() override { return {}; }
  std::weak_ptr<iConfigRead> getConfig() override { return config; }
  std::shared_ptr<DatabaseAccessInterface> getDatabase() override { return db; }
  std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string&) override { return nullptr; }
  std::shared_ptr<iConfigRead> config;
  std::shared_ptr<DatabaseAccessInterface> db;
};

// The least a BasicDevice needs to be created: an empty cloud did and a fixed protocol.
class TestDevice : public BasicDevice {
 public:
  using BasicDevice::BasicDevice;
  void setKorvexDid(const std::string&) override {}
  std::string getKorvexDid() override { return ""; }
  int getProtocolType() override { return kProtocolZ12; }
};

class BasicDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_dev");
    // Stop here if no directory was made, or dir_ would become "/" and the tests would work in the
    // file system root.
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/";
    manager_ = std::make_shared<TestManager>();
    manager_->config = std::make_shared<DirConfig>(dir_);
    store_ = std::make_shared<RecordingStore>();
    manager_->db = store_;
  }
  void TearDown() override { test_support::RemoveTree(root_); }

  // The device is returned before init, so a test can set properties first and choose the id and
  // the flags of init itself.
  std::shared_ptr<TestDevice> device() { return std::make_shared<TestDevice>(manager_); }

  std::string root_;
  std::string dir_;
  std::shared_ptr<TestManager> manager_;
  std::shared_ptr<RecordingStore> store_;
};

TEST_F(BasicDeviceTest, ChangesAreTheOnlyWritesAndAliveIsWrittenAtOnce) {
  auto dev = device();
  ASSERT_TRUE(dev->init("velk.1a2b", "velk.plug.v1", "1a2b", "1.2", true));
  // With true as its last argument init marks the device alive and writes that with a direct set,
  // not through the queue.
  EXPECT_EQ(store_->calls, (std::vector<std::string>{R"(set velk.1a2b.prop {"props":{"alive":1}})"}));
  store_->calls.clear();

  EXPECT_TRUE(dev->updateProperty("power", Value("on"), false));
  EXPECT_FALSE(dev->updateProperty("power", Value("on"), false));
  EXPECT_TRUE(dev->updateProperty("power", Value(int64_t{1}), false));
  EXPECT_TRUE(dev->updateProperty("power", Value(true), false));  // another kind is another value
  EXPECT_TRUE(dev->updateProperty("empty", Value(), false));
  EXPECT_TRUE(dev->updateProperty("empty", Value(), false));  // an empty value never equals
  // Six updates and five writes: only the repeated "on" was equal to the stored value.
  EXPECT_EQ(store_->calls.size(), 5u);
  // Each write carries the whole property record and not just the change. Priority 2 is the one in
  // use before setSavePriority is called.
  EXPECT_EQ(test::LastOf(store_->calls), R"(async2 velk.1a2b.prop {"props":{"alive":1,"empty":"","power":true}})");

  store_->calls.clear();
  // The second call changes nothing and so adds no write. The first goes out as a direct set,
  // taking the other properties along.
  dev->setAlive(false);
  dev->setAlive(false);
  EXPECT_FALSE(dev->isAlive());
  EXPECT_EQ(store_->calls,
            (std::vector<std::string>{R"(set velk.1a2b.prop {"props":{"alive":0,"empty":"","power":true}})"}));
  Value alive;
  ASSERT_TRUE(dev->getProperty("alive", alive));
  // The flag is kept as an integer 0 or 1, although setAlive takes a bool.
  EXPECT_EQ(alive.kind(), Value::kInt);
  EXPECT_FALSE(dev->getProperty("missing", alive));

  json info;
  // The dump turns the property values into text, so the boolean true shows up as "1".
  dev->dumpDeviceInfo(info);
  EXPECT_EQ(info, json::parse(R"({"velk_did":"velk.1a2b","model_id":"velk.plug.v1","mac":"1a2b",
                                 "props_map":{"alive":"0","empty":"","power":"1"}})"));
}

TEST_F(BasicDeviceTest, SavePriorityMovesTheQueuedRecordOnce) {
  auto dev = device();
  ASSERT_TRUE(dev->init("velk.1", "m", "1", "1.2", false));
  dev->updateProperty("x", Value(int64_t{5}), false);
  store_->calls.clear();
  // The record waiting at priority 2 is cancelled before it is queued again at 0; otherwise it
  // would be queued twice.
  dev->setSavePriority(0);
  EXPECT_EQ(store_->calls,
            (std::vector<std::string>{"cancel velk.1.prop 2", R"(async0 velk.1.prop {"props":{"x":5}})"}));
  store_->calls.clear();
  // A further change of priority with no update in between moves nothing. The next update simply
  // uses the new priority.
  dev->setSavePriority(1);
  EXPECT_TRUE(store_->calls.empty());
  dev->updateProperty("x", Value(int64_t{6}), false);
  EXPECT_EQ(store_->calls, (std::vector<std::string>{R"(async1 velk.1.prop {"props":{"x":6}})"}));
}

TEST_F(BasicDeviceTest, StoredRunDataLoadsWithoutOverwritingAndBadRecordsAreLogged) {
  // The record disagrees with the device on power and adds level, so one load shows both rules:
  // power stays "on" and level becomes 21.5.
  store_->stored["velk.1.prop"] = R"({"props":{"alive":1,"power":"off","level":21.5}})";
  auto dev = device();
  dev->updateProperty("power", Value("on"), false);  // set before loading: wins
  store_->calls.clear();
  ASSERT_TRUE(dev->init("velk.1", "m", "1", "1.2", false));
  EXPECT_TRUE(store_->calls.empty());  // loading writes nothing
  Value v;
  ASSERT_TRUE(dev->getProperty("power", v));
  EXPECT_EQ(v.asString(), "on");
  ASSERT_TRUE(dev->getProperty("level", v));
  EXPECT_EQ(v.asDouble(), 21.5);

  LogCapture log;
  // First valid JSON without the props object, then a text that breaks off. Both are logged, and
  // init still succeeds, so a damaged record does not lose the device.
  store_->stored["velk.2.prop"] = R"({"other":{}})";
  EXPECT_TRUE(device()->init("velk.2", "m", "2", "1.2", false));
  EXPECT_TRUE(log.contains("exception: "));
  store_->stored["velk.3.prop"] = R"({"props":)";
  EXPECT_TRUE(device()->init("velk.3", "m", "3", "1.2", false));
  EXPECT_TRUE(log.contains("Exception: "));
}

TEST_F(BasicDeviceTest, IdsThatMayNotBecomeKeysOrFileNamesAreRefused) {
  // In the first six rows the did is at fault: path parts, a slash, nothing after the prefix, a
  // capital letter, no prefix, and 17 digits. In the last three the did is fine and the address is
  // empty, a path or has a capital.
  const struct {
    const char* did;
    const char* mac;
  } bad[] = {{"velk.../../x", "1"},           {"velk.1/2", "1"}, {"velk.", "1"},     {"velk.1A", "1"}, {"1a2b", "1a2b"},
             {"velk.12345678901234567", "1"}, {"velk.1", ""},    {"velk.1", "../1"}, {"velk.1", "1A"}};
  for (const auto& b : bad) {
    // A new capture for each row, so the message has to come from this very id.
    LogCapture log;
    EXPECT_FALSE(device()->init(b.did, "m", b.mac, "1.2", true)) << b.did << " " << b.mac;
    EXPECT_TRUE(log.contains("refused device id"));
  }
  // Although init was asked to mark the devices alive, nothing reached the store: the ids are
  // refused before any write.
  EXPECT_TRUE(store_->calls.empty());

  // Removal deletes the legacy data file of a valid address and drops every queued write.
  ASSERT_EQ(::mkdir((dir_ + "devices").c_str(), 0755), 0);
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the device is made.
  std::ofstream(dir_ + "devices/1a2b.data") << "x";
  auto dev = device();
  ASSERT_TRUE(dev->init("velk.1a2b", "m", "1a2b", "1.2", false));
  EXPECT_EQ(dev->getDataFilename(), dir_ + "devices/1a2b.data");
  store_->calls.clear();
  EXPECT_TRUE(dev->removeData(true));
  EXPECT_NE(::access((dir_ + "devices/1a2b.data").c_str(), F_OK), 0);
  // The record could be waiting at any of the three priorities, so each one is cancelled. A write
  // left in the queue would bring the removed data back.
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"cancel velk.1a2b.prop 2", "cancel velk.1a2b.prop 1",
                                                     "cancel velk.1a2b.prop 0"}));
}

TEST_F(BasicDeviceTest, RunDataSurvivesARestartInTheRealStore) {
  std::shared_ptr<event_cpp::Loop> loop(event_cpp::Loop::New(event_cpp::kLibeventLoop));
  {
    manager_->db = Database::Create(loop, dir_);
    auto dev = device();
    ASSERT_TRUE(dev->init("velk.1a2b", "velk.plug.v1", "1a2b", "1.2", true));
    dev->updateProperty("power", Value("on"), false);
    dev->updateProperty("level", Value(21.5), false);
    // power and level were only queued, so they have to be flushed before the database is dropped.
    manager_->db->sync();
    // The first database is let go before a second one is opened on the same directory, which is
    // what makes this a restart.
    manager_->db.reset();
  }
  manager_->db = Database::Create(loop, dir_);
  auto again = device();
  // This init does not mark the device alive, so the 1 read below has to come from the stored
  // record.
  ASSERT_TRUE(again->init("velk.1a2b", "velk.plug.v1", "1a2b", "1.2", false));
  Value v;
  ASSERT_TRUE(again->getProperty("power", v));
  EXPECT_EQ(v.asString(), "on");
  ASSERT_TRUE(again->getProperty("level", v));
  EXPECT_EQ(v.asDouble(), 21.5);
  ASSERT_TRUE(again->getProperty("alive", v));
  EXPECT_EQ(v.asInt(), 1);
  // The fixture's manager outlives this test's loop, so the database built on that loop is
  // released first, and also before TearDown removes its directory.
  manager_->db.reset();
}

}  // namespace
}  // namespace velk
