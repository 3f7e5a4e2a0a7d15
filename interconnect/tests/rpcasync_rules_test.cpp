// The asynchronous RPC governor's pure rules: the peer identity and key, the message encoding and
// the request pool's active table and FIFO queue.
#include <gtest/gtest.h>

#include "RpcCoapAsyncProto.pb.h"
#include "transport/rpcasynccoapgovernor/async_coap_client.h"
#include "transport/rpcasynccoapgovernor/peer_rules.h"

using rux::rpcasynccoapgovernor::AsyncCoapClient;
using rux::rpcasynccoapgovernor::AsyncRequestPool;
using rux::rpcasynccoapgovernor::AsyncsRequest;
using rux::rpcasynccoapgovernor::CoapEndpoint;
using rux::rpcasynccoapgovernor::PeerIdentity;
using rux::rpcasynccoapgovernor::PeerKey;
using rux::rpcasynccoapgovernor::PeerTag;

TEST(AsyncRpcRules, IdentityAndKey) {
  struct {
    std::string in, identity;
  } ids[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},          // 16: unchanged
      {"0123456789abcdefg", "012789abcdefg"},            // 17: characters 3..6 gone, 13 left
      {"abcdefghijklmnopqrstuvwxyz", "abchijklmnopqrstuvwxyz"},
  };
  for (const auto& c : ids) EXPECT_EQ(PeerIdentity(c.in), c.identity) << c.in;
  // Seventeen characters lose the four at indexes 3 to 6, so the size is 17 - 4 = 13, shorter than
  // the 16-character identity that passes unchanged.
  EXPECT_EQ(PeerIdentity("0123456789abcdefg").size(), 13u);
  std::string ltk32(32, '\0');
  // Multiples of 7 up to 31 * 7 = 217 give 32 different bytes, so a key cut from the wrong place
  // cannot match. The first byte is zero, which also shows that the key is handled by length and
  // not as a C string.
  for (size_t i = 0; i < ltk32.size(); ++i) ltk32[i] = static_cast<char>(i * 7);
  struct {
    std::string in, key;
  } keys[] = {{"", ""}, {"short", "short"}, {ltk32.substr(0, 16), ltk32.substr(0, 16)}, {ltk32, ltk32.substr(0, 16)}};
  for (const auto& c : keys) EXPECT_EQ(PeerKey(c.in), c.key);
  // The tag stands for the identity without showing it.
  EXPECT_EQ(PeerTag("secretIdentity").size(), 9u);
  EXPECT_EQ(PeerTag("secretIdentity"), PeerTag("secretIdentity"));
  EXPECT_NE(PeerTag("secretIdentity"), PeerTag("secretIdentitz"));
  EXPECT_EQ(PeerTag("secretIdentity").find("secret"), std::string::npos);
}

