// The cloud property requests inside the real cloud task on a stand-in hub: the devices' answers
// go through the sender to the receiver's request tables, each request answers once in the shape
// of its kind, in key order, with "_to" for a local asker, or with the time-out code, and is then
// dropped from its table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/cloud_brek.h"
#include "cloud/zeb/receiver/receiver.h"
#include "contracts/result_code.h"
#include "support/dir_config.h"
#include "support/net_test_util.h"
#include "support/packet_server.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;
using test::PacketServer;
using test::RunUntil;

class CloudRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_requests");
    ASSERT_FALSE(dir_.empty());
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    config_ = std::make_shared<test::DirConfig>(dir_ + "/");
    task_ = std::make_shared<BrekTask>();
    task_->setAgentPath(dir_ + "/hub.socket");
    hub_.reset(new PacketServer(dir_ + "/hub.socket"));
    ASSERT_TRUE(task_->initialize(loop_, config_));
    ASSERT_TRUE(RunUntil(
        loop_.get(), [&] { return hub_->accept(); }, 3000));
    // Everything said on connect ends with the queued question to the central service.
    ASSERT_TRUE(RunUntil(
        loop_.get(),
        [&] {
          return !hub_->poll().empty() && hub_->received().back().find("query_central_status") != std::string::npos;
        },
        3000));
    hub_->received().clear();
    receiver_ = std::dynamic_pointer_cast<Receiver>(task_->receiver());
    ASSERT_TRUE(receiver_);
    sender_ = task_->sender();
  }
  void TearDown() override {
    receiver_.reset();
    sender_.reset();
    task_->cleanup();
    task_.reset();
    hub_.reset();
    loop_.reset();
    test_support::RemoveTree(dir_);
  }
  // The next message on the hub, parsed; null when none came.
  json next() {
    RunUntil(
        loop_.get(), [&] { return !hub_->poll().empty(); }, 3000);
    if (hub_->received().empty()) return json();
    const std::string first = hub_->received().front();
    hub_->received().erase(hub_->received().begin());
    return json::parse(first);
  }
  // Nothing else was sent before this marker.
  void expectNothingSent() {
    sender_->send({{"marker", 1}}, false);
    EXPECT_EQ(next(), json({{"marker", 1}}));
  }
  bool tablesEmpty() {
    return RunUntil(
        loop_.get(), [&] { return receiver_->z30Requests() == 0 && receiver_->z12SetPropRequests() == 0; }, 3000);
  }
  std::shared_ptr<CloudZ30Request> z30(int kind, const std::string& destination, int id, int timeout = 10) {
    auto request = std::make_shared<CloudZ30Request>(receiver_, kind);
    request->start(destination, id, timeout);
    return request;
  }

  std::string dir_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<test::DirConfig> config_;
  std::shared_ptr<BrekTask> task_;
  std::unique_ptr<PacketServer> hub_;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<Sender> sender_;
};

TEST_F(CloudRequests, ReadsAnswerOnceInKeyOrderWithValuesOnlyForSuccess) {
  LogCapture log;
  auto request = z30(CloudZ30Request::kGetProperties, "", 40);
  for (int piid : {2, 10, 1}) request->addEntry("velk.1a", 2, piid, json());
  request->addEntry("velk.1a", 2, 1, 7);  // already present: unchanged
  receiver_->addZ30Request(40, request);
  request->startTimer();
  request.reset();  // the table owns it now

  sender_->respGetProperties(40, "velk.1a", 2, 99, 0, 1);  // a key the request does not hold
  sender_->respGetProperties(40, "velk.1a", 2, 2, kPropNotReadable, 5);
  sender_->respGetProperties(40, "velk.1a", 2, 10, 0, "x");
  EXPECT_EQ(receiver_->z30Requests(), 1u);
  sender_->respGetProperties(40, "velk.1a", 2, 1, 0, true);
  EXPECT_EQ(next(), json::parse(R"({"id":40,"result":[
      {"code":0,"did":"velk.1a","piid":1,"siid":2,"value":true},
      {"code":0,"did":"velk.1a","piid":10,"siid":2,"value":"x"},
      {"code":-4001,"did":"velk.1a","piid":2,"siid":2}]})"));
  ASSERT_TRUE(tablesEmpty());
  EXPECT_TRUE(log.contains("can't find prop: velk.1a.2.99"));

  // A late answer finds no request.
  sender_->respGetProperties(40, "velk.1a", 2, 1, 0, true);
  EXPECT_TRUE(log.contains("can't find req_id: 40"));
  expectNothingSent();
}

