// A Zigbee 3.0 device from its join announcement to bound (or removed), driven through the device
// manager, the real Zigbee message layer and a sender the test answers, on a hand-driven loop: the
// transitions and their retry limits and time-outs, reports held back until bound, restarts from
// the stored state, and the spec commands with their answers.
#include <gtest/gtest.h>

#include "support/last_of.h"
#include "support/z30_fixture.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;

const char* kDid = "velk.3c";
const char* kModel = "velk.spec.v1";
const char* kCloudDid = "26";  // the device's hexadecimal 1a

class Z30AuthTest : public test::ManagerFixture {
 public:
  void joinDevice() { join(kDid, "3c", kModel, "3.0"); }
  void answerDidRead(LogCapture& log, const json& results) {
    auto reads = commandsOf(log, "8.0.2086");
    ASSERT_FALSE(reads.empty()) << log.text();
    answer(reads.back(), results);
  }
  void answerDid(LogCapture& log) {
    answerDidRead(log, json::array({{{"res_name", "8.0.2086"}, {"error_code", 0}, {"value", "1a"}}}));
  }
  void reply(const std::string& method, int code, const json& answer) {
    test::ScriptedSender::Request r = sender_->last(method);
    ASSERT_TRUE(r.cb);
    r.cb(code, answer);
    loop_->runPending();
  }
  void answerRandom(const json& answer) { reply("_sync.zigbee3_get_auth_random", 0, answer); }
  void goodRandom() { answerRandom({{"result", {{"subdevice_did", kCloudDid}, {"random", "r4nd0m-c0de"}}}}); }
  void confirm(const std::string& value) {
    deliver({{"cmd", "report"}, {"did", kDid}, {"id", 2000000002}, {"time", 1},
             {"params", json::array({{{"res_name", "8.0.2088"}, {"value", value}}})}});
  }
  void answerBind(const json& body) {
    json answer = body;
    answer["id"] = sender_->last("_sync.zigbee3_bind").msg["id"];
    reply("_sync.zigbee3_bind", 0, answer);
  }
  void specReport(const json& list) {
    deliver({{"cmd", "report"}, {"did", kDid}, {"id", 2000000003}, {"time", 1}, {"rssi", -60}, {"zeb_spec", list}});
  }
  std::string status() { return store_->get(std::string(kDid) + ".auth_status").asString(); }
  bool removed() { return !manager_->getDevice(kDid) && !store_->hasAnyOf(kDid); }
  // Runs a fresh device up to the bind request.
  void upToBinding(LogCapture& log) {
    joinDevice();
    answerDid(log);
    goodRandom();
    confirm("c0nf1rm");
  }
};

