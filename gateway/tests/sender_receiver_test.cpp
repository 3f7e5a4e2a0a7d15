// The sender and the receiver: answers and their codes, the repeat filter, the pending-reply
// table with its time-out and cap, the general reply check, message ids and the install-code
// check value; and both together on a stand-in hub socket.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/cloud_brek.h"
#include "cloud/zeb/msg_id.h"
#include "cloud/zeb/receiver/receiver.h"
#include "cloud/zeb/sender/sender.h"
#include "contracts/result_code.h"
#include "support/net_test_util.h"
#include "support/packet_server.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;
using test::PacketServer;
using test::RunUntil;

// Tests the message layer from its plain functions up to a working connection. The receiver is
// first driven alone, with messages handed to it and its seconds counted by calls to tick. Then a
// BrekTask runs sender and receiver on an event loop against a PacketServer that plays the hub.
// There a request registers its callback under a message id, the test reads that id from the
// packet and answers with it, and the receiver passes the answer to the callback. A request that
// gets no answer ends through tick with the time-out code.
TEST(ResultCodes, TextOfEveryCode) {
  // The update code has a table of its own, resultText, and the two differ: -33008 is "busy" here
  // but has no text there, and -33020 is spelled "unknow" here. Codes outside the table give an
  // empty text.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "underway"},          {0, "ok"},
      {-4001, "prop not readable"}, {-4002, "prop not writable"},
      {-4003, "prop or action not exist"}, {-4004, "inner error"},
      {-4005, "prop value error"}, {-4006, "action in error"},
      {-4007, "did error"},     {-5005, "params error"},
      {-5015, "device not found"}, {-5018, "too busy"},
      {-5020, "device offline"}, {-5032, "fail"},
      {-5033, "timeout"},       {-5044, "device not reported"},
      {-33001, "down error"},   {-33002, "dns error"},
      {-33003, "connect error"}, {-33004, "disconnect"},
      {-33005, "install error"}, {-33006, "cancel"},
      {-33007, "low energy"},   {-33008, "busy"},
      {-33020, "unknow"},       {-1, ""},
      {2, ""},                  {-5034, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeToString(c.first), c.second) << c.first;
}

TEST(MessageIds, WrapToOneAndNeverZeroOrNegative) {
  EXPECT_EQ(FollowingMessageId(1), 2);
  EXPECT_EQ(FollowingMessageId(INT_MAX - 1), INT_MAX);
  EXPECT_EQ(FollowingMessageId(INT_MAX), 1);
  EXPECT_EQ(FollowingMessageId(0), 1);
  EXPECT_EQ(FollowingMessageId(-1), 1);
  // The counter's present value depends on what ran before, so the test compares two ids in a row.
  // Nothing else may take an id between these calls.
  const int a = NextMessageId();
  const int b = NextMessageId();
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, FollowingMessageId(a));
}

