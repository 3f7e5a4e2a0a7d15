// The asynchronous RPC governor's start, link-status and client-table rules and the client's
// Clear, in-process on loopback at the fixed ports (run in a network namespace of its own).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "interconnect/tests/log_sink.h"
#include "transport/rpcasynccoapgovernor/rpc_async_coap_governor.h"

using namespace rux::rpcasynccoapgovernor;

namespace {

const std::string kComm = "0123456789abcdefXYZ";  // identity "012789abcdefXYZ"
const std::string kIdentity = "012789abcdefXYZ";

rux::RpcIpGovernorInfo Link(int stat, const std::string& ip = "127.0.0.1") {
  rux::RpcIpGovernorInfo info;
  info.role = 2;
  info.connStat = static_cast<uint8_t>(stat);
  info.ltk = std::string(32, 'k');
  info.ip = ip;
  info.communication_Identification_ = kComm;
  return info;
}

// Completion codes by id, each completion counted.
struct Completions {
  Waiter waiter;
  std::map<int, std::vector<uint32_t>> codes;
  CompletionCallback For(int id) {
    return [this, id](uint32_t code, uint32_t, std::string) {
      waiter.Notify([&] { codes[id].push_back(code); });
      return 0;
    };
  }
  bool WaitFor(size_t n) {
    return waiter.WaitFor([&] { return codes.size() >= n; });
  }
};

int Handler(const std::string&, uint32_t) { return 0; }

}  // namespace

TEST(AsyncRpcGovernor, StartAndLinkStatus) {
  LogSink sink;
  RpcAsyncCoapGovernor governor;
  EXPECT_FALSE(governor.GetCurrentEnableDtls());
  ASSERT_EQ(governor.StartService(false, nullptr), 0);
  EXPECT_TRUE(sink.has(rux::log::kWarning, "RpcAsyncCoapGovernor", "msgHandler is null"));
  EXPECT_EQ(governor.ServerPort(), 56683);
  // Connected with DTLS off: nothing changes; an unknown status is only logged.
  governor.DeliverRpcInfo(Link(1));
  EXPECT_EQ(governor.ServerPskCount(), 0u);
  governor.DeliverRpcInfo(Link(7));
  EXPECT_TRUE(sink.has(rux::log::kWarning, "RpcAsyncCoapGovernor", "DeliverRpcInfo, no such conn status"));

  ASSERT_EQ(governor.StartService(true, &Handler), 0);
  EXPECT_TRUE(governor.GetCurrentEnableDtls());
  EXPECT_EQ(governor.ServerPort(), 56694);
  governor.DeliverRpcInfo(Link(1));
  EXPECT_EQ(governor.ServerPskCount(), 1u);
  governor.DeliverRpcInfo(Link(1));
  EXPECT_EQ(governor.ServerPskCount(), 1u) << "one entry per identity";
  // A send creates the peer's client; two addresses of one identity share the first client.
  Completions done;
  governor.SendMsg(kComm, std::string(32, 'k'), "127.0.0.1", 1, 5, "a", done.For(1));
  governor.SendMsg(kComm, std::string(32, 'k'), "127.0.0.9", 1, 5, "b", done.For(2));
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_EQ(done.codes[1], std::vector<uint32_t>{204});
  EXPECT_EQ(done.codes[2], std::vector<uint32_t>{204});
  ASSERT_EQ(governor.ClientCount(), 1u);
  EXPECT_EQ(governor.FindClient(kIdentity)->endpoint().ip, "127.0.0.1");
  EXPECT_EQ(governor.FindClient(kIdentity)->endpoint().port, 56694);
  // The same choice again keeps server and clients.
  EXPECT_EQ(governor.StartService(true, &Handler), 0);
  EXPECT_EQ(governor.ClientCount(), 1u);
  EXPECT_EQ(governor.ServerPskCount(), 1u);
  // Disconnected: the client goes and the key with it.
  governor.DeliverRpcInfo(Link(2));
  EXPECT_EQ(governor.ClientCount(), 0u);
  EXPECT_EQ(governor.ServerPskCount(), 0u);
  // Disconnected for a peer without a client still removes its key.
  governor.DeliverRpcInfo(Link(1));
  governor.DeliverRpcInfo(Link(2, "127.0.0.5"));
  EXPECT_EQ(governor.ServerPskCount(), 0u);

  // The other choice destroys every client and serves plain on 56683.
  governor.DeliverRpcInfo(Link(1));
  governor.SendMsg(kComm, std::string(32, 'k'), "127.0.0.1", 1, 5, "c", done.For(3));
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_EQ(done.codes[3], std::vector<uint32_t>{204});
  ASSERT_EQ(governor.StartService(false, &Handler), 0);
  EXPECT_EQ(governor.ClientCount(), 0u);
  EXPECT_EQ(governor.ServerPort(), 56683);
  EXPECT_EQ(governor.ServerPskCount(), 0u);

  // No completion: nothing is sent and nothing called. A peer that cannot be reached at all
  // completes at once with 400.
  sink.clear();
  governor.SendMsg(kComm, "k", "127.0.0.1", 1, 5, "d", nullptr);
  governor.SendMsg("otherPeer", "k", "no.such.host.invalid", 1, 5, "e", done.For(4));
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_EQ(done.codes[4], std::vector<uint32_t>{400});
  EXPECT_TRUE(sink.has(rux::log::kError, "RpcAsyncCoapGovernor", "send_callback is null!"));
  EXPECT_TRUE(sink.has(rux::log::kError, "RpcAsyncCoapGovernor", "async request failed!"));
  EXPECT_EQ(governor.ClientCount(), 1u) << "the dead client stays until the peer's link goes down";
  for (const auto& line : sink.lines()) EXPECT_EQ(line.text.find(kIdentity), std::string::npos) << line.text;
}

TEST(AsyncRpcClient, ClearAndDestoryCompleteEveryRequestOnce) {
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto endpoint = std::make_shared<CoapEndpoint>();
  endpoint->name = "silent";
  endpoint->ip = "127.0.0.1";
  endpoint->port = ntohs(addr.sin_port);
  base::threading::CBaseThread sender(0, "RPCP");
  sender.Start();
  auto client = std::make_shared<AsyncCoapClient>(
      endpoint, [&sender](std::function<void()> task) { sender.PostTask(std::move(task), ""); }, 200);
  client->Init();
  Completions done;
  std::string body(2000, 'x');
  for (int i = 0; i < 25; ++i)
    ASSERT_EQ(client->AsyncRequest("rux_request", 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                   done.For(i)),
              0);
  EXPECT_EQ(client->pool().waiting_size(), 5u);
  client->Clear();
  ASSERT_TRUE(done.WaitFor(25));
  for (int i = 25; i < 28; ++i)
    ASSERT_EQ(client->AsyncRequest("rux_request", 0, nullptr, 0, done.For(i)), 0);
  client->Destory();
  ASSERT_TRUE(done.WaitFor(28));
  sender.Stop();
  for (const auto& entry : done.codes) EXPECT_EQ(entry.second, std::vector<uint32_t>{0}) << entry.first;
  EXPECT_EQ(client->AsyncRequest("rux_request", 0, nullptr, 0, done.For(99)), -1) << "destroyed";
  // The first token of a client seeded with 200.
  uint8_t buf[64];
  ssize_t n = recv(silent, buf, sizeof(buf), MSG_DONTWAIT);
  ASSERT_GE(n, 8);
  EXPECT_EQ(buf[0] & 0x0f, 4);
  EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + 8), (std::vector<uint8_t>{0xc8, 0x00, 0x00, 0x01}));
  close(silent);
}