TEST_F(Z30AuthTest, AJoinEndsBoundAndReplaysWhatCameMeanwhileInOrder) {
  LogCapture log;
  manager_->startDeviceJoin(60, 1, 0, "", "", "");
  joinDevice();
  ASSERT_TRUE(z30(kDid));
  EXPECT_EQ(status(), "ReadingDid");
  // Reports and an event while authenticating: held back, nothing reaches the cloud.
  specReport(json::array({{{"siid", 2}, {"piid", 1}, {"value", true}},
                          {{"siid", 3}, {"eiid", 1}, {"arguments", json::array({{{"piid", 1}, {"value", 5}}})}},
                          {{"siid", 2}, {"piid", 1}, {"value", false}}}));
  EXPECT_TRUE(sender_->cloud("properties_changed").empty());
  EXPECT_TRUE(sender_->cloud("event_occured").empty());
  EXPECT_TRUE(sender_->cloud("_async.subdev_keep_alive").empty());
  EXPECT_EQ(z30(kDid)->pendingCount(), 3u);

  answerDid(log);
  EXPECT_EQ(store_->get(std::string(kDid) + ".korvex_did").asString(), kCloudDid);
  EXPECT_EQ(sender_->last("_sync.zigbee3_get_auth_random").msg["params"], json({{"subdevice_did", kCloudDid}}));
  goodRandom();
  EXPECT_EQ(status(), "WaitingConfirm");
  ASSERT_EQ(commandsOf(log, "8.0.2087").size(), 1u);
  confirm("c0nf1rm");
  EXPECT_EQ(sender_->last("_sync.zigbee3_bind").msg["params"],
            json({{"subdevice_did", kCloudDid}, {"confirm", "c0nf1rm"}, {"model", kModel}}));
  answerBind({{"result", {{"code", 0}, {"message", "ok"}}}});
  EXPECT_EQ(status(), "AuthDone");
  EXPECT_FALSE(z30(kDid)->isAuthenticating());
  EXPECT_EQ(sender_->last("_async.subdev_keep_alive").msg["params"], json({{"did", kCloudDid}, {"rssi", -60}}));
  EXPECT_EQ(sender_->words(), (std::vector<std::string>{"scan_dev_join", "dev_join_success"}));
  EXPECT_EQ(manager_->getDidByCloudDid(kCloudDid), kDid);

  // Replayed in order, with the cloud did.
  auto props = sender_->cloud("properties_changed");
  auto events = sender_->cloud("event_occured");
  ASSERT_EQ(props.size(), 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(props[0]["params"][0], json({{"did", kCloudDid}, {"piid", 1}, {"siid", 2}, {"value", true}}));
  EXPECT_EQ(props[1]["params"][0]["value"], false);
  EXPECT_EQ(events[0]["params"]["did"], kCloudDid);
  EXPECT_LT(props[0]["id"].get<int>(), events[0]["id"].get<int>());
  EXPECT_LT(events[0]["id"].get<int>(), props[1]["id"].get<int>());
  // Codes never reach the log.
  EXPECT_EQ(log.text().find("r4nd0m-c0de"), std::string::npos);
  EXPECT_EQ(log.text().find("c0nf1rm"), std::string::npos);

  // A report after binding goes up at once with its keep-alive rate limit.
  sender_->clear();
  specReport(json::array({{{"siid", 2}, {"piid", 1}, {"value", true}}}));
  EXPECT_EQ(sender_->cloud("properties_changed").size(), 1u);
  // Binding ended the join window: when it would have run out, nothing fails.
  loop_->advanceSeconds(61);
  EXPECT_TRUE(sender_->words().empty());
  EXPECT_EQ(sender_->joinFailReports, 0);
}

TEST_F(Z30AuthTest, FailuresEndAsTheTransitionTableSaysAndRemoveTheDevice) {
  struct Case {
    const char* name;
    std::function<void(Z30AuthTest&, LogCapture&)> script;
    bool removed;
    const char* logLine;
  };
  const Case cases[] = {
      {"cloud refuses the random code",
       [](Z30AuthTest& t, LogCapture& log) {
         t.answerDid(log);
         t.answerRandom({{"error", {{"code", -1}, {"message", "no such device"}}}});
       },
       true, "get random code failed.error : no such device"},
      {"bind result with the message in upper case",
       [](Z30AuthTest& t, LogCapture& log) {
         t.answerDid(log);
         t.goodRandom();
         t.confirm("c");
         t.answerBind({{"result", {{"code", 0}, {"message", "OK"}}}});
       },
       true, "Bind device failed,err code:0,err msg:OK"},
      {"bind error",
       [](Z30AuthTest& t, LogCapture& log) {
         t.answerDid(log);
         t.goodRandom();
         t.confirm("c");
         t.answerBind({{"error", {{"code", -3}, {"message", "bad"}}}});
       },
       true, "bind failed, errcode:-3, message:bad"},
      {"three confirmation time-outs",
       [](Z30AuthTest& t, LogCapture& log) {
         t.answerDid(log);
         t.goodRandom();
         for (int i = 0; i < 3; ++i) t.loop_->advanceSeconds(10);
         EXPECT_EQ(commandsOf(log, "8.0.2087").size(), 3u);
       },
       true, "Device auth failed"},
      {"three unanswered did reads",
       [](Z30AuthTest& t, LogCapture& log) {
         for (int i = 0; i < 3; ++i) t.loop_->advanceSeconds(10);
         EXPECT_EQ(commandsOf(log, "8.0.2086").size(), 3u);
       },
       true, "Read did timeout count >= 3, change status to auth failed."},
      {"four failed did reads",
       [](Z30AuthTest& t, LogCapture& log) {
         for (int i = 0; i < 4; ++i) t.answerDidRead(log, json::array({{{"res_name", "8.0.2086"}, {"error_code", -1}}}));
         EXPECT_EQ(commandsOf(log, "8.0.2086").size(), 4u);
       },
       true, "Read korvex did failed count > 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->clear();
    sender_->requests.clear();
    const size_t timersBefore = loop_->armedTimers();
    LogCapture log;
    joinDevice();
    c.script(*this, log);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    EXPECT_EQ(removed(), c.removed);
    // Out of the network too, and the indicator hears of it.
    ASSERT_FALSE(commandsOf(log, "8.0.2082").empty());
    EXPECT_EQ(commandsOf(log, "8.0.2082").back()["params"][0]["value"], kDid);
    EXPECT_EQ(test::LastOf(sender_->words()), "scan_dev_remove");
    EXPECT_EQ(manager_->getDidByCloudDid(kCloudDid), "");
    // Nothing of it runs later.
    loop_->advanceSeconds(60);
    EXPECT_EQ(loop_->armedTimers(), timersBefore);
  }
}

TEST_F(Z30AuthTest, RetriesStayInTheirState) {
  LogCapture log;
  joinDevice();
  answerDid(log);
  // A result without a usable code, or one that cannot be read: asked again at once.
  answerRandom({{"result", {{"subdevice_did", kCloudDid}, {"random", ""}}}});
  EXPECT_TRUE(log.contains("get random code failed, re-request."));
  answerRandom({{"result", {{"subdevice_did", kCloudDid}}}});
  EXPECT_TRUE(log.contains("Exception:"));
  EXPECT_EQ(sender_->count("_sync.zigbee3_get_auth_random"), 3u);
  // No answer at all: the random timer asks again ten seconds after the request.
  loop_->advanceSeconds(10);
  EXPECT_EQ(sender_->count("_sync.zigbee3_get_auth_random"), 4u);
  goodRandom();
  // Two confirmations start one bind.
  confirm("c");
  confirm("c");
  EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), 1u);
  // An answer to another id binds again at once, with a new id.
  const int first = sender_->last("_sync.zigbee3_bind").msg["id"];
  reply("_sync.zigbee3_bind", 0, {{"id", first + 1000}, {"result", {{"code", 0}, {"message", "ok"}}}});
  EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), 2u);
  EXPECT_NE(sender_->last("_sync.zigbee3_bind").msg["id"], first);
  // Unanswered bind: sent again after ten seconds, without limit.
  loop_->advanceSeconds(10);
  loop_->advanceSeconds(10);
  EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), 4u);
  answerBind({{"error", {{"code", 0}, {"message", ""}}}});
  EXPECT_EQ(status(), "AuthDone");
}