TEST_F(CloudRequests, WritesAndActionsAnswerTheirShapeToALocalAsker) {
  auto write = z30(CloudZ30Request::kSetProperties, "16", 41);
  write->addEntry("velk.2b", 3, 1, 20);
  write->addEntry("velk.2b", 3, 2, false);
  receiver_->addZ30Request(41, write);
  write->startTimer();
  sender_->respSetProperties(41, "velk.2b", 3, 2, kPropNotWritable);
  sender_->respSetProperties(41, "velk.2b", 3, 1, 0);
  EXPECT_EQ(next(), json::parse(R"({"_to":16,"id":41,"result":[
      {"code":0,"did":"velk.2b","piid":1,"siid":3},{"code":-4002,"did":"velk.2b","piid":2,"siid":3}]})"));

  auto action = z30(CloudZ30Request::kAction, "", 42);
  action->addEntry("velk.2b", 5, 1, json::array({"in"}));
  receiver_->addZ30Request(42, action);
  action->startTimer();
  sender_->respDoAction(42, "velk.2b", 5, 1, 0, json::array({1, "a"}));
  EXPECT_EQ(next(), json::parse(R"({"id":42,"result":{"code":0,"out":[1,"a"]}})"));

  // A second request under a stored id replaces the first.
  auto first = z30(CloudZ30Request::kGetProperties, "", 43);
  first->addEntry("velk.2b", 1, 1, json());
  receiver_->addZ30Request(43, first);
  auto second = z30(CloudZ30Request::kGetProperties, "", 43);
  second->addEntry("velk.2b", 1, 2, json());
  receiver_->addZ30Request(43, second);
  sender_->respGetProperties(43, "velk.2b", 1, 2, 0, 9);
  EXPECT_EQ(next(), json::parse(R"({"id":43,"result":[{"code":0,"did":"velk.2b","piid":2,"siid":1,"value":9}]})"));
  ASSERT_TRUE(tablesEmpty());
}

TEST_F(CloudRequests, AnUnansweredRequestTimesOutWithTheTimeoutCodeAndIsDropped) {
  // No entry at all: nothing until the time-out, then the error inside "result".
  auto request = z30(CloudZ30Request::kGetProperties, "", 44, 1);
  receiver_->addZ30Request(44, request);
  request->startTimer();
  request.reset();
  EXPECT_EQ(next(), json::parse(R"({"id":44,"result":{"error":{"code":-5033,"message":"timeout"}}})"));
  ASSERT_TRUE(tablesEmpty());

  // Answers received before the time-out are not sent.
  auto partial = z30(CloudZ30Request::kGetProperties, "8", 45);
  partial->addEntry("velk.3c", 2, 1, json());
  partial->addEntry("velk.3c", 2, 2, json());
  receiver_->addZ30Request(45, partial);
  sender_->respGetProperties(45, "velk.3c", 2, 1, 0, 1);
  partial->onTimeout();
  EXPECT_EQ(next(), json::parse(R"({"_to":8,"id":45,"result":{"error":{"code":-5033,"message":"timeout"}}})"));
  ASSERT_TRUE(tablesEmpty());
}

TEST_F(CloudRequests, Z12WritesAnswerTheFirstFailureOrNothingWhenTheDeviceAnsweredItself) {
  struct Case {
    const char* name;
    std::vector<int> codes;  // answers in order, for properties p0, p1, ...
    bool timeout;            // the time-out passes instead of the last answer
    const char* answer;      // "" for no answer
  };
  const Case cases[] = {
      {"all ok", {0, 0}, false, R"({"code":0,"id":50,"result":["ok"]})"},
      {"one not writable", {0, kPropNotWritable}, false,
       R"({"error":{"code":-4002,"message":"prop not writable"},"id":50})"},
      {"first failure in key order", {kPropValueError, kPropNotWritable}, false,
       R"({"error":{"code":-4005,"message":"prop value error"},"id":50})"},
      {"last answered by the device itself", {0, -1}, false, ""},
      // An entry its device answered itself is no failure of the combined answer.
      {"earlier answered by the device itself", {-1, 0}, false, R"({"code":0,"id":50,"result":["ok"]})"},
      {"time-out", {0}, true, R"({"error":{"code":-5033,"message":"timeout"},"id":50})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_shared<CloudZ12SetPropsRequest>(receiver_);
    request->start("", 50, 10);
    const size_t entries = c.timeout ? c.codes.size() + 1 : c.codes.size();
    for (size_t i = 0; i < entries; ++i) request->addEntry("velk.4d", "p" + std::to_string(i));
    receiver_->addZ12SetPropRequest(50, request);
    request->startTimer();
    for (size_t i = 0; i < c.codes.size(); ++i) sender_->respSetZ12Properties(50, "velk.4d", "p" + std::to_string(i), c.codes[i]);
    if (c.timeout) request->onTimeout();
    request.reset();
    if (*c.answer != '\0') {
      EXPECT_EQ(next(), json::parse(c.answer));
    }
    ASSERT_TRUE(tablesEmpty());
    expectNothingSent();
  }
  LogCapture log;
  sender_->respSetZ12Properties(50, "velk.4d", "p0", 0);
  EXPECT_TRUE(log.contains("can't response set z12 props, req_id: 50, maybe was timeout."));
}

TEST_F(CloudRequests, AnAnswerThatCannotBeComposedIsLoggedAndNotSent) {
  LogCapture log;
  auto request = std::make_shared<CloudZ12SetPropsRequest>(receiver_);
  request->start("not-a-number", 51, 10);
  request->addEntry("velk.5e", "p");
  receiver_->addZ12SetPropRequest(51, request);
  sender_->respSetZ12Properties(51, "velk.5e", "p", 0);
  ASSERT_TRUE(tablesEmpty());
  EXPECT_TRUE(log.contains("Exception:"));
  expectNothingSent();
}

}  // namespace
}  // namespace velk
