// Block transfer on a real work thread: the sender's fragments are captured instead of going to
// the runtime, and the receiver is fed fragments as the runtime would hand them over.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "interconnect/tests/log_sink.h"
#include "ipc_param.pb.h"
#include "package_slice.h"

namespace rux {
namespace {

const char* const kClient = "client-1";
const char* const kService = "svc-1";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + n) & 0xff);
  return s;
}

std::string Frag(const std::string& payload, uint32_t offset, uint32_t block_id, uint32_t total) {
  FragHeader h;
  h.payload_len = static_cast<uint16_t>(payload.size());
  h.offset = offset;
  h.block_id = block_id;
  h.total_len = total;
  return EncodeFragment(h, payload.data(), payload.size());
}

struct Sent {
  int32_t sn;
  std::string data;  // the fragment
};

class Harness {
 public:
  Harness() {
    sender.SetSender([this](const std::string& client_id, const std::string& payload) {
      IPCParam::Block block;
      EXPECT_TRUE(block.ParseFromString(payload));
      EXPECT_EQ(client_id, kClient);
      std::lock_guard<std::mutex> lock(mutex);
      if (fail_next > 0 && --fail_next == 0) return -15;
      sent.push_back({block.ruxblock().sn(), block.ruxblock().data()});
      return 0;
    });
    receiver.SetRecvBlockCallback(kClient, [this](const std::string& peer, const std::string& block) {
      std::lock_guard<std::mutex> lock(mutex);
      blocks.emplace_back(peer, block);
    });
  }
  ~Harness() { worker.RemoveTask(std::string()); }

  // Runs the work thread until nothing it can run now is left.
  void Drain() {
    for (;;) {
      std::promise<size_t> left;
      worker.PostTask([&] { left.set_value(worker.ReadyCount()); });
      if (left.get_future().get() == 0) return;
    }
  }
  void Send(const std::string& data) {
    int n = static_cast<int>(results.size());
    results.emplace_back();
    sender.SendBlock(data, kClient, kService, [this, n](RUXSendBlockResult r) {
      std::lock_guard<std::mutex> lock(mutex);
      results[n].push_back(r);
    });
  }
  void Ack(int32_t sn, int code = 0) { sender.OnFragResultReceived(kService, kClient, sn, code); }
  void Feed(const std::string& fragment, const std::string& peer = kService) {
    receiver.OnRecvFrag(fragment, kClient, peer);
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }

  base::threading::TaskThread worker{"slice-test"};
  RUXSendPackageSlice sender{nullptr, &worker, kClient, true};
  RUXRecvPackageSlice receiver{nullptr, &worker, kClient, true};
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::vector<RUXSendBlockResult>> results;
  std::vector<std::pair<std::string, std::string>> blocks;
  int fail_next = 0;  // the n-th next send fails
};