TEST(InstallCode, Crc16X25CheckValuesAndTheAppendedDigits) {
  const std::string check = "123456789";
  // 0x906E is the standard check value of CRC-16/X-25 for these nine digits. With no data the
  // start value 0xFFFF meets the final inversion and gives 0.
  EXPECT_EQ(Crc16X25(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x906E);
  EXPECT_EQ(Crc16X25(nullptr, 0), 0x0000);
  // A published install code, whose full form ends in the check bytes C3 B5 (CRC 0xB5C3, low
  // byte first).
  EXPECT_EQ(AppendInstallCodeCrc("83FED3407A939723A5C639B26916D505"), "83FED3407A939723A5C639B26916D505c3b5");
  EXPECT_EQ(AppendInstallCodeCrc(""), "0000");
  // One digit more than the 32 of the code above: the text comes back without check digits.
  const std::string longer(33, 'a');
  EXPECT_EQ(AppendInstallCodeCrc(longer), longer);
  // A digit that does not parse counts as 0; a lone last digit is a byte of its own.
  EXPECT_EQ(AppendInstallCodeCrc("1z").substr(2), AppendInstallCodeCrc("10").substr(2));
  const uint8_t odd[] = {0x12, 0x03};
  const uint16_t crc = Crc16X25(odd, 2);
  char tail[5];
  // Low byte first and in lower case, as in the c3b5 above; the buffer holds four digits and the
  // closing zero.
  std::snprintf(tail, sizeof(tail), "%02x%02x", crc & 0xFF, crc >> 8);
  EXPECT_EQ(AppendInstallCodeCrc("123"), std::string("123") + tail);

  EXPECT_EQ(MacWithColons("0123456789abcdef"), "01:23:45:67:89:ab:cd:ef");
  // With 15 digits a leading zero has been lost and is put back before the colons are set. The
  // three digits below are only split, from the left.
  EXPECT_EQ(MacWithColons("123456789abcdef"), "01:23:45:67:89:ab:cd:ef");
  EXPECT_EQ(MacWithColons("abc"), "ab:c");
}

// A reply counts as success when result is "ok" in any letter case, is a list holding such a text,
// or when result or error is an object with code 0. An error that is not an object is passed over
// in favour of result. A code other than 0 fails whatever the reply says. Failure does not always
// set the text, as {"result":["x"]} shows, so the caller's earlier text can remain.
TEST(GeneralReply, SuccessAndErrorTexts) {
  Sender sender({});
  struct Case {
    int code;
    const char* reply;
    bool ok;
    const char* text;  // error text afterwards; "-" when left unchanged
  };
  const Case cases[] = {
      {0, R"({"result":"OK"})", true, "-"},
      {0, R"({"result":"Fail"})", false, "fail"},
      {0, R"({"result":["x","oK"]})", true, "-"},
      {0, R"({"result":["x"]})", false, "-"},
      {0, R"({"result":{}})", false, "-"},
      {0, R"({"result":{"code":0}})", true, "-"},
      {0, R"({"result":{"code":3,"message":"m3"}})", false, "m3"},
      {0, R"({"result":5})", false, "-"},
      {0, R"({"error":{"code":0}})", true, "-"},
      {0, R"({"error":{"code":-1,"message":"m"}})", false, "m"},
      {0, R"({"error":{"message":"m"}})", false, "unknown err."},
      {0, R"({"error":"x","result":"ok"})", true, "-"},
      {0, R"({"result":[1]})", false, "unknown err."},
      {0, R"({})", false, "unknown err."},
      {-5033, "null", false, "waitfor response timeout."},
      {-1, R"({"result":"ok"})", false, "unknown err."},
  };
  for (const Case& c : cases) {
    std::string text = "-";
    EXPECT_EQ(sender.handleGeneralRsp(c.code, json::parse(c.reply), text), c.ok) << c.reply;
    EXPECT_EQ(text, c.text) << c.reply;
  }
}

// The receiver alone: its tables need no hub.
class ReceiverTable : public ::testing::Test {
 protected:
  // Both weak pointers are empty, so the receiver runs without task or configuration. The handler
  // records the requests that get past the repeat filter.
  void SetUp() override {
    receiver_ = std::make_shared<Receiver>(std::weak_ptr<BrekTask>(), std::weak_ptr<iConfigRead>());
    receiver_->methods().setHandler("local.status", [this](const json& m) { served_.push_back(m); });
  }
  std::shared_ptr<Receiver> receiver_;
  std::vector<json> served_;
};

TEST_F(ReceiverTable, RepeatFilterComparesSenderAndId) {
  LogCapture log;
  const json cloud = json::parse(R"({"id":5,"method":"local.status","params":"a"})");
  const json local = json::parse(R"({"_from":16,"id":5,"method":"local.status","params":"b"})");
  receiver_->handleMessage(cloud);
  receiver_->handleMessage(cloud);  // a cloud retry
  receiver_->handleMessage(local);  // same id, another sender: served
  receiver_->handleMessage(local);
  // Served again, because the local message has displaced the cloud's pair in the filter. Of the
  // seven messages two are dropped, the direct repeats, and five are served.
  receiver_->handleMessage(cloud);
  receiver_->handleMessage(json::parse(R"({"method":"local.status"})"));
  receiver_->handleMessage(json::parse(R"({"method":"local.status"})"));  // no id: never a repeat
  ASSERT_EQ(served_.size(), 5u);
  EXPECT_EQ(served_[1]["params"], "b");
  EXPECT_EQ(log.count("resend message, ignore."), 2u);

  // Nothing it receives ends the process.
  for (const char* bad : {"null", "[]", "3", R"({"id":"x","method":"local.status"})", R"({"id":7,"method":5})",
                          R"({"_from":"x","id":8,"method":"local.status"})", R"({"id":9,"method":"nope"})"}) {
    // There is no result to compare; an exception leaving handleMessage would fail the test.
    receiver_->handleMessage(json::parse(bad));
  }
}

TEST_F(ReceiverTable, RepliesReachTheirCallbackOrTimeOutAndTheCapHolds) {
  std::vector<std::pair<int, int>> calls;  // (id, code)
  auto record = [&](int id) { return [&calls, id](int code, const json&) { calls.emplace_back(id, code); }; };
  receiver_->addResponseCallback(10, record(10), 5);
  // If this one replaced the first, the reply below would be recorded under -10.
  receiver_->addResponseCallback(10, record(-10), 5);  // the first registration stays
  receiver_->addResponseCallback(11, record(11), 5);

  // A request sharing the id of a pending reply is served, and the reply still waits.
  receiver_->handleMessage(json::parse(R"({"_from":32,"id":10,"method":"local.status"})"));
  EXPECT_EQ(served_.size(), 1u);
  receiver_->handleMessage(json::parse(R"({"id":10,"result":["ok"]})"));
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{10, 0}}));

  // A time-out of 5 survives five ticks and ends on the sixth. By the same count a time-out of 0,
  // used further down, ends on the first tick.
  for (int i = 0; i < 5; ++i) receiver_->tick();
  EXPECT_EQ(calls.size(), 1u);
  receiver_->tick();  // the sixth second
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{10, 0}, {11, kTimeout}}));
  receiver_->handleMessage(json::parse(R"({"id":11,"result":["ok"]})"));  // late: dropped
  EXPECT_EQ(calls.size(), 2u);

  calls.clear();
  // One registration more than the table holds. The oldest is dropped without a call, so the
  // single tick reports ids 2 to 1001, in the order they were added.
  for (int id = 1; id <= 1001; ++id) receiver_->addResponseCallback(id, record(id), 0);
  EXPECT_EQ(receiver_->pendingReplies(), Receiver::kMaxPendingReplies);
  receiver_->tick();
  ASSERT_EQ(calls.size(), 1000u);
  EXPECT_EQ(calls.front(), std::make_pair(2, static_cast<int>(kTimeout)));  // id 1 evicted unheard
  EXPECT_EQ(calls.back(), std::make_pair(1001, static_cast<int>(kTimeout)));
}

