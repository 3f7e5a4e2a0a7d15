// The IPC frame: parsing frames cut at every point and glued together, the header checks, the
// encoder's bounds, and the response builder's header rules.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ipc/response_message_helper.h"
#include "ipc/trans_message.h"
#include "log_sink.h"

using rux::TransMessage;
using rux::runtime::ipc::Message;

namespace {

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = "\x91\x91";
  f.append(reinterpret_cast<const char*>(&n), 4);
  return f + body;
}

// Feeds stream in pieces of the given sizes (the last repeated); returns the bodies in order, or
// stops at the first framing error (*failed set).
std::vector<std::string> Feed(TransMessage& t, const std::string& stream, std::vector<size_t> cuts,
                              bool* failed = nullptr) {
  std::vector<std::string> bodies;
  size_t pos = 0, i = 0;
  while (pos < stream.size()) {
    size_t n = std::min(cuts[std::min(i++, cuts.size() - 1)], stream.size() - pos);
    const char* p = stream.data() + pos;
    int left = static_cast<int>(n);
    while (left > 0) {
      int used = 0;
      if (!t.Fill(p, left, &used)) {
        if (failed) *failed = true;
        return bodies;
      }
      p += used;
      left -= used;
      if (t.IsReady()) {
        bodies.push_back(t.raw_data());
        t.Reset();
      } else if (used == 0) {
        ADD_FAILURE() << "no progress";
        return bodies;
      }
    }
    pos += n;
  }
  return bodies;
}

}  // namespace

TEST(TransMessage, FramesSplitAnywhereAndGlued) {
  const std::vector<std::string> bodies = {"a", std::string(300, 'x'), "\x08\x07", std::string(70000, '\0')};
  std::string stream;
  for (const auto& b : bodies) stream += Frame(b);
  for (size_t cut : {1u, 2u, 5u, 6u, 7u, 13u, 4096u, 1u << 20}) {
    TransMessage t;
    EXPECT_EQ(Feed(t, stream, {cut}), bodies) << "cut " << cut;
  }
  // Every split point of the first two frames into two reads.
  std::string two = Frame("hello") + Frame("world!");
  for (size_t at = 1; at < two.size(); ++at) {
    TransMessage t;
    EXPECT_EQ(Feed(t, two, {at, two.size()}), (std::vector<std::string>{"hello", "world!"})) << at;
  }
}

TEST(TransMessage, OneByteAtATimeTakesOneByteEachCall) {
  std::string f = Frame("body");
  TransMessage t;
  for (size_t i = 0; i < f.size(); ++i) {
    int used = -1;
    ASSERT_TRUE(t.Fill(&f[i], 1, &used));
    EXPECT_EQ(used, 1);
    EXPECT_EQ(t.IsReady(), i + 1 == f.size());
  }
  EXPECT_EQ(t.raw_data(), "body");
  // A ready parser takes nothing more until reset.
  int used = -1;
  EXPECT_TRUE(t.Fill(f.data(), 6, &used));
  EXPECT_EQ(used, 0);
}

TEST(TransMessage, PartialHeaderKeptForNextRead) {
  std::string stream = Frame("one") + Frame("two");
  TransMessage t;
  int used = 0;
  ASSERT_TRUE(t.Fill(stream.data(), 9 + 3, &used));  // first frame and 3 header bytes
  EXPECT_EQ(used, 9);
  ASSERT_TRUE(t.IsReady());
  t.Reset();
  ASSERT_TRUE(t.Fill(stream.data() + 9, 3, &used));
  EXPECT_EQ(used, 3);
  ASSERT_TRUE(t.Fill(stream.data() + 12, 6, &used));
  EXPECT_EQ(used, 6);
  EXPECT_EQ(t.raw_data(), "two");
}

