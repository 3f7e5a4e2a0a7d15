// A device manager with the real Zigbee message layer on a hand-driven loop, an in-memory property
// store and a sender whose requests the test answers: the ground for tests of joining, leaving,
// Zigbee 3.0 authentication and the coordinator settings. Zigbee commands are read back from the
// port's log lines and answered through the port as the controller would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/zeb/device_cmd/device_reports.h"
#include "device/device_manager.h"
#include "device/z30_device.h"
#include "dir_config.h"
#include "manual_clock.h"
#include "manual_loop.h"
#include "net_test_util.h"
#include "recording_sender.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace test {

// Keys in memory; removeAll(did) drops every key of the device (did + ".").
class MapStore : public DatabaseAccessInterface {
 public:
  void set(const std::string& key, const Value& value) override { kv[key] = value; }
  Value get(const std::string& key) override {
    auto it = kv.find(key);
    // A missing key gives a default-constructed Value, not an error.
    return it == kv.end() ? Value() : it->second;
  }
  void remove(const std::string& key) override { kv.erase(key); }
  void removeAll(const std::string& key) override {
    for (auto it = kv.begin(); it != kv.end();) {
      // Comparing one character more than the key keeps the dot in the match: for "velk.1" the
      // first 7 characters must be "velk.1.", so "velk.1.power" goes and "velk.12.power" stays.
      // erase() gives the next iterator, which keeps the loop valid.
      it = it->first.compare(0, key.size() + 1, key + ".") == 0 ? kv.erase(it) : std::next(it);
    }
  }
  void cancelAsyncSet(const std::string&, uint8_t) override {}
  void asyncSet(const std::string& key, const Value& value, uint8_t) override { set(key, value); }
  // The callback runs before asyncGet() returns and is told true even for a missing key, which
  // comes with a default Value.
  void asyncGet(const std::string& key, GetCallback cb) override { cb(true, key, get(key)); }
  void asyncRemove(const std::string& key) override { remove(key); }
  void asyncRemoveAll(const std::string& key) override { removeAll(key); }
  void asyncGetAll(GetCallback cb) override {
    // One call per entry and none for an empty store. The callback must not remove the entry it is
    // given, as the loop still stands on it.
    for (auto& e : kv) cb(true, e.first, e.second);
  }
  void asyncGetAllMatchKey(const std::string& key, GetCallback cb) override {
    for (auto& e : kv) {
      // Matches the text anywhere in the key, unlike removeAll(), which wants it at the front and
      // followed by a dot.
      if (e.first.find(key) != std::string::npos) cb(true, e.first, e.second);
    }
  }
  void clean() override { kv.clear(); }
  void sync() override {}
  bool hasAnyOf(const std::string& did) const {
    for (auto& e : kv) {
      if (e.first.compare(0, did.size() + 1, did + ".") == 0) return true;
    }
    return false;
  }

  std::map<std::string, Value> kv;
};

