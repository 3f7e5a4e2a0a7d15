// The slice processor: Block1 reassembly, the stored answer served in Block2 blocks, and the
// bounds that keep a LAN host from growing its memory.
#include <gtest/gtest.h>

#include "transport/rpcipgovernor/coap_slice_processing.h"

using rux::CoapSliceProcessing;
using rux::RequestMessage;
using namespace rux::coap;

namespace {

// Path, peer and port are three of the four parts of a record's key, the token being the last.
// Requests sharing these defaults and a token therefore meet in the same record.
constexpr const char* kPath = "rux_request";
constexpr const char* kPeer = "10.0.0.2";
constexpr int kPort = 40000;

// No token is set, so successive blocks from one port belong to one upload; the message id alone
// tells a retransmission from a new request. Size1 is left out, and a test that needs a declared
// total adds it.
Message Block1Request(uint16_t mid, uint32_t num, bool more, uint8_t szx, const std::string& data) {
  Message m;
  m.id = mid;
  m.code = kGet;
  m.AddBlock(kBlock1, Block{num, more, szx});
  m.payload = data;
  return m;
}

struct Step {
  int result;
  int status;
  std::shared_ptr<RequestMessage> record;
  Message response;
};

// The clock is passed in as milliseconds, so idle times are exact and no test has to sleep. The
// status is decoded from the response code, which lets tests compare 231 or 408 directly.
Step Take(CoapSliceProcessing& sp, const Message& request, int64_t now = 0, int port = kPort) {
  Step s;
  s.result = sp.CombinePackage(request, &s.response, kPath, kPeer, port, &s.record, now);
  s.status = CodeToStatus(s.response.code);
  return s;
}

}  // namespace

TEST(CoapSlice, ReassemblesBlocksAndRefusesGapsAndRepeats) {
  CoapSliceProcessing sp;
  std::string data(2500, 'x');
  auto s0 = Take(sp, Block1Request(1, 0, true, 6, data.substr(0, 1024)));
  EXPECT_EQ(s0.result, 1);
  EXPECT_EQ(s0.status, 231);
  auto repeat = Take(sp, Block1Request(1, 0, true, 6, data.substr(0, 1024)));
  EXPECT_EQ(repeat.status, 231);
  auto s1 = Take(sp, Block1Request(2, 1, true, 6, data.substr(1024, 1024)));
  EXPECT_EQ(s1.status, 231);
  // Same block under a new message id: it is acknowledged again, but its bytes must not be
  // appended a second time.
  auto dup = Take(sp, Block1Request(3, 1, true, 6, data.substr(1024, 1024)));  // inside: not taken
  EXPECT_EQ(dup.status, 231);
  // Block 0's original, delayed past block 1: no new upload begins.
  auto late = Take(sp, Block1Request(1, 0, true, 6, data.substr(0, 1024)));
  EXPECT_EQ(late.status, 231);
  // The last block holds the remaining 2500 - 2048 = 452 bytes, and its cleared more flag
  // completes the upload.
  auto s2 = Take(sp, Block1Request(4, 2, false, 6, data.substr(2048)));
  ASSERT_EQ(s2.result, CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE);
  EXPECT_EQ(s2.record->data, data);
  Block echo;
  ASSERT_TRUE(s2.response.GetBlock(kBlock1, &echo));
  EXPECT_EQ(echo.num, 2u);
  EXPECT_FALSE(echo.more);

  CoapSliceProcessing gap;
  Take(gap, Block1Request(1, 0, true, 6, data.substr(0, 1024)));
  // Block 2 starts at offset 2048 while only 1024 bytes are collected. The upload is answered 408
  // and its record dropped, so no body with a hole is ever handed on.
  auto missing = Take(gap, Block1Request(2, 2, false, 6, data.substr(2048)));
  EXPECT_EQ(missing.result, 1);
  EXPECT_EQ(missing.status, 408);
  EXPECT_EQ(gap.size(), 0u);
}