TEST(TransMessage, HeaderErrors) {
  struct Case {
    const char* name;
    std::string header;
    const char* line;
  };
  uint32_t over = TransMessage::kMaxBody + 1, high = 0x80000000u, max = TransMessage::kMaxBody;
  auto len = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  const Case cases[] = {
      {"bad second magic byte", std::string("\x91\x92", 2) + len(1), "HEADER: HEADERE_MAGIC ERROR!"},
      {"bad first magic byte", std::string("\x00\x91", 2) + len(1), "HEADER: HEADERE_MAGIC ERROR!"},
      {"zero length", std::string("\x91\x91", 2) + len(0), "HEADER: parse protocol error!"},
      {"above the cap", std::string("\x91\x91", 2) + len(over), "HEADER: parse protocol error!"},
      {"sign bit set", std::string("\x91\x91", 2) + len(high), "HEADER: parse protocol error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    TransMessage t;
    int used = 0;
    // Nothing is decided before the sixth header byte.
    ASSERT_TRUE(t.Fill(c.header.data(), 5, &used));
    EXPECT_EQ(sink.count(rux::log::kError, "trans-msg", ""), 0);
    EXPECT_FALSE(t.Fill(c.header.data() + 5, 1, &used));
    EXPECT_EQ(sink.count(rux::log::kError, "trans-msg", c.line), 1);
  }
  // The cap itself is a valid length.
  TransMessage t;
  std::string h = std::string("\x91\x91", 2) + len(max);
  int used = 0;
  EXPECT_TRUE(t.Fill(h.data(), 6, &used));
  EXPECT_FALSE(t.IsReady());
}

// Parsers sharing one budget: a body that waits for more bytes takes room as it grows, never
// beyond its announced length; the growth that does not fit fails that parser alone; a body that
// comes whole in one Fill passes even with the budget taken; Reset and TakeBody give room back.
TEST(TransMessage, SharedBudgetBoundsWaitingBodies) {
  auto budget = std::make_shared<rux::FrameBudget>(3000);
  std::string big = Frame(std::string(2000, 'b'));
  TransMessage a, b, c;
  for (TransMessage* t : {&a, &b, &c}) t->SetBudget(budget);
  int used = 0;
  ASSERT_TRUE(a.Fill(big.data(), 1006, &used));  // header and 1000 of 2000 bytes
  EXPECT_GE(budget->held(), 1000u);
  ASSERT_TRUE(a.Fill(big.data() + used, 999, &used));
  EXPECT_LE(budget->held(), 2000u + 64) << "room beyond the announced length";
  // b's body cannot grow past what a holds: b fails, a is untouched.
  ASSERT_TRUE(b.Fill(big.data(), 6, &used));
  ASSERT_TRUE(b.Fill(big.data() + 6, 500, &used));
  EXPECT_FALSE(b.Fill(big.data() + 506, 1000, &used));
  EXPECT_TRUE(b.over_budget());
  // A small frame in one piece is served while the budget is taken.
  std::string small = Frame("whole");
  ASSERT_TRUE(c.Fill(small.data(), static_cast<int>(small.size()), &used));
  ASSERT_TRUE(c.Fill(small.data() + used, static_cast<int>(small.size()) - used, &used));
  ASSERT_TRUE(c.IsReady());
  EXPECT_EQ(c.TakeBody(), "whole");
  // a completes; taking its body gives its room back, and b's reset gives back what it held.
  ASSERT_TRUE(a.Fill(big.data() + 2005, 1, &used));
  ASSERT_TRUE(a.IsReady());
  EXPECT_EQ(a.TakeBody(), std::string(2000, 'b'));
  b.Reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(b.over_budget());
}

TEST(TransMessage, EncodeBounds) {
  EXPECT_EQ(TransMessage::GetEncodeSize(0), 6);
  EXPECT_EQ(TransMessage::GetEncodeSize(5), 11);
  std::string body = "\x08\x01\x12\x03""abc";
  std::vector<char> buf(body.size() + 6 + 1, '\x55');
  {
    LogSink sink;
    EXPECT_FALSE(TransMessage::Encode(body, buf.data(), static_cast<int>(body.size() + 5)));
    EXPECT_EQ(sink.count(rux::log::kError, "trans-msg", "buf size too small"), 1);
    EXPECT_EQ(buf[0], '\x55');
  }
  ASSERT_TRUE(TransMessage::Encode(body, buf.data(), static_cast<int>(body.size() + 6)));
  EXPECT_EQ(std::string(buf.data(), body.size() + 6), Frame(body));
  EXPECT_EQ(buf[body.size() + 6], '\x55');
  EXPECT_EQ(TransMessage::Encode(body), Frame(body));
  // Bodies the peer would refuse are not written.
  LogSink sink;
  EXPECT_EQ(TransMessage::Encode(std::string()), "");
  EXPECT_EQ(TransMessage::Encode(std::string(TransMessage::kMaxBody + 1, 'a')), "");
  EXPECT_EQ(TransMessage::Encode(std::string(TransMessage::kMaxBody, 'a')).size(), TransMessage::kMaxBody + 6);
}

TEST(TransMessage, LittleEndianLengthOnTheWire) {
  std::string f = TransMessage::Encode(std::string(0x0102, 'z'));
  EXPECT_EQ(f.substr(0, 6), std::string("\x91\x91\x02\x01\x00\x00", 6));
}

TEST(ResponseMessageHelper, ResponseHeaderRules) {
  LogSink sink;
  Message req;
  req.set_msg_id(7);
  req.set_client_id("cli");
  req.set_msg_type(5);
  req.set_msg_class(1);
  req.set_msg_mode(1);
  req.set_app_id(9);
  req.set_packed_para("request params");
  Message resp;
  ASSERT_EQ(rux::ResponseMessageHelper::BuildResponse(req, resp, -3), 0);
  EXPECT_EQ(resp.msg_mode(), 2);
  EXPECT_EQ(resp.sync_id(), 7);
  EXPECT_EQ(resp.client_id(), "cli");
  EXPECT_EQ(resp.msg_type(), 5);
  EXPECT_EQ(resp.msg_class(), 1);
  EXPECT_EQ(resp.app_id(), 9);
  EXPECT_GT(resp.msg_id(), 0);
  rux::runtime::ipc::IntValue iv;
  ASSERT_TRUE(iv.ParseFromString(resp.packed_para()));
  EXPECT_EQ(iv.value(), -3);
  EXPECT_EQ(sink.count(rux::log::kDebug, "ResponseMessageHelper", "need to response to Request"), 1);

  Message resp2;
  ASSERT_EQ(rux::ResponseMessageHelper::BuildResponse(req, resp2, std::string("ok")), 0);
  EXPECT_EQ(resp2.msg_id(), resp.msg_id() + 1);
  rux::runtime::ipc::StringValue sv;
  ASSERT_TRUE(sv.ParseFromString(resp2.packed_para()));
  EXPECT_EQ(sv.value(), "ok");

  // Not a request: -1, an unchanged copy, but the parameters are still replaced.
  for (int mode : {0, 2, 3}) {
    req.set_msg_mode(mode);
    Message r;
    EXPECT_EQ(rux::ResponseMessageHelper::BuildResponseHeader(req, r), -1);
    EXPECT_EQ(r.SerializeAsString(), req.SerializeAsString());
    EXPECT_EQ(rux::ResponseMessageHelper::BuildResponse(req, r, 4), -1);
    EXPECT_EQ(r.msg_mode(), mode);
    EXPECT_EQ(r.packed_para(), std::string("\x08\x04", 2));
  }
  EXPECT_EQ(sink.count(rux::log::kError, "ResponseMessageHelper", "not need to response to Request"), 6);
}

TEST(ResponseMessageHelper, ConcurrentIdsAreDistinct) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) got[i].push_back(rux::ResponseMessageHelper::NextResponseId());
    });
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