TEST_F(ReceiverTable, AnAnswerWithAMethodCountsOnlyFromTheProgramAsked) {
  std::vector<int> codes;
  receiver_->addResponseCallback(20, [&](int code, const json&) { codes.push_back(code); }, 5);
  // A message with a method normally counts as a request. Naming the sender lets an answer of that
  // form from 128 complete the callback, while the same id from 16 is still served as a request.
  receiver_->expectReplyFrom(20, 128);
  // Another program's request with the same id is served and leaves the callback waiting.
  receiver_->handleMessage(json::parse(R"({"_from":16,"id":20,"method":"local.status","params":"x"})"));
  EXPECT_EQ(served_.size(), 1u);
  EXPECT_TRUE(codes.empty());
  // The asked program answers with a method of its own.
  receiver_->handleMessage(json::parse(R"({"_from":128,"id":20,"method":"local.status","params":"y"})"));
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_EQ(served_.size(), 1u);
}

class FakeReceiverConfig final : public iConfigRead {
 public:
  // The directories do not exist, so the tests do not depend on files stored on the machine.
  std::string getStorageDir() override { return "/nonexistent/"; }
  bool isBackground() override { return false; }
  std::string getConfigDir() override { return "/nonexistent/"; }
  int getLogLevel() override { return 7; }
  std::string getPidFile() override { return ""; }
};

