// The Zigbee message port and message layer without a broker: answers matched by id, time-outs
// on the tick, the unexpected-answer rule, the command forms and ids, and the decoding of every
// kind of incoming message into handler calls (table-driven over recorded messages).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/manual_clock.h"
#include "support/net_test_util.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;

// Tests ZbMsg and its port without starting a connection: incoming messages are handed straight to
// the port, and time-outs are advanced by calling its tick by hand. A recording handler turns each
// call into a line of text, so a test compares lists of strings. Outgoing commands are observed
// through the last id used, the number of pending commands and the captured log. Most tests
// therefore need no waiting, and only the join window test runs the loop. Resource values are
// shown with the number of their kind, as in "8.0.2022=5:1.0.3;", so the number 1 and the text "1"
// differ.
std::string Show(const ResValueMap& values) {
  std::string out;
  for (const auto& kv : values) {
    out += kv.first + "=" + std::to_string(static_cast<int>(kv.second.kind())) + ":" + kv.second.asString() + ";";
  }
  return out;
}

// Writes every handler call as one line.
class RecordingHandler : public ZbMsgHandler {
 public:
  void onNewDeviceJoin(const NewDeviceInfo& i) override {
    calls.push_back("join " + i.did + " " + i.mac + " " + i.model + " " + i.version + " " + i.zb_ver);
  }
  void onDeviceLeave(const std::string& did) override { calls.push_back("leave " + did); }
  void onDeviceHeartbeat(const std::string& did, const ResValueMap& v, int rssi) override {
    calls.push_back("heartbeat " + did + " " + Show(v) + " " + std::to_string(rssi));
  }
  void onDeviceReport(const std::string& did, const ResValueMap& v, int rssi, const std::string& src) override {
    calls.push_back("report " + did + " " + Show(v) + " " + std::to_string(rssi) + " [" + src + "]");
  }
  void onSpecReport(const std::string& did, const json& spec, int rssi) override {
    calls.push_back("spec " + did + " " + spec.dump() + " " + std::to_string(rssi));
  }
  void onTemplateRequest(const std::string& value) override { calls.push_back("template " + value); }
  void onInstallCodeRequest(const std::string& value) override { calls.push_back("installcode " + value); }

  std::vector<std::string> calls;
};

// Gives each test a fresh loop, handler and layer, so ids begin anew. The layer holds a plain
// pointer to handler_, which is declared before msg_ and so outlives it.
class ZbMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    msg_ = std::make_shared<ZbMsg>(loop_, "zigbee_gateway_device");
    msg_->initialize(&handler_);
  }
  void TearDown() override {
    // The layer is released while the test still holds the loop it was built on.
    msg_.reset();
    loop_.reset();
  }
  // Stands in for a message from the broker. Decoding and handler calls happen inside this call,
  // so expectations can follow at once.
  void deliver(const std::string& text) { msg_->port().subscribed(text.data(), text.size()); }

  std::shared_ptr<event_cpp::Loop> loop_;
  RecordingHandler handler_;
  std::shared_ptr<ZbMsg> msg_;
};

TEST_F(ZbMsgTest, AnswersAreMatchedByIdAndCompletedOnce) {
  std::vector<std::string> got;
  auto record = [&](int code, const json* m) { got.push_back(std::to_string(code) + " " + m->dump()); };
  // The loop does not run in this test, so the wait of 3 ticks cannot expire and only an answer
  // can complete the command.
  msg_->read("velk.1a", "8.0.2022", record, 3);
  ASSERT_EQ(msg_->lastId(), 2);  // the first command after start-up
  EXPECT_EQ(msg_->port().pendingCount(), 1u);

  // "write_ack" is not an answer: it goes to the message layer and the command keeps waiting.
  deliver(R"({"cmd":"write_ack","id":2,"did":"velk.1a"})");
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(msg_->port().pendingCount(), 1u);

  deliver(R"({"cmd":"read_rsp","id":2,"did":"velk.1a","results":[{"res_name":"8.0.2022","value":"1.0.3"}]})");
  ASSERT_EQ(got.size(), 1u);
  // Code 0 means answered. The rest of the string is the whole message, which is not compared
  // here.
  EXPECT_EQ(got[0].substr(0, 2), "0 ");
  EXPECT_EQ(msg_->port().pendingCount(), 0u);
  deliver(R"({"cmd":"write_rsp","id":2})");  // a second answer: nobody waits any more
  EXPECT_EQ(got.size(), 1u);
}