TEST(BlockSendTest, FragmentBoundariesAndReassemblyOutOfOrder) {
  struct Case {
    size_t len;
    std::vector<std::pair<uint32_t, uint32_t>> frags;  // offset, payload length
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {8176, {{0, 8176}}},
      {8177, {{0, 8176}, {8176, 1}}},
      {16352, {{0, 8176}, {8176, 8176}}},
      {16353, {{0, 8176}, {8176, 8176}, {16352, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Harness h;
    const std::string data = Pattern(c.len);
    h.Send(data);
    h.Drain();
    ASSERT_EQ(h.sent.size(), c.frags.size());
    for (size_t i = 0; i < c.frags.size(); ++i) {
      FragHeader head;
      ASSERT_TRUE(DecodeFragHeader(h.sent[i].data, &head));
      EXPECT_EQ(h.sent[i].sn, static_cast<int32_t>(i));
      EXPECT_EQ(head.version, 1);
      EXPECT_EQ(head.header_len, 16);
      EXPECT_EQ(head.offset, c.frags[i].first);
      EXPECT_EQ(head.payload_len, c.frags[i].second);
      EXPECT_EQ(head.total_len, c.len);
      EXPECT_EQ(h.sent[i].data.size(), 16 + c.frags[i].second);
    }
    // The first fragment twice while the block is still partial, then the others last first:
    // joined by offset, the repeat counted once. (A block of one fragment sent twice is two blocks.)
    if (h.sent.size() > 1) h.Feed(h.sent[0].data);
    h.Feed(h.sent[0].data);
    for (size_t i = h.sent.size(); i-- > 1;) h.Feed(h.sent[i].data);
    for (const auto& s : h.sent) h.Ack(s.sn);
    h.Drain();
    ASSERT_EQ(h.blocks.size(), 1u);
    EXPECT_EQ(h.blocks[0].first, kService);
    EXPECT_EQ(h.blocks[0].second, data);
    EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{0});
  }
}

TEST(BlockSendTest, WindowHoldsTwoHundredFragmentsAndEachResultLetsOneMoreGo) {
  Harness h;
  h.Send(Pattern(250 * kFragPayloadMax));
  h.Drain();
  EXPECT_EQ(h.SentCount(), 200u);
  h.Ack(0);
  h.Drain();
  EXPECT_EQ(h.SentCount(), 201u);
  for (int32_t sn = 1; sn < 250; ++sn) {
    h.Ack(sn, 7);
    h.Drain();
  }
  EXPECT_EQ(h.SentCount(), 250u);
  // The result of the block's last acknowledged fragment, once.
  EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{7});
}

TEST(BlockSendTest, AdmissionLimitCountsWaitingBytes) {
  Harness h;
  h.Send(std::string(kMaxPendingBytes - 1, 'a'));
  h.Send(std::string(1, 'b'));  // exactly at the limit
  h.Send(std::string(1, 'c'));  // one byte past it
  h.Drain();
  EXPECT_TRUE(h.results[0].empty());
  EXPECT_TRUE(h.results[1].empty());
  EXPECT_EQ(h.results[2], std::vector<RUXSendBlockResult>{kBlockTooMuchPending});
  EXPECT_EQ(h.SentCount(), kSendWindow);
}

TEST(BlockSendTest, ChannelWideNotConnectedFailsEveryWaitingBlockOnce) {
  Harness h;
  h.Send(Pattern(3 * kFragPayloadMax));
  h.Send(Pattern(10));
  h.Drain();
  ASSERT_EQ(h.SentCount(), 4u);
  h.Ack(1, kBlockNotConnected);
  h.Ack(0);
  h.Ack(3);
  h.Drain();
  EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{kBlockNotConnected});
  EXPECT_EQ(h.results[1], std::vector<RUXSendBlockResult>{kBlockNotConnected});
  // No fragment time-out is left to fire.
  EXPECT_EQ(h.worker.PendingCount(), 0u);
}

TEST(BlockSendTest, TimeOutFailsItsBlockOnceAndForgetsItsFragments) {
  LogSink log;
  Harness h;
  h.sender.SetFragTimeoutMs(20);
  h.Send(Pattern(3 * kFragPayloadMax));
  h.Send(Pattern(5));
  ASSERT_TRUE(log.wait(log::kError, "RUXPackageSlice", "time out!", 2));
  h.Drain();
  EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{kBlockTimedOut});
  EXPECT_EQ(h.results[1], std::vector<RUXSendBlockResult>{kBlockTimedOut});
  EXPECT_EQ(h.worker.PendingCount(), 0u);
  // A late result finds nothing and completes nothing again.
  h.Ack(2);
  h.Drain();
  EXPECT_EQ(log.count(log::kError, "RUXPackageSlice", "error: sn_map have not sn:2"), 1);
  EXPECT_EQ(h.results[0].size(), 1u);
}

// The runtime answers a channel's fragments one after another: a slow link whose every result
// comes within the time-out of the one before completes a block that takes longer than it.
TEST(BlockSendTest, ResultsInTurnKeepABlockAliveLongerThanTheTimeOut) {
  LogSink log;
  Harness h;
  h.sender.SetFragTimeoutMs(2000);
  h.Send(Pattern(5 * kFragPayloadMax));
  h.Drain();
  ASSERT_EQ(h.SentCount(), 5u);
  for (int32_t sn = 0; sn < 5; ++sn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    h.Ack(sn);
  }
  h.Drain();
  EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{0});
  EXPECT_EQ(log.count(log::kError, "RUXPackageSlice", "time out!"), 0);
  EXPECT_EQ(h.worker.PendingCount(), 0u);
}

TEST(BlockSendTest, FailedSendFailsTheBlockOnceAndTheNextBlockStillGoes) {
  Harness h;
  h.fail_next = 2;  // the second fragment cannot be handed over
  h.Send(Pattern(3 * kFragPayloadMax));
  h.Drain();
  EXPECT_EQ(h.results[0], std::vector<RUXSendBlockResult>{kBlockSendFailed});
  EXPECT_EQ(h.worker.PendingCount(), 0u);
  h.Ack(0);  // the fragment that did go out
  h.Send(Pattern(4));
  h.Drain();
  ASSERT_EQ(h.SentCount(), 2u);
  h.Ack(h.sent[1].sn);
  h.Drain();
  EXPECT_EQ(h.results[0].size(), 1u);
  EXPECT_EQ(h.results[1], std::vector<RUXSendBlockResult>{0});
}