TEST_F(Z30AuthTest, AStateWaitingForALinkResumesWhenItComesUp) {
  LogCapture log;
  manager_->onCloudDisconnected();
  joinDevice();
  answerDid(log);
  EXPECT_EQ(status(), "GotDid");
  EXPECT_EQ(log.count("cloud is not connected. waitting for connected..."), 1u);
  EXPECT_EQ(sender_->count("_sync.zigbee3_get_auth_random"), 0u);
  manager_->onCloudConnected();
  EXPECT_EQ(sender_->count("_sync.zigbee3_get_auth_random"), 1u);
  // The controller link down when the code comes: written once the link is back.
  manager_->onSdkDisconnected();
  goodRandom();
  EXPECT_TRUE(commandsOf(log, "8.0.2087").empty());
  manager_->onSdkConnected();
  EXPECT_EQ(commandsOf(log, "8.0.2087").size(), 1u);
  // The cloud down when the confirmation comes: the bind waits for it.
  manager_->onCloudDisconnected();
  confirm("c");
  EXPECT_EQ(status(), "GotConfirm");
  EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), 0u);
  manager_->onCloudConnected();
  EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), 1u);
}

TEST_F(Z30AuthTest, ARestartResumesFromTheStoredState) {
  struct Case {
    const char* stored;
    const char* randomRequests;  // "1": a new random code is fetched at start
    size_t binds;
    bool authenticating;
    const char* logLine;
  };
  const Case cases[] = {
      {"GotConfirm", "1", 0, true, "change auth status,new status:RequestingRandomCode"},
      {"Binding", "0", 1, true, "change auth status,new status:Binding"},
      {"AuthFailed", "0", 0, true, "auth status = AuthFailed"},
      {"AuthDone", "0", 0, false, "auth status = AuthDone"},
      {"Sideways", "0", 0, true, "Can not find status:Sideways"},
  };
  LogCapture first;
  upToBinding(first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_->set(std::string(kDid) + ".auth_status", Value(c.stored));
    sender_->requests.clear();
    LogCapture log;
    makeManager();
    auto device = z30(kDid);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getKorvexDid(), kCloudDid);
    EXPECT_EQ(sender_->count("_sync.zigbee3_get_auth_random"), std::stoul(c.randomRequests));
    EXPECT_EQ(sender_->count("_sync.zigbee3_bind"), c.binds);
    EXPECT_EQ(device->isAuthenticating(), c.authenticating);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
  }
}