TEST(AsyncRpcRules, MessageEncoding) {
  struct {
    int32_t cmd;
    std::string data;
    // For cmd 5 and data "ab" the bytes are 08 05 (field 1, varint 5) and 12 02 61 62 (field 2,
    // length 2, the text). Zero and empty values are left out, and -1 is sign-extended to 64 bits,
    // so it takes ten varint bytes after its tag. Explicit lengths keep embedded zero bytes, and
    // the split literal stops \x02 from taking "ab" as further hex digits.
    std::string bytes;
  } cases[] = {
      {0, "", ""},
      {5, "ab", std::string("\x08\x05\x12\x02" "ab", 6)},
      {-1, "", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {0, std::string("\0\xff", 2), std::string("\x12\x02\0\xff", 4)},  // bytes: no UTF-8 check
  };
  for (const auto& c : cases) {
    RpcCoapAnyncProto::RpcCoapAsyncRequest m;
    m.set_cmd(c.cmd);
    m.set_data(c.data);
    EXPECT_EQ(m.SerializeAsString(), c.bytes) << c.cmd;
    EXPECT_EQ(m.ByteSizeLong(), c.bytes.size());
    RpcCoapAnyncProto::RpcCoapAsyncRequest back;
    ASSERT_TRUE(back.ParseFromString(c.bytes));
    EXPECT_EQ(back.cmd(), c.cmd);
    EXPECT_EQ(back.data(), c.data);
  }
  // Unknown fields are kept and written after the known ones; a truncated field does not decode.
  RpcCoapAnyncProto::RpcCoapAsyncRequest m;
  // 18 07 is field 3 with varint 7, which the message does not define; it comes first here to show
  // that the output order is not the input order.
  ASSERT_TRUE(m.ParseFromString(std::string("\x18\x07\x08\x05", 4)));
  EXPECT_EQ(m.cmd(), 5);
  EXPECT_EQ(m.SerializeAsString(), std::string("\x08\x05\x18\x07", 4));
  // The length byte promises five bytes but only two follow.
  EXPECT_FALSE(m.ParseFromString(std::string("\x12\x05" "ab", 4)));
}

namespace {
// Only the token text is set, because the pool finds its requests by it.
std::shared_ptr<AsyncsRequest> Request(int n) {
  auto r = std::make_shared<AsyncsRequest>();
  r->token_text = "t" + std::to_string(n);
  return r;
}
}  // namespace

TEST(AsyncRpcRules, PoolKeepsTwentyActiveAndStartsWaitingInOrder) {
  AsyncRequestPool pool;
  // AddRequest returns 0 for a request that became active and 1 for one put in the queue.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pool.AddRequest(Request(i)), 0);
  EXPECT_EQ(pool.AddRequest(Request(20)), 1);
  EXPECT_EQ(pool.AddRequest(Request(21)), 1);
  EXPECT_EQ(pool.active_size(), 20u);
  EXPECT_EQ(pool.waiting_size(), 2u);
  EXPECT_TRUE(pool.IsBusy());
  // Finishing t7 frees its slot, and AutoNext hands back the oldest waiting request, already moved
  // into the active table, for the caller to send.
  auto next = pool.AutoNext("t7");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->token_text, "t20");
  EXPECT_FALSE(pool.FindRequest("t7"));
  EXPECT_EQ(pool.FindRequest("t20"), next);
  EXPECT_EQ(pool.AutoNext("t3")->token_text, "t21");
  // With the queue empty a null result still means t4 was removed, which leaves 19 active and room
  // for exactly one more below.
  EXPECT_FALSE(pool.AutoNext("t4"));
  EXPECT_EQ(pool.active_size(), 19u);
  EXPECT_EQ(pool.AddRequest(Request(22)), 0);
  EXPECT_EQ(pool.AddRequest(Request(23)), 1);
  auto dropped = pool.Clear();
  // Twenty active and one waiting; the caller gets them back so that it can still complete each
  // one.
  ASSERT_EQ(dropped.size(), 21u);
  EXPECT_EQ(dropped.back()->token_text, "t23") << "waiting ones after the active ones";
  EXPECT_EQ(pool.active_size() + pool.waiting_size(), 0u);
  EXPECT_FALSE(pool.IsBusy());
}

TEST(AsyncRpcRules, TokenSeedByte) {
  auto endpoint = std::make_shared<CoapEndpoint>();
  endpoint->name = "peer";
  // The third argument fixes the seed, where the two-argument form below draws one. The null task
  // poster is enough because nothing is sent here.
  AsyncCoapClient fixed(endpoint, nullptr, 200);
  EXPECT_EQ(fixed.token_seed(), 200u);
  // Drawn seeds are 0..254: 255 is never the seed byte.
  for (int i = 0; i < 50; ++i) EXPECT_LT(AsyncCoapClient(endpoint, nullptr).token_seed(), 255u);
  // A client that was never initialised refuses requests without calling the completion.
  int called = 0;
  EXPECT_EQ(fixed.AsyncRequest("rux_request", 0, nullptr, 0, [&](uint32_t, uint32_t, std::string) { return ++called; }),
            -1);
  // The -1 is the caller's only sign of the refusal.
  EXPECT_EQ(called, 0);
}