// A command with time-out n expires on tick n + 1. Two are stored, with time-outs 3 and 0: tick 1
// removes the second, ticks 2 and 3 change nothing, tick 4 expires the first.
TEST_F(ZbMsgTest, UnansweredCommandTimesOutOnItsTickAndALateAnswerIsUnexpected) {
  std::vector<int> codes;
  bool wasNull = false;
  msg_->read(
      "velk.1a", "4.1.85",
      [&](int code, const json* m) {
        codes.push_back(code);
        wasNull = m->is_null();
      },
      3);
  msg_->read("velk.1a", "4.1.85", ZbMsgSender::ResponseCallback(), 0);  // empty callable: never called
  ZbPort& port = msg_->port();
  port.checkPendingTimeouts();  // expires the time-out-0 command
  EXPECT_EQ(port.pendingCount(), 1u);
  for (int i = 0; i < 2; ++i) port.checkPendingTimeouts();
  EXPECT_TRUE(codes.empty());
  port.checkPendingTimeouts();  // the fourth tick after it was stored (time-out 3)
  EXPECT_EQ(codes, (std::vector<int>{kZbTimedOut}));
  // The callback gets a valid pointer to a JSON null on a time-out, so it may look at the message
  // without testing the pointer.
  EXPECT_TRUE(wasNull);
  EXPECT_EQ(port.pendingCount(), 0u);

  // Its late answer reaches no callback; as a version answer it becomes a report.
  deliver(R"({"cmd":"read_rsp","id":2,"did":"velk.1a","time":5,"zseq":9,
              "results":[{"res_name":"8.0.2022","value":"1.0.7"},{"res_name":"x","value":1}]})");
  EXPECT_EQ(codes.size(), 1u);
  ASSERT_EQ(handler_.calls.size(), 1u);
  // The entry "x" is left out and only the version resource is reported. The message has neither
  // rssi nor source, which gives 0 and an empty text.
  EXPECT_EQ(handler_.calls[0], "report velk.1a 8.0.2022=5:1.0.7; 0 []");

  // Other unexpected answers are dropped; a version answer lacking "zseq" is logged and dropped.
  LogCapture log;
  // This and the next two messages each differ in one point from the one that became a report:
  // another resource, another command, no "zseq". Only the last is logged as an exception, hence
  // the count of 1 below.
  deliver(
      R"({"cmd":"read_rsp","id":77,"did":"velk.1a","time":5,"zseq":9,"results":[{"res_name":"4.1.85","value":1}]})");
  deliver(
      R"({"cmd":"write_rsp","id":78,"did":"velk.1a","time":5,"zseq":9,"results":[{"res_name":"8.0.2022","value":"1"}]})");
  deliver(R"({"cmd":"read_rsp","id":79,"did":"velk.1a","time":5,"results":[{"res_name":"8.0.2022","value":"1"}]})");
  EXPECT_EQ(handler_.calls.size(), 1u);
  EXPECT_EQ(log.count("Exception:"), 1u);
}

TEST_F(ZbMsgTest, BadPayloadsAreLoggedAndDropped) {
  LogCapture log;
  const char* bad[] = {
      "not json",
      R"({"id":1})",
      R"({"cmd":"read_rsp"})",
      R"({"cmd":5})",
      "[1,2]",
      "",
      R"({"cmd":"report","did":5})",
      R"({"cmd":"heartbeat","params":7})",
  };
  for (const char* text : bad) deliver(text);
  // Well-formed JSON, but an array nested 5000 deep where an object is expected. It has to end as
  // a dropped message too.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  deliver(deep);
  EXPECT_TRUE(handler_.calls.empty());
  // Nine payloads were delivered, the eight in the table and the deep one, so this is a lower
  // bound.
  EXPECT_GE(log.count("Exception"), 8u);
  // A command without a numeric id is refused: not stored, not sent.
  msg_->port().publish(
      json{{"cmd", "read"}, {"id", "7"}}, [](int, const json*) {}, 3);
  msg_->port().publish(
      json{{"cmd", "read"}}, [](int, const json*) {}, 3);
  EXPECT_EQ(msg_->port().pendingCount(), 0u);
}