// Sender and receiver inside the cloud task, on a stand-in hub.
class SenderOnHub : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_sender");
    ASSERT_FALSE(dir_.empty());
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    config_ = std::make_shared<FakeReceiverConfig>();
    task_ = std::make_shared<BrekTask>();
    // The path has to be set and the hub has to be listening before initialize, which starts the
    // connection that accept then waits for.
    task_->setAgentPath(dir_ + "/hub.socket");
    hub_.reset(new PacketServer(dir_ + "/hub.socket"));
    ASSERT_TRUE(task_->initialize(loop_, config_));
    ASSERT_TRUE(RunUntil(
        loop_.get(), [&] { return hub_->accept(); }, 3000));
    // The announcement, the status query asked for on every connect and the questions to the
    // local peers, the last of which leaves through the queue.
    ASSERT_TRUE(RunUntil(
        loop_.get(),
        [&] {
          // back() may not be called on an empty list, so the poll has to be tested first.
          return !hub_->poll().empty() && hub_->received().back().find("query_central_status") != std::string::npos;
        },
        3000));
    // Drops the start-up traffic, so that the first call of next() returns the test's own message.
    hub_->received().clear();
  }
  // The task goes first because it still uses the hub connection and the loop. The directory goes
  // last because it holds the hub's socket file.
  void TearDown() override {
    task_->cleanup();
    task_.reset();
    hub_.reset();
    loop_.reset();
    test_support::RemoveTree(dir_);
  }
  // Runs the loop until a packet is there and takes the oldest, so packets that arrive together
  // are still returned one by one in order. On a time-out it returns "", on which json::parse
  // throws and so fails the test.
  std::string next() {
    RunUntil(
        loop_.get(), [&] { return !hub_->poll().empty(); }, 3000);
    if (hub_->received().empty()) return "";
    std::string first = hub_->received().front();
    hub_->received().erase(hub_->received().begin());
    return first;
  }

  std::string dir_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<FakeReceiverConfig> config_;
  std::shared_ptr<BrekTask> task_;
  std::unique_ptr<PacketServer> hub_;
};