TEST_F(Z30AuthTest, TheHeldBackQueueIsBounded) {
  joinDevice();
  LogCapture log;
  for (int i = 0; i < 202; ++i) specReport(json::array({{{"siid", 2}, {"piid", 1}, {"value", i}}}));
  EXPECT_EQ(z30(kDid)->pendingCount(), 201u);
  EXPECT_EQ(log.count("queue is full!!!"), 1u);
}

class Z30SpecTest : public Z30AuthTest {
 public:
  void SetUp() override {
    Z30AuthTest::SetUp();
    LogCapture log;
    upToBinding(log);
    answerBind({{"result", {{"code", 0}, {"message", "ok"}}}});
    ASSERT_FALSE(z30(kDid)->isAuthenticating());
    sender_->clear();
  }
  json lastSpec(LogCapture& log) {
    auto all = commands(log);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->contains("zeb_spec")) return *it;
    }
    return json();
  }
  void specAnswer(const json& cmd, const std::string& rspCmd, const json& spec) {
    deliver({{"cmd", rspCmd}, {"id", cmd["id"]}, {"did", kDid}, {"time", 1}, {"zeb_spec", spec}});
  }
};

TEST_F(Z30SpecTest, GetSetAndActionAnswerEveryEntryOrTimeOut) {
  // A stored property is answered without a command; a direct read always asks the device.
  specReport(json::array({{{"siid", 2}, {"piid", 1}, {"value", 7}}}));
  LogCapture log;
  EXPECT_EQ(manager_->getZ30Prop(1, kCloudDid, 2, 1, false), 0);
  EXPECT_TRUE(lastSpec(log).is_null());
  ASSERT_EQ(sender_->z30Answers.size(), 1u);
  EXPECT_EQ(sender_->z30Answers[0], json({{"id", 1}, {"did", kCloudDid}, {"siid", 2}, {"piid", 1}, {"code", 0}, {"value", 7}}));
  manager_->getZ30Prop(2, kCloudDid, 2, 1, true);
  json read = lastSpec(log);
  EXPECT_EQ(read["cmd"], "read");
  EXPECT_EQ(read["zeb_spec"], json::array({{{"piid", 1}, {"siid", 2}}}));
  specAnswer(read, "read_rsp", json::array({{{"siid", 2}, {"piid", 1}, {"code", 0}, {"value", 8}}}));
  EXPECT_EQ(test::LastOf(sender_->z30Answers)["value"], 8);

  // Two entries of one write answer the same request twice.
  manager_->setZ30Prop(3, kCloudDid, 2, 1, json(true));
  json write = lastSpec(log);
  EXPECT_EQ(write["zeb_spec"], json::array({{{"piid", 1}, {"siid", 2}, {"value", true}}}));
  specAnswer(write, "write_rsp", json::array({{{"siid", 2}, {"piid", 1}, {"code", 0}}, {{"piid", 2}, {"code", -4002}}}));
  ASSERT_EQ(sender_->z30Answers.size(), 4u);
  EXPECT_EQ(sender_->z30Answers[2]["code"], 0);
  EXPECT_EQ(sender_->z30Answers[3], json({{"id", 3}, {"did", kCloudDid}, {"siid", 2}, {"piid", 2}, {"code", -4002}}));

  // An action that the device never answers times out with -5033.
  manager_->doZ30Action(4, kCloudDid, 5, 1, json::array({1}));
  EXPECT_EQ(lastSpec(log)["zeb_spec"], json::array({{{"aiid", 1}, {"in", {1}}, {"siid", 5}}}));
  for (int i = 0; i < 11; ++i) zb_->port().checkPendingTimeouts();
  EXPECT_EQ(test::LastOf(sender_->z30Answers),
            json({{"id", 4}, {"did", kCloudDid}, {"siid", 5}, {"aiid", 1}, {"code", -5033}, {"out", nullptr}}));

  // So do a set and a direct get.
  manager_->setZ30Prop(7, kCloudDid, 2, 1, json(false));
  for (int i = 0; i < 11; ++i) zb_->port().checkPendingTimeouts();
  EXPECT_EQ(test::LastOf(sender_->z30Answers),
            json({{"id", 7}, {"did", kCloudDid}, {"siid", 2}, {"piid", 1}, {"code", -5033}}));
  manager_->getZ30Prop(8, kCloudDid, 2, 1, true);
  for (int i = 0; i < 11; ++i) zb_->port().checkPendingTimeouts();
  EXPECT_EQ(test::LastOf(sender_->z30Answers),
            json({{"id", 8}, {"did", kCloudDid}, {"siid", 2}, {"piid", 1}, {"code", -5033}, {"value", nullptr}}));

  // Unknown cloud did and offline device: the caller answers.
  EXPECT_EQ(manager_->getZ30Prop(5, "999", 2, 1, false), -4007);
  z30(kDid)->setAlive(false);
  EXPECT_EQ(manager_->setZ30Prop(6, kCloudDid, 2, 1, json(1)), -5020);
}

TEST_F(Z30SpecTest, FirmwareVersionIsReportedEveryTimeAndAClickLightsTheIndicator) {
  specReport(json::array({{{"siid", 1}, {"piid", 4}, {"value", "1.0.3"}}}));
  specReport(json::array({{{"siid", 1}, {"piid", 4}, {"value", "1.0.3"}}}));
  EXPECT_EQ(sender_->cloud("properties_changed").size(), 2u);
  specReport(json::array({{{"siid", 1}, {"piid", 2}, {"value", 1}}}));
  specReport(json::array({{{"siid", 1}, {"piid", 2}, {"value", 1}}}));  // unchanged, still a click
  EXPECT_EQ(sender_->words(), (std::vector<std::string>{"dev_query_connect", "dev_query_connect"}));
}

}  // namespace
}  // namespace velk