// The did "velk.0" is the coordinator, whose resource names choose the handler call: 8.0.2084 is a
// join, 8.0.2082 a leave. Other dids take the device path, where heartbeat and report are told
// apart by "cmd".
TEST_F(ZbMsgTest, DecodesEveryMessageKind) {
  struct Case {
    const char* name;
    const char* message;
    // The exact calls in order. An empty list means that the message must reach no handler method.
    std::vector<std::string> calls;
  };
  // The device rows fix how values are converted. An object becomes its JSON text (kind 5), while
  // an array or a boolean arrives as kind 0 without text. When a name occurs twice the last one
  // wins: 4.1.85 with {"a":1} and then 7 gives "2:7". Elements lacking "res_name" are skipped, a
  // missing rssi is 0, and the source "ignore" suppresses the report.
  const Case cases[] = {
      {"coordinator state values go whole to the report",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2108","value":1},
          {"res_name":"8.0.2090","value":"on"},{"res_name":"0.3.85","value":21.5}]})",
       {"report velk.0 0.3.85=4:21.5;8.0.2090=5:on;8.0.2108=2:1; 0 []"}},
      {"new device",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2084","value":{"did":"velk.1a2b",
          "mac":"1a2b","model":"velk.plug.v1","version":"10","zb_ver":"3.0","joined_type":1}}]})",
       {"join velk.1a2b 1a2b velk.plug.v1 10 3.0"}},
      {"new device without zb_ver calls nothing",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2084","value":{"did":"velk.1a2b",
          "mac":"1a2b","model":"velk.plug.v1","version":"10"}}]})",
       {}},
      {"leave",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2082","value":{"did":"velk.33"}}]})",
       {"leave velk.33"}},
      {"template request",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2103","value":"velk.sensor.v2"}]})",
       {"template velk.sensor.v2"}},
      {"install code request",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.2110","value":"00158d0001"}]})",
       {"installcode 00158d0001"}},
      {"unknown coordinator resource is ignored",
       R"({"cmd":"report","did":"velk.0","params":[{"res_name":"8.0.9999","value":1}]})",
       {}},
      {"heartbeat, an element without res_list skipped",
       R"({"cmd":"heartbeat","rssi":-60,"params":[{"did":"velk.1"},
          {"did":"velk.2","res_list":[{"res_name":"8.0.2008","value":3000},{"res_name":"0.1.85","value":true}]}]})",
       {"heartbeat velk.2 0.1.85=0:;8.0.2008=2:3000; -60"}},
      {"spec and params, spec first",
       R"({"cmd":"report","did":"velk.5","rssi":-40,"zeb_spec":{"siid":2,"piid":1,"value":true},
          "params":[{"res_name":"4.1.85","value":{"a":1}},{"res_name":"4.1.85","value":7}]})",
       {"spec velk.5 {\"piid\":1,\"siid\":2,\"value\":true} -40", "report velk.5 4.1.85=2:7; -40 []"}},
      {"object value and source kept",
       R"({"cmd":"report","did":"velk.5","dev_src":"18","params":[{"res_name":"4.1.85","value":{"b":[1]}},
          {"bad":1},{"res_name":"8.0.1","value":[1]}]})",
       {"report velk.5 4.1.85=5:{\"b\":[1]};8.0.1=0:; 0 [18]"}},
      {"ignored report", R"({"cmd":"report","did":"velk.5","dev_src":"ignore","zeb_spec":[],"params":[]})", {}},
      {"ignored report without a spec part",
       R"({"cmd":"report","did":"velk.5","dev_src":"ignore","params":[{"res_name":"4.1.85","value":1}]})", {}},
      {"sub-device command other than report",
       R"({"cmd":"event","did":"velk.5","params":[{"res_name":"4.1.85","value":1}]})",
       {}},
  };
  for (const Case& c : cases) {
    // All rows share one handler, so calls left from the row before would spoil the comparison.
    handler_.calls.clear();
    deliver(c.message);
    EXPECT_EQ(handler_.calls, c.calls) << c.name;
  }
}

