// The cloud task against a stand-in hub socket: announcement on every connect, the send queue's
// rate and cap, the intake of received objects, log masking, and the id helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/cloud_brek.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/log_redact.h"
#include "support/last_of.h"
#include "support/manual_clock.h"
#include "support/net_test_util.h"
#include "support/packet_server.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;
using test::PacketServer;
using test::RunUntil;

class FakeConfig final : public iConfigRead {
 public:
  std::string getStorageDir() override { return "/nonexistent/"; }
  bool isBackground() override { return false; }
  std::string getConfigDir() override { return "/nonexistent/"; }
  int getLogLevel() override { return 7; }
  std::string getPidFile() override { return ""; }
};

// Records what the task hands on; serves two method names, one of them twice.
class RecordingReceiver : public IReceiver {
 public:
  void initialize() override { events.push_back("initialize"); }
  void stop() override { events.push_back("stop"); }
  void start() override { events.push_back("start"); }
  void handleMessage(const json& msg) override { messages.push_back(msg); }
  void addResponseCallback(int, std::function<void(int, const json&)>, int) override {}
  void getMethodNames(std::vector<std::string>& names) override {
    names.insert(names.end(), {"get_device_prop", "local.status", "get_device_prop"});
  }
  void onAgentConnected() override { events.push_back("connected"); }

  std::vector<std::string> events;
  std::vector<json> messages;
};

class BrekTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_brek");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/hub.socket";
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    config_ = std::make_shared<FakeConfig>();
    task_ = std::make_shared<BrekTask>();
    task_->setAgentPath(path_);
    task_->setReceiverFactory([this](std::weak_ptr<BrekTask>, std::weak_ptr<iConfigRead>) {
      receiver_ = std::make_shared<RecordingReceiver>();
      return receiver_;
    });
  }
  void TearDown() override {
    task_->cleanup();
    task_.reset();
    loop_.reset();
    test_support::RemoveTree(dir_);
  }

  std::vector<std::string> drain(PacketServer& hub, size_t count) {
    RunUntil(
        loop_.get(), [&] { return hub.poll().size() >= count; }, 3000);
    std::vector<std::string> out = hub.received();
    hub.received().clear();
    return out;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<FakeConfig> config_;
  std::shared_ptr<BrekTask> task_;
  std::shared_ptr<RecordingReceiver> receiver_;
};

const std::vector<std::string> kAnnouncement = {
    R"({"address":4,"method":"bind"})",
    R"({"key":"get_device_prop","method":"register"})",
    R"({"key":"local.status","method":"register"})",
    R"({"key":"get_device_prop","method":"register"})",
};

TEST_F(BrekTaskTest, AnnouncesOnEveryConnectBeforeAnythingElse) {
  PacketServer hub(path_);
  ASSERT_TRUE(task_->initialize(loop_, config_));
  EXPECT_EQ(receiver_->events, (std::vector<std::string>{"initialize", "start"}));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  EXPECT_EQ(drain(hub, 4), kAnnouncement);
  EXPECT_EQ(test::LastOf(receiver_->events), "connected");

  // The hub restarts: the task dials again and announces itself again.
  hub.close();
  hub.listen();
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  EXPECT_EQ(drain(hub, 4), kAnnouncement);
}

std::vector<std::string> Numbered(const char* name, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("{\"" + std::string(name) + "\":" + std::to_string(i) + "}");
  return out;
}

