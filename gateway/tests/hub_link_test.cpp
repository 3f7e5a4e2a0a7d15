// The hub link: cutting JSON objects out of received bytes, and the link itself against a
// stand-in hub socket (dialling, re-dialling, one object per callback, broken packets dropped).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/zeb/agent_connection.h"
#include "components/base/json_framer.h"
#include "support/net_test_util.h"
#include "support/packet_server.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using test::LogCapture;
using test::PacketServer;
using test::RunFor;
using test::RunUntil;

// Every object the framing finds in `text`, and what is left over unframed.
std::vector<std::string> Frames(const std::string& text, std::string* rest = nullptr) {
  // "xy{}" shows the walk: the first scan skips 2 bytes and finds length 2, so "{}" is cut out;
  // the next scan has no bytes left and ends the loop.
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const FrameScan scan = ScanJsonObject(text.data() + pos, text.size() - pos);
    // Skipped bytes are passed over before the length is looked at, so stray bytes never reach
    // `rest`: a lone "}" leaves it empty, while an incomplete object stays in it from its opening
    // brace.
    pos += scan.skipped;
    // Length 0 means no complete object from here on. Without the break, `pos` would stop moving
    // and the loop would add empty strings for ever.
    if (scan.length == 0) break;
    out.push_back(text.substr(pos, scan.length));
    pos += scan.length;
  }
  if (rest) *rest = text.substr(pos);
  return out;
}

TEST(JsonFramer, CutsObjectsOutOfBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> objects;
    std::string rest;  // incomplete object left
  };
  // The escape rows depend on a backslash covering exactly one following byte. In "C:\\" the
  // second backslash is used up by the first, so the quote closes the string and the brace counts;
  // in "x\"{" the quote is escaped, so the string runs on and its brace does not count.
  const Case cases[] = {
      {"two objects", R"({"a":1}{"b":{"c":2}})", {R"({"a":1})", R"({"b":{"c":2}})"}, ""},
      {"brace inside a string", R"({"a":"}"})", {R"({"a":"}"})"}, ""},
      {"escaped quote then brace", R"({"a":"x\"{"}{"b":1})", {R"({"a":"x\"{"})", R"({"b":1})"}, ""},
      {"string ending in an escaped backslash", R"({"p":"C:\\"}{"b":1})", {R"({"p":"C:\\"})", R"({"b":1})"}, ""},
      {"escaped backslash then quote inside", R"({"p":"\\\""}{"b":1})", {R"({"p":"\\\""})", R"({"b":1})"}, ""},
      {"stray bytes before an empty object", "xy{}", {"{}"}, ""},
      {"lone closing brace", "}", {}, ""},
      {"no brace at all", "hello", {}, ""},
      {"incomplete object waits", R"({"a":{"b":1})", {}, R"({"a":{"b":1})"},
      {"unterminated string waits", R"({"a":"})", {}, R"({"a":"})"},
      {"empty input", "", {}, ""},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(Frames(c.input, &rest), c.objects) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(JsonFramer, NestingDepthSkipsStrings) {
  EXPECT_EQ(JsonNestingDepth("{}", 2), 1u);
  // The brackets outside strings open levels 1, 2 and 3; the four inside the string "[[[[" add
  // nothing.
  const std::string s = R"({"a":[{"b":"[[[["}]})";
  EXPECT_EQ(JsonNestingDepth(s.data(), s.size()), 3u);
  // Brackets that are never closed still count, and input this deep has to be measured without
  // failing.
  const std::string deep(100000, '[');
  EXPECT_EQ(JsonNestingDepth(deep.data(), deep.size()), 100000u);
}

// Nothing listens on `path_` until a test creates a PacketServer there, and the link does not dial
// until the test calls start(), so each test chooses which comes first. Connections and messages
// are seen only while the loop runs, hence the RunUntil calls.
class HubLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_hub");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/hub.socket";
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    link_.reset(new AgentConnection(loop_.get()));
    link_->initialize(path_);
    link_->setConnectedCallback([this] { ++connects_; });
    link_->setMessageCallback([this](const char* data, size_t length) {
      // Copied by length, so the test owns the bytes whatever happens to the buffer after the
      // callback.
      messages_.emplace_back(data, length);
      return true;
    });
  }
  void TearDown() override {
    // The link was given a raw pointer to the loop, so it has to be destroyed first.
    link_.reset();
    loop_.reset();
    test_support::RemoveTree(dir_);
  }

  // Accepting is part of the polled condition, so both ends advance together. `connects_` counts
  // over the whole test but accepted() is asked of one hub, so a second hub in the same test needs
  // a condition of its own.
  bool connectedTo(PacketServer& hub, int count = 1) {
    return RunUntil(
        loop_.get(), [&] { return hub.accept() && hub.accepted() >= count && connects_ >= count; }, 3000);
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<AgentConnection> link_;
  int connects_ = 0;
  std::vector<std::string> messages_;
};

TEST_F(HubLinkTest, DeliversOneObjectPerCallbackAndDropsBrokenPackets) {
  PacketServer hub(path_);
  ASSERT_TRUE(link_->start());
  ASSERT_TRUE(connectedTo(hub));
  EXPECT_EQ(link_->state(), AgentConnection::kConnected);

  LogCapture log;
  ASSERT_TRUE(hub.send(R"({"id":1}{"id":2})"));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return messages_.size() == 2; }, 2000));
  EXPECT_EQ(messages_, (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));

  // A packet cut inside a string must not swallow the packets after it: its rest never comes.
  messages_.clear();
  ASSERT_TRUE(hub.send(R"({"p":"C:\\"})"));
  ASSERT_TRUE(hub.send(R"({"a":"unterminated)"));
  // A dropped packet causes no callback, so the log line is the only sign that it has been
  // handled. Waiting for it makes the next packet arrive after the drop.
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return log.count("incomplete message") == 1; }, 2000));
  ASSERT_TRUE(hub.send(R"({"id":3})"));
  // Two messages, because the complete "C:\\" packet sent before the broken one is delivered as
  // well.
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return messages_.size() == 2; }, 2000));
  EXPECT_EQ(messages_, (std::vector<std::string>{R"({"p":"C:\\"})", R"({"id":3})"}));

  // A packet larger than the 1024-byte overflow area arrives whole.
  messages_.clear();
  // 6 bytes before the x's and 2 after them make 6008 in all.
  const std::string big = R"({"v":")" + std::string(6000, 'x') + R"("})";
  ASSERT_TRUE(hub.send(big));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return messages_.size() == 1; }, 2000));
  EXPECT_EQ(messages_[0], big);

  EXPECT_TRUE(link_->send(std::string(R"({"method":"bind"})")));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.poll().size() == 1; }, 2000));
  EXPECT_EQ(hub.received()[0], R"({"method":"bind"})");
}

