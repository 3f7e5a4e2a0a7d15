// A device manager of its own for tests of the Zigbee 1.2 accessory classes: a manual loop, an
// in-memory property store, a recording sender, an unstarted Zigbee message layer whose commands
// are read back from the log, and type configurations given as JSON texts. Uploads of the devices
// are recorded as they reach the manager.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accessory_configs.h"
#include "device/device_factory.h"
#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"
#include "dir_config.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "recording_sender.h"
#include "stepped_loop.h"
#include "storage/database_access_interface.h"
#include "testing/support/temp_dir.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {
namespace test {

class MemoryStore : public DatabaseAccessInterface {
 public:
  void set(const std::string& key, const Value& value) override { data[key] = value; }
  Value get(const std::string& key) override {
    auto it = data.find(key);
    return it == data.end() ? Value() : it->second;
  }
  void remove(const std::string& key) override { data.erase(key); }
  void removeAll(const std::string&) override {}
  void cancelAsyncSet(const std::string&, uint8_t) override {}
  void asyncSet(const std::string& key, const Value& value, uint8_t) override { data[key] = value; }
  void asyncGet(const std::string&, GetCallback) override {}
  void asyncRemove(const std::string& key) override { data.erase(key); }
  void asyncRemoveAll(const std::string&) override {}
  void asyncGetAll(GetCallback) override {}
  void asyncGetAllMatchKey(const std::string&, GetCallback) override {}
  void clean() override { data.clear(); }
  void sync() override {}

  std::map<std::string, Value> data;
};

class FakeManager : public iDeviceManager {
 public:
  std::weak_ptr<ZbMsg> getZbMsg() override { return zb; }
  std::weak_ptr<iConfigRead> getConfig() override { return config; }
  std::shared_ptr<DatabaseAccessInterface> getDatabase() override { return store; }
  std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string& type) override {
    auto it = configs.find(type);
    if (it != configs.end()) return it->second;
    auto text = texts.find(type);
    if (text == texts.end()) return nullptr;
    auto c = std::make_shared<Z12DeviceConfig>();
    if (!c->fromJson(nlohmann::json::parse(text->second))) return nullptr;
    configs[type] = c;
    return c;
  }
  std::shared_ptr<event_cpp::Loop> getLoop() override { return loop; }
  std::shared_ptr<ISender> getSender() override { return sender; }
  void reportZ12Props(const std::string& did, const std::string&, const std::string& name, const Value& value, bool,
                      const std::string&) override {
    props.push_back({{"did", did}, {"name", name}, {"value", value.toJson()}});
  }
  void reportZ12Event(const std::string& did, const std::string&, const std::string& name, const nlohmann::json& args,
                      bool, const std::string&, bool) override {
    events.push_back({{"did", did}, {"name", name}, {"args", args}});
  }
  void respondZ12SetProp(int reqId, const std::string& did, const std::string& name, int code) override {
    setAnswers.push_back({{"id", reqId}, {"did", did}, {"name", name}, {"code", code}});
  }

  // Uploads of one name.
  std::vector<nlohmann::json> propsNamed(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& p : props) {
      if (p["name"] == name) out.push_back(p["value"]);
    }
    return out;
  }
  std::vector<nlohmann::json> eventsNamed(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["name"] == name) out.push_back(e["args"]);
    }
    return out;
  }
  void clearUploads() {
    props.clear();
    events.clear();
    setAnswers.clear();
    sender->clear();
  }

  std::shared_ptr<SteppedLoop> loop = std::make_shared<SteppedLoop>();
  std::shared_ptr<ZbMsg> zb = std::make_shared<ZbMsg>(loop, "accessory_test");
  std::shared_ptr<DirConfig> config;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::map<std::string, std::string> texts;
  std::map<std::string, std::shared_ptr<Z12DeviceConfig>> configs;
  std::vector<nlohmann::json> props;
  std::vector<nlohmann::json> events;
  std::vector<nlohmann::json> setAnswers;
};

// A device whose protected hooks the tests may call.
class AccessoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_acc");
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    manager_->config = std::make_shared<DirConfig>(root_, root_);
    manager_->texts = AccessoryConfigs();
    accessory::ResetModelLists();
    writeModelLists(nlohmann::json::object());
    manager_->loop->onAdvance([this](int64_t ms) {
      clock_.setWall({static_cast<time_t>(kStartSeconds + ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)});
    });
    clock_.setWall({kStartSeconds, 0});
  }
  void TearDown() override {
    accessory::SetSubscriptionQuestion(nullptr);
    accessory::ResetModelLists();
    test_support::RemoveTree(root_);
  }

  void writeModelLists(const nlohmann::json& lists) {
    std::ofstream(root_ + "accessory_models.conf") << lists.dump();
    accessory::ResetModelLists();
  }

  // Makes and starts a device of `type` as a new join. A factory that makes another class (or
  // none) fails the check here; the test goes on with a device of the class it asked for, so its
  // later checks fail as checks instead of crashing the test program on an empty pointer.
  template <class T>
  std::shared_ptr<T> make(const std::string& type, const std::string& did, const std::string& model) {
    std::shared_ptr<Z12Device> device = DeviceFactory::CreateZ12Device(type, manager_);
    auto typed = std::dynamic_pointer_cast<T>(device);
    EXPECT_TRUE(typed) << type;
    if (!typed) typed = std::make_shared<T>(manager_, manager_->getZ12DeviceConfig(type));
    EXPECT_TRUE(typed->init(did, model, did.substr(5), "1.2", true));
    typed->start();
    manager_->loop->runPosted();
    return typed;
  }

  // Zigbee commands published since the log capture began: the JSON of each logged command.
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    const std::string text = log_.text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const size_t brace = line.find("{\"cmd\"");
      const size_t last = line.rfind('}');
      if (brace != std::string::npos && last != std::string::npos && last > brace) {
        try {
          out.push_back(nlohmann::json::parse(line.substr(brace, last - brace + 1)));
        } catch (...) {
        }
      }
      pos = end + 1;
    }
    return out;
  }
  // The writes among them as [res_name, value].
  std::vector<nlohmann::json> writes() {
    std::vector<nlohmann::json> out;
    for (const auto& m : sent()) {
      if (m.value("cmd", "") != "write") continue;
      // A write without params gives no items; [] on a constant value that lacks the member is undefined.
      for (const auto& p : m.value("params", nlohmann::json::array()))
        out.push_back({p.value("res_name", ""), p.value("value", nlohmann::json())});
    }
    return out;
  }
  // Answers the last command with success.
  void answerLast(const std::string& did, const char* cmd = "write_rsp", nlohmann::json results = nullptr) {
    if (results.is_null()) results = nlohmann::json::array();
    const std::string text =
        nlohmann::json({{"cmd", cmd}, {"id", manager_->zb->lastId()}, {"did", did}, {"time", 1}, {"results", results}})
            .dump();
    manager_->zb->port().subscribed(text.data(), text.size());
  }

  static constexpr time_t kStartSeconds = 1700000000;
  ManualClock clock_;
  ScopedClock useClock_{&clock_};
  CapturedLog log_;
  std::string root_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
};

}  // namespace test
}  // namespace velk