TEST_F(BrekTaskTest, QueuedMessageLeavesAtOnceWhileTheRateAllowsAndTheQueueHoldsItsCap) {
  test::ManualClock clock;
  test::ScopedClock useClock(&clock);
  PacketServer hub(path_);
  ASSERT_TRUE(task_->initialize(loop_, config_));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  drain(hub, kAnnouncement.size());

  // An answer with nothing queued before it is on the link when send() returns; nothing waits.
  task_->send("{\"answer\":1}", false);
  EXPECT_EQ(task_->queueLength(), 0u);
  EXPECT_FALSE(task_->sendTimerArmed());
  EXPECT_EQ(hub.poll(), (std::vector<std::string>{"{\"answer\":1}"}));
  hub.received().clear();

  // A burst: at most five in any 100 ms, in order. The answer above counts for its window.
  clock.advanceMs(100);
  for (const std::string& m : Numbered("n", 0, 12)) task_->send(m, false);
  EXPECT_EQ(task_->queueLength(), 7u);
  EXPECT_TRUE(task_->sendTimerArmed());
  clock.advanceMs(99);
  task_->send_cloud();
  EXPECT_EQ(task_->queueLength(), 7u);
  clock.advanceMs(1);
  task_->send_cloud();
  EXPECT_EQ(task_->queueLength(), 2u);
  clock.advanceMs(100);
  task_->send_cloud();
  EXPECT_EQ(task_->queueLength(), 0u);
  EXPECT_FALSE(task_->sendTimerArmed());
  EXPECT_EQ(drain(hub, 12), Numbered("n", 0, 12));

  // The window slides with each send, it is no fixed tick: three at T and two at T+60 fill it
  // until T+100.
  clock.advanceMs(100);
  for (const std::string& m : Numbered("w", 0, 3)) task_->send(m, false);
  clock.advanceMs(60);
  for (const std::string& m : Numbered("w", 3, 8)) task_->send(m, false);
  EXPECT_EQ(task_->queueLength(), 3u);  // w3 and w4 left; w5..w7 wait
  clock.advanceMs(40);
  task_->send_cloud();
  EXPECT_EQ(task_->queueLength(), 0u);
  EXPECT_EQ(drain(hub, 8), Numbered("w", 0, 8));

  // A burst beyond the cap: five leave, the queue stays at 3000, the oldest are the ones kept.
  clock.advanceMs(100);
  for (const std::string& m : Numbered("b", 0, 3500)) task_->send(m, false);
  EXPECT_EQ(task_->queueLength(), BrekTask::kQueueCap);
  EXPECT_EQ(drain(hub, 5), Numbered("b", 0, 5));
  clock.advanceMs(100);
  task_->send_cloud();
  EXPECT_EQ(drain(hub, 5), Numbered("b", 5, 10));

  // Local messages bypass the queue and its rate. One longer than the hub takes is queued with a
  // warning.
  LogCapture log;
  task_->send("{\"v\":\"" + std::string(1100, 'x') + "\"}", false);
  EXPECT_EQ(log.count("longer than the hub takes"), 1u);
  task_->send("{\"local\":1}", true);
  EXPECT_EQ(drain(hub, 1), (std::vector<std::string>{"{\"local\":1}"}));
  EXPECT_EQ(task_->queueLength(), BrekTask::kQueueCap - 4);  // five left, the long one joined
}

TEST_F(BrekTaskTest, TimerDrainsABurstInOrderAndThenSleeps) {
  PacketServer hub(path_);
  ASSERT_TRUE(task_->initialize(loop_, config_));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  drain(hub, kAnnouncement.size());
  EXPECT_FALSE(task_->sendTimerArmed());
  for (const std::string& m : Numbered("t", 0, 12)) task_->send(m, false);
  EXPECT_TRUE(task_->sendTimerArmed());
  EXPECT_EQ(drain(hub, 12), Numbered("t", 0, 12));
  EXPECT_EQ(task_->queueLength(), 0u);
  EXPECT_FALSE(task_->sendTimerArmed());
}

TEST_F(BrekTaskTest, MessageTheLinkRefusesWaitsForItAndIsNotCounted) {
  test::ManualClock clock;
  test::ScopedClock useClock(&clock);
  ASSERT_TRUE(task_->initialize(loop_, config_));
  // No hub: the link refuses every message; each stays queued, in order, and no timer runs.
  for (const std::string& m : Numbered("q", 0, 7)) task_->send(m, false);
  task_->send_cloud();
  EXPECT_EQ(task_->queueLength(), 7u);
  EXPECT_FALSE(task_->sendTimerArmed());

  // The hub comes up: the announcement first, then the queue. The refused tries were not counted
  // as sent, so five leave at once and the last two one window later.
  PacketServer hub(path_);
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  std::vector<std::string> expect = kAnnouncement;
  for (const std::string& m : Numbered("q", 0, 5)) expect.push_back(m);
  EXPECT_EQ(drain(hub, expect.size()), expect);
  EXPECT_EQ(task_->queueLength(), 2u);
  EXPECT_TRUE(task_->sendTimerArmed());
  clock.advanceMs(BrekTask::kWindowMs);
  EXPECT_EQ(drain(hub, 2), Numbered("q", 5, 7));
  EXPECT_FALSE(task_->sendTimerArmed());
}

TEST_F(BrekTaskTest, ReceivedObjectsReachTheReceiverParsedOrNullAndSecretsStayOutOfTheLog) {
  PacketServer hub(path_);
  ASSERT_TRUE(task_->initialize(loop_, config_));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept(); }, 3000));
  LogCapture log;
  ASSERT_TRUE(hub.send(R"({"id":7,"method":"set_ip_info","params":{"ssid":"home","pswd":"S3cr3tPw"}})"));
  ASSERT_TRUE(hub.send(R"({"id":8,"method":"x","params":{"pswd":"Br0ken)"));  // cut inside a string
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return receiver_->messages.size() == 1; }, 2000));
  EXPECT_EQ(receiver_->messages[0]["params"]["pswd"], "S3cr3tPw");  // handed on unchanged

  // Not valid JSON: the receiver sees null and one warning is logged, without the text.
  const std::string bad = R"({"a":"x" "token_key":"T0kenBad"})";
  task_->on_message(bad.data(), bad.size());
  ASSERT_EQ(receiver_->messages.size(), 2u);
  EXPECT_TRUE(receiver_->messages[1].is_null());
  EXPECT_EQ(log.count("Exception:"), 1u);

  task_->send(R"({"method":"x","params":[{"deep":{"install_code":"IC0DE123"}}]})", true);
  task_->send(R"({"method":"x","params":{"setupcode":"111-22-333"}})", false);
  task_->send_cloud();
  const std::string text = log.text();
  for (const char* secret : {"S3cr3tPw", "Br0ken", "T0kenBad", "IC0DE123", "111-22-333"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("\"ssid\":\"home\""), std::string::npos);
}