TEST(CoapSlice, SinglePayloadEmptyRequestAndTheKey) {
  CoapSliceProcessing sp;
  Message single;
  single.id = 9;
  single.payload = std::string(600, 'a');
  auto s = Take(sp, single);
  // A payload without a block option is already complete, so the first call hands over the record.
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.record->data.size(), 600u);
  EXPECT_EQ(s.status, 204);

  Message empty;
  empty.id = 10;
  // The token gives this request a key of its own; without one it would share the record of the
  // request before.
  empty.token = "t";
  auto e = Take(sp, empty);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.status, 204);
  EXPECT_EQ(sp.size(), 1u) << "a request that carried nothing leaves no record";

  // The token is written in hex, so bytes that cannot be printed still give a readable key; an
  // empty token leaves the trailing dash.
  EXPECT_EQ(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 5, std::string("\x0a\xff", 2)),
            "rux_request-10.0.0.2-5-0aff");
  EXPECT_EQ(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 5, ""), "rux_request-10.0.0.2-5-");
}

TEST(CoapSlice, AnswerIsStoredAndServedInBlocks) {
  std::string answer(3000, 0);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 7);
  CoapSliceProcessing sp;
  Message request;
  request.id = 1;
  request.payload = "req";
  auto s = Take(sp, request);
  ASSERT_EQ(s.result, 0);
  Message first;
  // 3000 bytes do not fit one block, so despite the method's name the record must outlive this
  // call: the later blocks are cut from the answer stored in it. They are 1024, 1024 and 952 bytes
  // long.
  sp.RespondAndRemove(request, &first, 200, s.record->key, answer);
  Block b;
  ASSERT_TRUE(first.GetBlock(kBlock2, &b));
  EXPECT_EQ(first.status(), 200);
  EXPECT_TRUE(b.more);
  EXPECT_EQ(first.payload, answer.substr(0, 1024));
  uint32_t size2 = 0;
  ASSERT_TRUE(first.GetUint(kSize2, &size2));
  EXPECT_EQ(size2, 3000u);

  std::string got = first.payload;
  for (uint32_t n = 1; n < 3; ++n) {
    Message next;
    next.id = static_cast<uint16_t>(10 + n);
    // Only the block number changes. Path, peer, port and empty token match the first request,
    // which is how the stored answer is found again.
    next.AddBlock(kBlock2, Block{n, false, 6});
    auto r = Take(sp, next);
    EXPECT_EQ(r.result, CoapSliceProcessing::COMBINNATION_BLOCK_SENT);
    EXPECT_EQ(r.status, 200);
    got += r.response.payload;
  }
  EXPECT_EQ(got, answer) << "later blocks carry the answer, not the request";
  EXPECT_EQ(sp.size(), 0u) << "the record goes with the last block";

  Message beyond;
  // Block 3 would start at 3 * 1024 = 3072, past the 3000 bytes of the answer, hence 400.
  beyond.AddBlock(kBlock2, Block{3, false, 6});
  Message out;
  EXPECT_EQ(CoapSliceProcessing::BlockedResponse(&beyond, &out, 200, answer), 1);
  EXPECT_EQ(out.status(), 400);
  Message last;
  // AddBlock appends an option, so the old Block2 has to be cleared first or the message would
  // carry two.
  beyond.options.clear();
  beyond.AddBlock(kBlock2, Block{2, false, 6});
  EXPECT_EQ(CoapSliceProcessing::BlockedResponse(&beyond, &last, 200, answer), 1);
  EXPECT_EQ(last.payload.size(), 952u);
  EXPECT_EQ(CoapSliceProcessing::BlockedResponse(nullptr, &out, 200, answer), 1);
  EXPECT_EQ(out.status(), 400);
  auto stray = Take(sp, beyond);  // a later block of an answer nobody stored
  EXPECT_EQ(stray.status, 400);
  EXPECT_EQ(sp.size(), 0u);
}