TEST_F(HubLinkTest, BrokenPacketsReadInOneGoLoseNoGoodPacket) {
  PacketServer hub(path_);
  ASSERT_TRUE(link_->start());
  ASSERT_TRUE(connectedTo(hub));
  LogCapture log;
  // All queued before the link reads, so one read turn takes them together: each broken packet
  // is dropped alone and the framing starts clean at the next.
  const std::vector<std::string> packets = {
      R"({"a":{"b":1})", R"({"id":1})", R"({"s":"open)", R"({"id":2}{"id":3})", R"({"id":4})", "x", R"({"id":5})"};
  for (const std::string& p : packets) ASSERT_TRUE(hub.send(p));
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return messages_.size() == 5; }, 2000));
  EXPECT_EQ(messages_, (std::vector<std::string>{R"({"id":1})", R"({"id":2})", R"({"id":3})", R"({"id":4})",
                                                 R"({"id":5})"}));
  // The two incomplete packets are the one with an open brace and the one with an open string; "x"
  // is counted apart as too short. Had the first been joined to its successor, it would still be
  // one level open and would have taken {"id":1} with it.
  EXPECT_EQ(log.count("incomplete message"), 2u);
  EXPECT_EQ(log.count("too short, dropped"), 1u);
}

TEST_F(HubLinkTest, DialsUntilTheHubAppearsRedialsAfterItGoesAndNotAfterStop) {
  EXPECT_FALSE(link_->send(std::string("{}")));  // not connected: nothing to send on
  LogCapture log;
  ASSERT_TRUE(link_->start());
  // Two failures, not one, show that the link dials again by itself.
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return log.count("connect fail") >= 2; }, 3000));
  EXPECT_EQ(connects_, 0);

  {
    PacketServer hub(path_);
    ASSERT_TRUE(connectedTo(hub));
  }  // the hub goes away
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return log.count("AgentConnection disconnected!") == 1; }, 2000));
  EXPECT_EQ(link_->state(), AgentConnection::kDisconnected);
  EXPECT_FALSE(link_->send(std::string("{}")));

  PacketServer hub(path_);
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub.accept() && connects_ == 2; }, 3000));

  link_->stop();
  EXPECT_EQ(link_->state(), AgentConnection::kStopped);
  // Listening again on the same path gives a link that was still dialling something to reach, so
  // the silence that follows is due to stop().
  hub.close();
  hub.listen();
  RunFor(loop_.get(), 1500);
  EXPECT_FALSE(hub.accept());
  EXPECT_EQ(connects_, 2);
}

TEST_F(HubLinkTest, StartFailsWithoutAnAddress) {
  // Being local, this link is gone before TearDown destroys the loop it uses.
  AgentConnection bare(loop_.get());
  EXPECT_FALSE(bare.start());
  bare.initialize("127.0.0.1:port");
  LogCapture log;
  EXPECT_FALSE(bare.start());
  EXPECT_TRUE(log.contains("not in ready state"));
}

}  // namespace
}  // namespace velk