TEST_F(BrekTaskTest, AHubLinkThatCannotStartIsReportedAndTheTaskStillStarts) {
  task_->setAgentPath("127.0.0.1:port");  // no address the link can dial
  LogCapture log;
  EXPECT_TRUE(task_->initialize(loop_, config_));
  EXPECT_EQ(log.count("start agent_connection failed!"), 1u);
  ASSERT_TRUE(receiver_);
  EXPECT_EQ(receiver_->events, (std::vector<std::string>{"initialize", "start"}));
}

TEST_F(BrekTaskTest, NeedsASharedOwner) {
  BrekTask unowned;
  EXPECT_THROW(unowned.initialize(loop_, config_), std::bad_weak_ptr);
}

TEST(BrekTaskReceiver, RegistersTheMethodTableInOrderWithoutTheTwoLocalOnlyNames) {
  Receiver receiver({}, {});
  std::vector<std::string> names;
  receiver.getMethodNames(names);
  // Three accessory rows repeat a name of the rows above: each name is registered once.
  ASSERT_EQ(names.size(), 71u);
  EXPECT_EQ(names.front(), "hoVO.zb_start_provision");
  EXPECT_EQ(names.back(), "set_bright_ct");
  EXPECT_EQ(std::count(names.begin(), names.end(), "get_device_prop"), 1);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(std::count(names.begin(), names.end(), "local.subscribe_all_dev"), 0);
  EXPECT_EQ(names[17], "local.time");
  EXPECT_EQ(names[18], "local.sync_properties");

  // Dispatch takes the first entry of a name that occurs twice.
  int first = 0;
  MethodTable& table = receiver.methods();
  ASSERT_TRUE(table.setHandler("get_device_prop", [&](const json&) { ++first; }));
  receiver.handleMessage(json{{"method", "get_device_prop"}, {"id", 1}});
  receiver.handleMessage(json{{"method", "no_such_method"}});
  receiver.handleMessage(json{{"method", 5}});  // logged, not thrown
  receiver.handleMessage(json());
  EXPECT_EQ(first, 1);
}

TEST(DidHelpers, GetDidTypeAndIsLocalAddress) {
  struct {
    const char* did;
    int type;
  } cases[] = {{"velk.1f2e", 1}, {"42", 2}, {"0123", 0}, {"velk.", 0},    {"velkx1f", 1},
               {"velk.1f2E", 0}, {"7", 0},  {"", 0},     {"velk.12,3", 1}};
  for (const auto& c : cases) EXPECT_EQ(GetDidType(c.did), c.type) << c.did;
  EXPECT_EQ(GetDidType("velk." + std::string(100000, 'a')), 0);  // refused, not recursed over

  for (int a : {1, 8, 16, 32, 128}) EXPECT_TRUE(IsLocalAddress(a)) << a;
  for (int a : {4, -1, 0, 2, 64, 256}) EXPECT_FALSE(IsLocalAddress(a)) << a;
}

TEST(LogRedact, MasksSecretsAtAnyDepth) {
  const json msg = json::parse(R"({
    "pswd":"a1","params":{"token_key":"a2","list":[{"x":{"install_code":"a3"}},{"setupcode":"a4"}]},
    "results":[{"res_name":"8.0.2085","value":"a5"},{"res_name":"8.0.2111","value":{"k":"a6"}},
               {"res_name":"8.0.2109","value":60}],
    "nested":[[[{"res_name":"8.0.2085","value":"a7"}]]]})");
  const std::string text = LogText(msg);
  for (const char* secret : {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}) {
    EXPECT_EQ(text.find(std::string("\"") + secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"({"res_name":"8.0.2109","value":60})"), std::string::npos) << text;
  EXPECT_EQ(RedactForLog(msg)["pswd"], kMasked);
  EXPECT_EQ(msg["pswd"], "a1");  // the message itself is untouched

  EXPECT_EQ(LogTextOfRaw("{\"pswd\":\"zz", 11), "<unparsable message of 11 bytes>");
  const std::string deep(1000, '[');
  EXPECT_EQ(LogTextOfRaw(deep.data(), deep.size()), "<unparsable message of 1000 bytes>");
}

}  // namespace
}  // namespace velk