TEST(CoapSlice, MemoryStaysBounded) {
  CoapSliceProcessing::Limits limits;
  limits.max_upload = 2048;
  limits.max_records = 4;
  limits.idle_ms = 1000;
  CoapSliceProcessing sp(limits);

  Message big = Block1Request(1, 0, true, 6, std::string(1024, 'a'));
  // The declared total of 4096 exceeds the limit of 2048, so the upload is refused at block 0,
  // before its bytes are collected.
  big.AddUint(kSize1, 4096);
  auto refused = Take(sp, big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(sp.size(), 0u);

  Take(sp, Block1Request(1, 0, true, 6, std::string(1024, 'a')));
  Take(sp, Block1Request(2, 1, true, 6, std::string(1024, 'a')));
  // The first two blocks fill the limit exactly at 2048 bytes; this one would bring the total to
  // 3072.
  auto over = Take(sp, Block1Request(3, 2, true, 6, std::string(1024, 'a')));
  EXPECT_EQ(over.status, 413) << "collected bytes above the limit without Size1";
  EXPECT_EQ(sp.size(), 0u);

  // The port doubles as the time, so the records are last active at 1 to 6 ms. With a cap of four,
  // ports 1 and 2 give way and 3 to 6 remain.
  for (int port = 1; port <= 6; ++port) Take(sp, Block1Request(1, 0, true, 6, "x"), port, port);
  EXPECT_EQ(sp.size(), 4u) << "the record cap drops the longest idle";
  EXPECT_EQ(sp.Find(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 1, "")), nullptr);
  EXPECT_NE(sp.Find(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 6, "")), nullptr);

  sp.Expire(1004);  // only the record last active at 3 ms is idle for more than 1000 ms
  // The record from 4 ms has been idle for exactly 1000 ms and stays: the limit must be exceeded,
  // not just reached.
  EXPECT_EQ(sp.size(), 3u);
  sp.Expire(5000);
  EXPECT_EQ(sp.size(), 0u) << "idle uploads time out";
}

TEST(CoapSlice, TrimAndFilteringKeepTheGovernorsBehaviour) {
  CoapSliceProcessing sp;
  Message request;
  Message response;
  for (int port = 1; port <= 11; ++port) {
    Message m;
    m.payload = "p";
    // All records get the same time 0, so idle time cannot decide which of them a trim keeps.
    Take(sp, m, 0, port);
    if (port == 10) {
      // Ten records are within the bound: an answer trims nothing yet.
      sp.RespondAndTrim(request, &response, 205, nullptr, "ok");
      EXPECT_EQ(sp.size(), 10u);
    }
  }
  ASSERT_EQ(sp.size(), 11u);
  // The eleventh record passes the bound of ten, and the trim goes down to five, not just back to
  // ten. The newest stay, ports 7 to 11.
  sp.RespondAndTrim(request, &response, 205, nullptr, "ok");
  EXPECT_EQ(sp.size(), 5u);
  EXPECT_EQ(sp.Find(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 6, "")), nullptr);
  EXPECT_NE(sp.Find(CoapSliceProcessing::MakeRequestKey(kPath, kPeer, 7, "")), nullptr);

  CoapSliceProcessing gov;
  Message find;
  find.token = "k";
  std::shared_ptr<RequestMessage> record;
  Message r1;
  // True means the request is new and the caller has to produce the answer; record is the entry to
  // store it in.
  ASSERT_TRUE(gov.FilteringRequests(find, &r1, "find", kPeer, 1, &record, 0));
  // Passing the record stores the answer with it; the null record in the calls above only answers
  // and trims.
  gov.RespondAndTrim(find, &r1, 205, record, "{\"a\":1}");
  Message r2;
  // The same path, peer, port and token lead to the stored record. False tells the caller that the
  // response is already filled in and the request must not be handled again.
  EXPECT_FALSE(gov.FilteringRequests(find, &r2, "find", kPeer, 1, &record, 0));
  EXPECT_EQ(r2.status(), 205);
  EXPECT_EQ(r2.payload, "{\"a\":1}") << "a repeat is answered from the stored answer";
}
