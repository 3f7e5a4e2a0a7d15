// The hub messages about sub-devices, compared as the exact texts that leave for the hub (keys in
// order, compact), and the copies for local programs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/zeb/device_cmd/device_reports.h"
#include "cloud/zeb/local/ilocal_modules.h"
#include "cloud/zeb/sender/sender.h"
#include "support/manual_clock.h"
#include "support/recording_sender.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::RecordingSender;

// Calls the DeviceReports callbacks and checks both outlets of each call: the messages for the
// hub, kept by sender_ and turned into text by Sender::Serialise, and the calls to the local
// programs, kept by RecordingLocal as short strings. A table runs through the kinds of report,
// clearing both recorders between cases. The remaining tests cover the extra device log message,
// which depends on a filter and the manual clock, and the hub messages once the local side is
// gone.
class RecordingLocal : public iLocalEvent {
 public:
  void reportAddDevice(const std::string& did, const std::string&, const std::string&, const std::string& zb,
                       const std::string& fw) override {
    calls.push_back("add " + did + " " + zb + " fw=" + fw);
  }
  void reportDeleteDevice(const std::string& did, const std::string&) override { calls.push_back("delete " + did); }
  // The overloads differ in the last parameter, and "fw=" or "alive=" records which one was taken.
  // A string literal passed last would pick this one, because a pointer converts to bool ahead of
  // a conversion to std::string.
  void reportAddDevice(const std::string& did, const std::string&, const std::string&, const std::string& zb,
                       bool alive) override {
    calls.push_back("add " + did + " " + zb + " alive=" + std::to_string(alive));
  }
  void onReport(const std::string& did, const std::string&, const json& msg, bool flag) override {
    calls.push_back("report " + did + " " + msg.value("method", "") + " " + std::to_string(flag));
  }
  void queryAll() override {}
  std::vector<std::string> calls;
};

class DeviceReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { reports_.setLocalEvents(local_); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& m : sender_->cloudMsgs) out.push_back(Sender::Serialise(m));
    return out;
  }

  test::ManualClock clock_;
  // Keeps the address of clock_, so clock_ has to be declared first. Members are destroyed in
  // reverse order, so this one goes before the clock it points to. reports_ likewise comes after
  // the sender_ it is built from.
  test::ScopedClock useClock_{&clock_};
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLocal> local_ = std::make_shared<RecordingLocal>();
  DeviceReports reports_{sender_};
};