// Commands go out through the port while the broker is away; their logged text shows the form.
TEST_F(ZbMsgTest, CommandsConsumeIdsInOrderAndInstallCodesStayOutOfTheLog) {
  // The clock's preset time of 1700000000 s appears in the log as "time" in milliseconds,
  // 1700000000000.
  test::ManualClock clock;
  test::ScopedClock useClock(&clock);
  LogCapture log;
  // One call sends two commands: id 2 hands over the install code on 8.0.2085, then id 3 opens the
  // join window on 8.0.2081 for 60. The order matters, as the code has to be there before the
  // device joins.
  msg_->joinWithInstallCode("83FED3407A939723A5C639B26916D505C3B5", 60);
  EXPECT_EQ(msg_->lastId(), 3);
  const std::string text = log.text();
  // The code is a secret of the device. The whole log is searched, so a leak through any line
  // fails the test, not just one in the command's own text.
  EXPECT_EQ(text.find("83FED3407A939723A5C639B26916D505C3B5"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":2,"params":[{"res_name":"8.0.2085","value":"***"}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":3,"params":[{"res_name":"8.0.2081","value":60}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("time":1700000000000)"), std::string::npos) << text;
  // The text is rejected before an id is taken, so a refused command leaves no gap in the
  // sequence.
  msg_->specWrite("123456", "not json");  // refused, consumes nothing
  EXPECT_EQ(msg_->lastId(), 3);
}

TEST(ZbCommandJson, BuildsTheMessageForms) {
  test::ManualClock clock;
  // Seconds and microseconds are cut to milliseconds: 1700000001 s and 234567 us give
  // 1700000001234, without rounding.
  clock.setWall({1700000001, 234567});
  test::ScopedClock useClock(&clock);
  // The expected text has its keys in alphabetical order because nlohmann's json objects are
  // sorted by key, whatever order they were set in.
  EXPECT_EQ(
      MakeCommandJson("write", 5, "velk.0", "", "8.0.2109", 60).dump(),
      R"({"cmd":"write","did":"velk.0","id":5,"params":[{"res_name":"8.0.2109","value":60}],"source":"","time":1700000001234})");
  // A null value leaves out the "value" key altogether, which is the form of a read.
  EXPECT_EQ(
      MakeCommandJson("read", 6, "velk.1", "", "8.0.2024", json()).dump(),
      R"({"cmd":"read","did":"velk.1","id":6,"params":[{"res_name":"8.0.2024"}],"source":"","time":1700000001234})");
  // A single spec object is wrapped in an array, and an array is taken as it is, so "zeb_spec" is
  // an array either way.
  EXPECT_EQ(MakeSpecCommandJson("read", 7, "123", "", R"({"siid":2,"piid":1})")["zeb_spec"].dump(),
            R"([{"piid":1,"siid":2}])");
  EXPECT_EQ(MakeSpecCommandJson("read", 7, "123", "", R"([{"siid":2},{"siid":3}])")["zeb_spec"].size(), 2u);
  EXPECT_THROW(MakeSpecCommandJson("read", 7, "123", "", "{"), json::parse_error);
}

// A stop does not send its close at once but leaves it waiting on the loop. Opening the window
// again must cancel that, or the old close would end the new window early.
TEST_F(ZbMsgTest, AJoinWindowOpenedAgainSoonAfterAStopIsNotClosedByIt) {
  msg_->stopDeviceJoin();
  test::RunFor(loop_.get(), 300);
  // 1 is the value before the first command, which takes 2.
  EXPECT_EQ(msg_->lastId(), 1);  // nothing sent yet
  msg_->startZ12DeviceJoin(60);
  EXPECT_EQ(msg_->lastId(), 2);
  // Runs on to about 1500 ms after the stop, long enough for a close that had not been cancelled
  // to show up as id 3.
  test::RunFor(loop_.get(), 1200);
  EXPECT_EQ(msg_->lastId(), 2);  // the earlier stop's close never went out

  LogCapture log;
  msg_->stopDeviceJoin();
  // The counterpart: with no new join after it, the stop does send its close, a write of 0 to
  // 8.0.2109.
  ASSERT_TRUE(test::RunUntil(
      loop_.get(), [&] { return msg_->lastId() == 3; }, 2000));
  EXPECT_TRUE(log.contains(R"("params":[{"res_name":"8.0.2109","value":0}])"));
}

// The three coordinator queries: the value on an answer; on the time-out after three ticks, code 1
// with channel -1 or an empty text; nothing at all for an answer that cannot be read.
TEST_F(ZbMsgTest, CoordinatorQueriesGiveTheValueOrTheTimeOutWithoutOne) {
  std::vector<std::string> got;
  auto channel = [&] {
    msg_->getZigbeeChannel([&](int code, int ch) { got.push_back(std::to_string(code) + " " + std::to_string(ch)); });
  };
  auto text = [&](int code, const std::string& t) { got.push_back(std::to_string(code) + " [" + t + "]"); };
  auto version = [&] { msg_->getZigbeeVersion(text); };
  auto info = [&] { msg_->getCoordinatorInfo(text); };
  struct Case {
    const char* name;
    // Holds the query as a callable, so each row can issue it anew after the results and the log
    // were reset.
    std::function<void()> ask;
    const char* results;   // nullptr: never answered
    const char* expected;  // nullptr: no call
  };
  // An empty result list and a version that is a number cannot be read: they log an exception and
  // call nothing. The coordinator's value is a text that itself holds JSON and is passed on
  // unparsed.
  const Case cases[] = {
      {"channel", channel, R"([{"res_name":"8.0.2024","value":15}])", "0 15"},
      {"channel timed out", channel, nullptr, "1 -1"},
      {"channel without results", channel, "[]", nullptr},
      {"version", version, R"([{"res_name":"8.0.2080","value":"1.2.3"}])", "0 [1.2.3]"},
      {"version timed out", version, nullptr, "1 []"},
      {"version not text", version, R"([{"res_name":"8.0.2080","value":5}])", nullptr},
      {"coordinator", info, R"([{"res_name":"8.0.2166","value":"{\"a\":1}"}])", "0 [{\"a\":1}]"},
      {"coordinator timed out", info, nullptr, "1 []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    // A capture per row, so an exception logged in one row cannot satisfy the check of a later
    // one.
    LogCapture log;
    c.ask();
    // Ids keep rising from row to row within the test, so the answer has to carry the id just
    // used.
    const int id = msg_->lastId();
    if (c.results != nullptr) {
      deliver(R"({"cmd":"read_rsp","did":"velk.0","id":)" + std::to_string(id) + R"(,"results":)" + c.results + "}");
    } else {
      for (int i = 0; i < 3; ++i) msg_->port().checkPendingTimeouts();
      EXPECT_TRUE(got.empty());
      msg_->port().checkPendingTimeouts();
    }
    if (c.expected != nullptr) {
      EXPECT_EQ(got, std::vector<std::string>{c.expected});
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(log.contains("Exception:"));
    }
    // Holds for unreadable answers as well: the command is finished although its callback was not
    // called, so no time-out follows later.
    EXPECT_EQ(msg_->port().pendingCount(), 0u);
  }
}

// A command with a callback waits three ticks for the coordinator's value and five for a write;
// the tick after that gives code 1.
TEST_F(ZbMsgTest, CommandsTimeOutOnTheTickAfterTheirWait) {
  std::vector<int> codes;
  auto done = [&](int code, const json*) { codes.push_back(code); };
  struct Row {
    const char* name;
    std::function<void()> ask;
    int ticks;
  };
  // The waits are counted in ticks made by hand. For the install code, five ticks stay silent and
  // the sixth gives code 1.
  const Row rows[] = {
      {"channel", [&] { msg_->getZigbeeChannel([&](int code, int) { codes.push_back(code); }); }, 3},
      {"install code", [&] { msg_->setInstallCode("00", done); }, 5},
      {"downgrade", [&] { msg_->setSubdevDowngrade("velk.1", 1, done); }, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The callbacks of all rows write to the same list, so it is emptied before the next command
    // is sent.
    codes.clear();
    r.ask();
    for (int i = 0; i < r.ticks; ++i) msg_->port().checkPendingTimeouts();
    EXPECT_TRUE(codes.empty());
    msg_->port().checkPendingTimeouts();
    EXPECT_EQ(codes, std::vector<int>{1});
  }
}

TEST(ZbMsgInit, NeedsAHandler) {
  std::shared_ptr<event_cpp::Loop> loop(event_cpp::Loop::New(event_cpp::kLibeventLoop));
  // Construction needs no handler. The check belongs to initialize, which refuses null with an
  // exception instead of failing at the first message.
  ZbMsg msg(loop, "zigbee_gateway_device");
  EXPECT_THROW(msg.initialize(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Numbers from the controller reach the int fields only within range; the rest throw, so the
// message is logged and dropped instead of converting out of range.
TEST(ZbJsonToInt, KeepsIntsAndRefusesTheRest) {
  EXPECT_EQ(JsonToInt(json(-60)), -60);
  EXPECT_EQ(JsonToInt(json(2147483647)), 2147483647);
  // Written as a difference because 2147483648 does not fit an int literal.
  EXPECT_EQ(JsonToInt(json(-2147483647 - 1)), -2147483647 - 1);
  // A fraction is cut toward zero, so -60.7 gives -60 and not -61.
  EXPECT_EQ(JsonToInt(json(-60.7)), -60);
  // The first two lie one step outside the int range. The third is the largest unsigned 64-bit
  // number, which would turn into -1 if it were simply cast. The fourth exceeds 64 bits, so the
  // parser stores it as a double, as it does 1e300. All number forms of the JSON library are thus
  // covered.
  for (const char* text : {"2147483648", "-2147483649", "18446744073709551615", "-888888888888888888888", "1e300"}) {
    EXPECT_THROW(JsonToInt(json::parse(text)), std::out_of_range) << text;
  }
  // Text is not converted even if it spells a number. It fails with the library's type error, not
  // with the range error above.
  EXPECT_THROW(JsonToInt(json("12")), json::type_error);
}

}  // namespace
}  // namespace velk