TEST(BlockRecvTest, MalformedHeaderDiscardsTheBlock) {
  const std::string a(8, 'a'), b(8, 'b');
  auto with = [](std::string f, size_t pos, uint8_t value) {
    f[pos] = static_cast<char>(value);
    return f;
  };
  struct Case {
    const char* name;
    std::string bad;
  };
  const std::vector<Case> cases = {
      {"version", with(Frag(b, 8, 1, 16), 0, 2)},
      {"header length", with(Frag(b, 8, 1, 16), 1, 15)},
      {"short payload", Frag(b, 8, 1, 16).substr(0, 20)},
      {"offset past total", Frag(b, 12, 1, 16)},
      {"total past limit", Frag(b, 8, 1, static_cast<uint32_t>(kMaxPendingBytes + 1))},
      {"total changes", Frag(b, 8, 1, 24)},
      {"overlap", Frag(b, 4, 1, 16)},
      {"empty payload", Frag("", 8, 1, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink log;
    Harness h;
    h.Feed(Frag(a, 0, 1, 16));
    h.Feed(c.bad);
    h.Feed(Frag(b, 8, 1, 16));
    h.Drain();
    EXPECT_TRUE(h.blocks.empty());
    EXPECT_EQ(log.count(log::kError, "RUXPackageSlice", "received an unavailable package!"), 1);
  }
}

TEST(BlockRecvTest, LongerHeaderShortFragmentAndEmptyBlock) {
  Harness h;
  std::string padded = Frag("xy", 0, 4, 2);
  padded[1] = 20;  // header length 20: four bytes of padding before the payload
  padded.insert(16, "PPPP");
  h.Feed(std::string(15, '\1'));  // shorter than a header: dropped
  h.Feed(padded);
  h.Feed(Frag("", 0, 5, 0));
  h.Drain();
  ASSERT_EQ(h.blocks.size(), 2u);
  EXPECT_EQ(h.blocks[0].second, "xy");
  EXPECT_EQ(h.blocks[1].second, "");
}

TEST(BlockRecvTest, PartialBlocksPerPeerAreCapped) {
  LogSink log;
  Harness h;
  for (uint32_t id = 0; id <= kMaxPartialBlocksPerPeer; ++id) h.Feed(Frag("a", 0, id, 2));
  h.Feed(Frag("a", 0, 0, 2), "svc-2");  // another peer is not held up
  h.Drain();
  EXPECT_EQ(log.count(log::kError, "RUXPackageSlice", "partial blocks"), 1);
  h.Feed(Frag("b", 1, kMaxPartialBlocksPerPeer, 2));  // the refused block never completes
  h.Feed(Frag("b", 1, 0, 2));
  h.Feed(Frag("c", 1, 0, 2), "svc-2");
  h.Drain();
  ASSERT_EQ(h.blocks.size(), 2u);
  EXPECT_EQ(h.blocks[0], std::make_pair(std::string(kService), std::string("ab")));
  EXPECT_EQ(h.blocks[1], std::make_pair(std::string("svc-2"), std::string("ac")));
}

TEST(BlockRecvTest, PartialBlockTimesOutAndStartsAgain) {
  LogSink log;
  Harness h;
  h.receiver.SetRecvTimeoutMs(20);
  h.Feed(Frag("ab", 0, 3, 4));
  ASSERT_TRUE(log.wait(log::kError, "RUXPackageSlice", "recv frag time out!"));
  h.Feed(Frag("cd", 2, 3, 4));
  h.Drain();
  EXPECT_TRUE(h.blocks.empty());
  h.Feed(Frag("ab", 0, 3, 4));
  h.Drain();
  ASSERT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.blocks[0].second, "abcd");
}

TEST(BlockRecvTest, EachFragmentRestartsTheBlocksTimeOut) {
  Harness h;
  h.receiver.SetRecvTimeoutMs(600);
  // Fragments 400 ms apart: the block lives longer than one time-out and still completes.
  h.Feed(Frag("ab", 0, 3, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  h.Feed(Frag("cd", 2, 3, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  h.Feed(Frag("ef", 4, 3, 6));
  h.Drain();
  ASSERT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.blocks[0].second, "abcdef");
}

}  // namespace
}  // namespace rux