TEST_F(DeviceReportsTest, CloudMessagesOfEachReport) {
  struct Case {
    const char* name;
    std::function<void(DeviceReports&)> run;
    std::vector<std::string> cloud;
    std::vector<std::string> local;
  };
  // Both lists are complete, so {} means that nothing may go out on that side. Some reports part
  // ways: no_motion_120 stays local, fw_ver reaches the hub as _sync.subdev_upinfo but the local
  // side as props, and siid 1 with piid 4 sends two hub messages. For a join the id decides:
  // 123456789 counts as 3.0 and sends the hub nothing, velk.1a counts as 1.2 and sends
  // event.keepalive.
  const std::vector<Case> cases = {
      {"z30 property",
       [](DeviceReports& r) { r.onDeviceZ30Props("123456789", "m", 2, 1, true); },
       {R"({"id":1001,"method":"properties_changed","params":[{"did":"123456789","piid":1,"siid":2,"value":true}]})"},
       {"report 123456789 properties_changed 0"}},
      {"z30 firmware revision also goes as device info",
       [](DeviceReports& r) { r.onDeviceZ30Props("123456789", "m", 1, 4, "1.0.3"); },
       {R"({"id":1001,"method":"properties_changed","params":[{"did":"123456789","piid":4,"siid":1,"value":"1.0.3"}]})",
        R"({"id":1002,"method":"_sync.subdev_upinfo","params":{"did":"123456789","fw_ver":"1.0.3"}})"},
       {"report 123456789 properties_changed 0"}},
      {"z30 event without arguments",
       [](DeviceReports& r) { r.onDeviceZ30Event("123456789", "m", 2, 1, json()); },
       {R"({"id":1001,"method":"event_occured","params":{"did":"123456789","eiid":1,"siid":2}})"},
       {"report 123456789 event_occured 0"}},
      {"z30 keep-alive",
       [](DeviceReports& r) { r.onDeviceZ30Keepalive("123456789", -60, "m"); },
       {R"({"id":1001,"method":"_async.subdev_keep_alive","params":[{"did":"123456789","rssi":-60}]})"},
       {"report 123456789 _async.subdev_keep_alive 1"}},
      {"z12 property",
       [](DeviceReports& r) { r.onDeviceZ12Props("velk.1a", "velk.plug.v1", "channel_0", Value("on"), false); },
       {R"({"id":1001,"method":"props","model":"velk.plug.v1","params":{"channel_0":"on"},"sid":"velk.1a"})"},
       {"report velk.1a props 0"}},
      {"local-only motion timer",
       [](DeviceReports& r) { r.onDeviceZ12Props("velk.1a", "m", "no_motion_120", Value(int64_t{1}), false); },
       {},
       {"report velk.1a props 0"}},
      {"firmware version",
       [](DeviceReports& r) { r.onDeviceZ12Props("velk.1a", "m", "fw_ver", Value("1.0.0_0007"), true); },
       {R"({"id":1001,"method":"_sync.subdev_upinfo","params":{"did":"velk.1a","fw_ver":"1.0.0_0007"}})"},
       {"report velk.1a props 1"}},
      {"z12 event without device keys",
       [](DeviceReports& r) { r.onDeviceZ12Event("velk.1a", "m", "click", json::array({1}), false, true); },
       {R"({"id":1001,"method":"event.click","params":[1]})"},
       {"report velk.1a event.click 0"}},
      {"z12 event",
       [](DeviceReports& r) { r.onDeviceZ12Event("velk.1a", "m", "keepalive", json::array(), true, false); },
       {R"({"id":1001,"method":"event.keepalive","model":"m","params":[],"sid":"velk.1a"})"},
       {"report velk.1a event.keepalive 1"}},
      {"log record of another kind",
       [](DeviceReports& r) { r.onDeviceZ12OtcLog("velk.1a", "m", "x", Value()); },
       {R"({"id":1001,"method":"_otc.log","model":"m","params":null,"sid":"velk.1a"})"},
       {"report velk.1a _otc.log 0"}},
      {"z12 leave",
       [](DeviceReports& r) { r.onDeviceLeave("velk.158d0001a2b3c4", "m", false); },
       {R"({"id":1001,"method":"event.remove","model":"m","params":["0"],"sid":"velk.158d0001a2b3c4"})"},
       {"delete velk.158d0001a2b3c4"}},
      {"z30 leave",
       [](DeviceReports& r) { r.onDeviceLeave("123456789", "m", true); },
       {R"({"id":1001,"method":"_sync.zigbee3_unbind","params":{"subdevice_did":"123456789"}})"},
       {"delete 123456789"}},
      {"z30 join tells the cloud nothing",
       [](DeviceReports& r) { r.onDeviceJoin("123456789", "m", "1a", "1.0"); },
       {},
       {"add 123456789 3.0 fw=1.0"}},
      {"z12 join",
       [](DeviceReports& r) { r.onDeviceJoin("velk.1a", "m", "1a", "1.0"); },
       {R"({"id":1001,"method":"event.keepalive","model":"m","params":[],"sid":"velk.1a"})"},
       {"add velk.1a 1.2 fw=1.0"}},
      {"online state to the local programs only",
       [](DeviceReports& r) { r.reportAddDeviceToLocal("velk.1a", "m", "1a", false); },
       {},
       {"add velk.1a 1.2 alive=0"}},
      {"automation sync",
       [](DeviceReports& r) { r.syncZ12PropsToAutomation("velk.1a", "m", "p", Value(int64_t{3})); },
       {},
       {"report velk.1a prop_sync 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->clear();
    // Set for every case so that the first message has id 1001 wherever the case stands in the
    // table.
    sender_->id = 1000;
    local_->calls.clear();
    c.run(reports_);
    EXPECT_EQ(texts(), c.cloud);
    EXPECT_EQ(local_->calls, c.local);
  }
  // A join also tells the indicator controller.
  reports_.onDeviceJoin("velk.1a", "m", "1a", "1.0");
  // back() on an empty vector is undefined, so this has to stop the test. The loop above compares
  // cloudMsgs only, so the join's message in localMsgs is checked here.
  ASSERT_FALSE(sender_->localMsgs.empty());
  EXPECT_EQ(Sender::Serialise(sender_->localMsgs.back()),
            R"({"_to":1,"method":"local.status","params":"dev_join_success"})");
}

TEST_F(DeviceReportsTest, DeviceLogFollowsTheFilter) {
  clock_.setWall({1700000000, 0});
  reports_.onDeviceZ12Props("velk.1a", "m", "temperature", Value(int64_t{2150}), false);
  EXPECT_EQ(sender_->cloudMsgs.size(), 1u);  // without a filter no device log
  // Properties pass only as "temperature", and any other kind only as "open".
  reports_.setLogFilter([](const std::string& kind, const std::string&, const std::string& name) {
    return kind == "prop" ? name == "temperature" : name == "open";
  });
  sender_->clear();
  reports_.onDeviceZ12Props("velk.1a", "m", "temperature", Value(int64_t{2150}), false);
  ASSERT_EQ(sender_->cloudMsgs.size(), 2u);
  // device_log is a string holding JSON text, not a nested array, so it is compared as text. It
  // joins the wall time in seconds, the kind and name as "prop.temperature", and the value in a
  // list: 2150 becomes [2150].
  EXPECT_EQ(sender_->cloudMsgs[1]["params"]["device_log"], R"([1700000000,["prop.temperature",[2150]]])");
  sender_->clear();
  reports_.onDeviceZ12Props("velk.1a", "m", "temperature", Value(int64_t{2150}), true);  // heartbeat: no log
  EXPECT_EQ(sender_->cloudMsgs.size(), 1u);
  sender_->clear();
  // json("not an array") builds a JSON string and parses nothing. The event is still reported, but
  // its log entry gets an empty list in place of the arguments.
  reports_.onDeviceZ12Event("velk.1a", "m", "open", json("not an array"), false, false);
  ASSERT_EQ(sender_->cloudMsgs.size(), 2u);
  EXPECT_EQ(sender_->cloudMsgs[1]["params"]["device_log"], R"([1700000000,["event.open",[]]])");
}


TEST_F(DeviceReportsTest, WithoutLocalModulesTheCloudStillGetsItsReports) {
  // Dropped after SetUp has handed it over, so this is a local side that disappears later, not one
  // that was missing from the start. The five calls must still give five hub messages in call
  // order; the join counts because velk.1a is a 1.2 device.
  local_.reset();
  reports_.onDeviceZ12Props("velk.1a", "m", "channel_0", Value("on"), true);
  reports_.onDeviceZ30Props("123456789", "m", 2, 1, true);
  reports_.onDeviceZ30Event("123456789", "m", 2, 1, json());
  reports_.onDeviceLeave("velk.1a", "m", false);
  reports_.onDeviceJoin("velk.1a", "m", "1a", "1.0");
  std::vector<std::string> methods;
  for (const json& m : sender_->cloudMsgs) methods.push_back(m.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"props", "properties_changed", "event_occured", "event.remove",
                                               "event.keepalive"}));
}

}  // namespace
}  // namespace velk