TEST_F(SenderOnHub, AnswersRequestsAndRoutesReplies) {
  std::shared_ptr<Sender> sender = task_->sender();
  ASSERT_NE(sender, nullptr);
  // A target of -1 leaves out "_to". Whole strings can be compared because nlohmann::json writes
  // its keys in sorted order.
  sender->sendResponse(-1, 7, 0);
  EXPECT_EQ(next(), R"({"code":0,"id":7,"result":["ok"]})");
  sender->sendResponse(16, 7, kDeviceOffline);
  EXPECT_EQ(next(), R"({"_to":16,"error":{"code":-5020,"message":"device offline"},"id":7})");
  sender->sendResponse(8, 3, kFail, "own text");
  EXPECT_EQ(next(), R"({"_to":8,"error":{"code":-5032,"message":"own text"},"id":3})");

  // A request the receiver cannot read is answered with the params error, to its sender.
  ASSERT_TRUE(hub_->send(R"({"_from":16,"id":44,"method":7})"));
  EXPECT_EQ(next(), R"({"_to":16,"error":{"code":-5005,"message":"params error"},"id":44})");

  // The sender's own request: the callback is registered before it leaves and gets the reply.
  std::vector<std::string> got;
  sender->requestInstallCode("123456789abcdef", [&](int code, const std::string& ic, const std::string& mac,
                                                    int cloudCode, const std::string& message) {
    got = {std::to_string(code), ic, mac, std::to_string(cloudCode), message};
  });
  // The id is chosen by the sender, so the packet has to be read before an answer can be built.
  const json request = json::parse(next());
  EXPECT_EQ(request["method"], "_sync.zigbee3_get_install_code");
  EXPECT_EQ(request["params"]["mac"], "01:23:45:67:89:ab:cd:ef");
  const int id = request["id"].get<int>();
  EXPECT_GT(id, 0);
  json reply = {{"id", id}, {"result", {{"install_code", "83FED3407A939723A5C639B26916D505"}, {"mac", "01:02"}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return !got.empty(); }, 3000));
  // The check digits have been appended to the install code, and the colons are gone from the
  // address: "01:02" arrives as "0102".
  EXPECT_EQ(got, (std::vector<std::string>{"0", "83FED3407A939723A5C639B26916D505c3b5", "0102", "0", ""}));

  // The cloud's refusal travels in the integer argument.
  got.clear();
  sender->requestInstallCode("00", [&](int code, const std::string&, const std::string&, int cloudCode,
                                       const std::string& message) {
    got = {std::to_string(code), std::to_string(cloudCode), message};
  });
  const int id2 = json::parse(next())["id"].get<int>();
  reply = {{"id", id2}, {"error", {{"code", -3}, {"message", "no code"}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return !got.empty(); }, 3000));
  // The first code stays 0 because an answer did arrive; a caller has to look at both codes to
  // know whether it got an install code.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "-3", "no code"}));

  // The template query carries the model's product id; only an answer holding a template id
  // reaches the callback.
  std::vector<std::string> tpl;
  // Sends one query and returns its id for the answer. The checks inside are EXPECT and not
  // ASSERT, because a fatal assertion needs a function that returns nothing.
  auto askTemplate = [&] {
    tpl.clear();
    sender->requestTemplateId("velk.plug", [&](int code, const std::string& model, int64_t pdid,
                                               const std::string& templateId) {
      tpl = {std::to_string(code), model, std::to_string(pdid), templateId};
    });
    const json ask = json::parse(next());
    EXPECT_EQ(ask["method"], "_sync.query_template_id");
    EXPECT_EQ(ask["params"], json({{"model", "velk.plug"}, {"pdid", task_->localModules()->pid("velk.plug")}}));
    return ask["id"].get<int>();
  };
  reply = {{"id", askTemplate()}, {"result", {{"model", "velk.plug"}, {"pdid", 1273}, {"template_id", "t-9"}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return !tpl.empty(); }, 3000));
  EXPECT_EQ(tpl, (std::vector<std::string>{"0", "velk.plug", "1273", "t-9"}));
  // Without a template id, and then a reply that cannot be read: no call. A later request's
  // answer shows both were handled.
  reply = {{"id", askTemplate()}, {"result", {{"model", "velk.plug"}, {"pdid", 1273}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  // askTemplate clears tpl before it runs the loop again, and the loop has not run since the
  // previous answer was sent. A wrong call for that answer would therefore still be seen in tpl at
  // the end.
  reply = {{"id", askTemplate()}, {"result", {{"pdid", 1273}, {"template_id", "t-9"}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  got.clear();
  sender->requestInstallCode("00", [&](int, const std::string&, const std::string&, int cloudCode,
                                       const std::string&) { got = {std::to_string(cloudCode)}; });
  reply = {{"id", json::parse(next())["id"]}, {"error", {{"code", -3}, {"message", "no code"}}}};
  ASSERT_TRUE(hub_->send(reply.dump()));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return !got.empty(); }, 3000));
  EXPECT_TRUE(tpl.empty());

  sender->reportDevJoinFail();
  const json notice = json::parse(next());
  EXPECT_EQ(notice["_to"], 1);
  EXPECT_EQ(notice["method"], "local.status");
  EXPECT_EQ(notice["params"], "dev_join_fail");
}


TEST_F(SenderOnHub, OwnRequestsUnansweredForFiveSecondsCallBackWithTheTimeoutCode) {
  std::shared_ptr<Sender> sender = task_->sender();
  auto receiver = std::dynamic_pointer_cast<Receiver>(task_->receiver());
  ASSERT_TRUE(sender && receiver);
  // Must come before the requests: next() runs the loop, and the receiver's own timer could add
  // seconds to those counted below.
  receiver->stop();  // the test counts the seconds itself
  std::vector<std::string> got;
  sender->requestInstallCode("00", [&](int code, const std::string& ic, const std::string& mac, int cloudCode,
                                       const std::string& message) {
    got.push_back("install " + std::to_string(code) + " [" + ic + "] [" + mac + "] " + std::to_string(cloudCode) +
                  " [" + message + "]");
  });
  sender->requestTemplateId("velk.plug", [&](int code, const std::string& model, int64_t pdid, const std::string& t) {
    got.push_back("template " + std::to_string(code) + " [" + model + "] " + std::to_string(pdid) + " [" + t + "]");
  });
  EXPECT_EQ(json::parse(next())["method"], "_sync.zigbee3_get_install_code");
  EXPECT_EQ(json::parse(next())["method"], "_sync.query_template_id");
  for (int i = 0; i < 5; ++i) receiver->tick();
  EXPECT_TRUE(got.empty());
  receiver->tick();
  // Both callbacks are called, in the order of the requests, with placeholders for the missing
  // data: empty texts, a cloud code of 0 and a product id of -1.
  EXPECT_EQ(got, (std::vector<std::string>{"install -5033 [] [] 0 []", "template -5033 [] -1 []"}));
}


TEST_F(SenderOnHub, ARequestWithoutAnIdWaitsForItsReplyUnderIdZero) {
  std::shared_ptr<Sender> sender = task_->sender();
  ASSERT_NE(sender, nullptr);
  std::vector<int> codes;
  // The last argument asks for a request without an id of its own; the reply that completes it
  // carries 0.
  sender->sendRequest({{"method", "local.query_x"}}, [&](int code, const json&) { codes.push_back(code); }, 5, false);
  EXPECT_EQ(json::parse(next())["method"], "local.query_x");
  ASSERT_TRUE(hub_->send(R"({"id":0,"result":["ok"]})"));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return !codes.empty(); }, 3000));
  EXPECT_EQ(codes, std::vector<int>{0});
}

}  // namespace
}  // namespace velk