// Keeps each request's callback so the test can answer it.
class ScriptedSender : public RecordingSender {
 public:
  struct Request {
    nlohmann::json msg;
    ResponseCallback cb;
  };
  void sendRequest(const nlohmann::json& msg, ResponseCallback cb, int, bool local) override {
    // Stored before send() files the message in cloudMsgs or localMsgs as well, so each request
    // shows up in both places. The callback waits here until the test calls it.
    requests.push_back({msg, std::move(cb)});
    send(msg, local);
  }
  void reportDevJoinFail() override { ++joinFailReports; }
  void requestTemplateId(const std::string& model, ReqTemplateIdRspCallback cb) override {
    templateAsks.push_back({model, std::move(cb)});
  }
  void requestInstallCode(const std::string& mac, ReqInstallCodeRspCallback cb) override {
    installCodeAsks.push_back({mac, std::move(cb)});
  }
  void respGetProperties(int reqId, const std::string& did, int siid, int piid, int code,
                         const nlohmann::json& value) override {
    // Get, set and action answers share this list in the order given; a get carries "value", a set
    // does not, and an action has "aiid" and "out" instead of "piid".
    z30Answers.push_back({{"id", reqId}, {"did", did}, {"siid", siid}, {"piid", piid}, {"code", code}, {"value", value}});
  }
  void respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) override {
    z30Answers.push_back({{"id", reqId}, {"did", did}, {"siid", siid}, {"piid", piid}, {"code", code}});
  }
  void respDoAction(int reqId, const std::string& did, int siid, int aiid, int code,
                    const nlohmann::json& out) override {
    z30Answers.push_back({{"id", reqId}, {"did", did}, {"siid", siid}, {"aiid", aiid}, {"code", code}, {"out", out}});
  }
  // The last request of a method; fails the test when there is none.
  Request& last(const std::string& method) {
    // Searches from the newest back. The reference points into requests, so another sendRequest()
    // may invalidate it: copy the callback out first if answering can trigger a new request.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->msg.value("method", "") == method) return *it;
    }
    // ADD_FAILURE marks the test failed but does not stop it, so an empty request is still
    // returned.
    ADD_FAILURE() << "no request " << method;
    static Request none;
    return none;
  }
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (auto& r : requests) n += r.msg.value("method", "") == method ? 1 : 0;
    return n;
  }
  // Indicator words sent to bind address 1, in order.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (auto& m : localMsgs) {
      // "params" must be a string here; the conversion throws for another type.
      if (m.value("_to", 0) == 1 && m.value("method", "") == "local.status") out.push_back(m["params"]);
    }
    return out;
  }

  std::vector<Request> requests;
  std::vector<std::pair<std::string, ReqTemplateIdRspCallback>> templateAsks;
  std::vector<std::pair<std::string, ReqInstallCodeRspCallback>> installCodeAsks;
  std::vector<nlohmann::json> z30Answers;
  int joinFailReports = 0;
};

// Each test starts with a running manager on a fresh directory tree. The usual round is to
// deliver() or join(), read the resulting commands() from a LogCapture and answer() them, while
// cloud requests are answered through the callbacks kept in sender_.
class ManagerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_t29");
    ASSERT_FALSE(root_.empty());
    root_ += "/";
    for (const char* d : {"data", "conf", "conf/devices"}) ::mkdir((root_ + d).c_str(), 0755);
    std::ofstream(root_ + "conf/type_models_map.conf") << R"({"plug":["velk.plug.v1","velk.light.v9","velk.magnet.v1"]})";
    std::ofstream(root_ + "conf/devices/plug.conf")
        << R"({"type":"plug","mode":"alway_wake","props":{"power":{"default":"off","type":"status"}},
              "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})";
    std::ofstream(root_ + "conf/" + DeviceManager::kForcedZ12ModelsFile) << R"(["velk.light.v9"])";
    config_ = std::make_shared<DirConfig>(root_ + "data/", root_ + "conf/");
    makeManager();
  }
  void TearDown() override {
    // The fixture gives up the manager and the message layer before the directories they were
    // configured with are deleted.
    manager_.reset();
    zb_.reset();
    test_support::RemoveTree(root_);
  }
  // May be called again within a test to act as a restart: the manager and message layer are new,
  // while store_, sender_, config_ and loop_ carry over with their contents.
  void makeManager() {
    manager_.reset();
    zb_ = std::make_shared<ZbMsg>(loop_, "zigbee_gateway_device");
    manager_ = std::make_shared<DeviceManager>();
    // The factory holds the store itself rather than the fixture, and gives the same map on each
    // call.
    std::shared_ptr<MapStore> store = store_;
    manager_->setStoreFactory([store](std::weak_ptr<event_cpp::Loop>, const std::string&) { return store; });
    // A failed assertion leaves this method only; the caller carries on with a manager that was
    // not started.
    ASSERT_TRUE(manager_->initialize(loop_, zb_, config_));
    manager_->setSender(sender_);
    manager_->setDeviceReports(std::make_shared<DeviceReports>(sender_));
    zb_->initialize(manager_.get(), manager_);
    manager_->onSdkConnected();
    manager_->onCloudConnected();
    manager_->start();
    // Runs what the start-up steps posted. Time does not move, so timers stay armed until the test
    // advances the loop.
    loop_->runPending();
  }

  void deliver(const nlohmann::json& msg) {
    // The port takes text, so the message goes in serialized; the tasks it posts have run by the
    // time deliver() returns.
    const std::string text = msg.dump();
    zb_->port().subscribed(text.data(), text.size());
    loop_->runPending();
  }
  void coordinatorReport(const std::string& res, const nlohmann::json& value) {
    deliver({{"cmd", "report"}, {"did", "velk.0"}, {"id", 2000000001}, {"time", 1},
             {"params", nlohmann::json::array({{{"res_name", res}, {"value", value}}})}});
  }
  void join(const std::string& did, const std::string& mac, const std::string& model, const std::string& zbVer,
            const std::string& version = "3.0.0_0030") {
    // A join is a report by the coordinator, velk.0, whose value describes the new device.
    coordinatorReport("8.0.2084", {{"did", did}, {"mac", mac}, {"model", model}, {"version", version}, {"zb_ver", zbVer}});
  }
  // Every Zigbee command published while `log` captured, in order.
  static std::vector<nlohmann::json> commands(LogCapture& log) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(log.text());
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("{\"cmd\":");
      if (at == std::string::npos || line.find("publish: ") == std::string::npos) continue;
      try {
        // Cuts off what follows the JSON: with the object starting at 20 and the last brace at 59,
        // 40 characters are parsed. With no brace the length wraps round and the rest of the line
        // is taken, which fails to parse and is skipped.
        const size_t end = line.rfind('}');
        nlohmann::json msg = nlohmann::json::parse(line.substr(at, end + 1 - at));
        // Messages with neither member are left out of the result.
        if (msg.contains("params") || msg.contains("zeb_spec")) out.push_back(msg);
      } catch (const std::exception&) {
      }
    }
    return out;
  }
  // The commands naming resource `res` (first params element).
  static std::vector<nlohmann::json> commandsOf(LogCapture& log, const std::string& res) {
    std::vector<nlohmann::json> out;
    for (auto& c : commands(log)) {
      // Looks at the first element alone, so a resource named later in the same command is not
      // found; an empty params array throws.
      if (c.contains("params") && c["params"].at(0).value("res_name", "") == res) out.push_back(c);
    }
    return out;
  }
  void answer(const nlohmann::json& cmd, const nlohmann::json& results) {
    // Repeats the command's id and did, and a "write" is answered as "write_rsp". The command must
    // have all three members, since [] on a constant value needs them present.
    deliver({{"cmd", cmd["cmd"].get<std::string>() + "_rsp"}, {"id", cmd["id"]}, {"did", cmd["did"]}, {"time", 1},
             {"results", results}});
  }
  std::shared_ptr<Z30Device> z30(const std::string& did) {
    // Null when the device is unknown or is not a Z30Device.
    return std::dynamic_pointer_cast<Z30Device>(manager_->getDevice(did));
  }

  // Declared ahead of the other members so that the clock is installed before they are built and
  // outlives them. It is separate from the loop's time: advancing loop_ does not move clock_, so a
  // test that needs both must advance both.
  ManualClock clock_;
  ScopedClock useClock_{&clock_};
  std::string root_;
  std::shared_ptr<ManualLoop> loop_ = std::make_shared<ManualLoop>();
  std::shared_ptr<DirConfig> config_;
  std::shared_ptr<MapStore> store_ = std::make_shared<MapStore>();
  std::shared_ptr<ZbMsg> zb_;
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
  std::shared_ptr<DeviceManager> manager_;
};

}  // namespace test
}  // namespace velk
