// The asynchronous RPC governor's start, link-status and client-table rules and the client's
// Clear, in-process on loopback at the fixed ports (run in a network namespace of its own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "interconnect/tests/log_sink.h"
#include "transport/rpcasynccoapgovernor/dtls_hello_gate.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"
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
  ASSERT_TRUE(governor.FindClient(kIdentity));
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

namespace {

// A DTLS 1.2 ClientHello (RFC 6347) with no cookie, written here from the RFC: PSK-AES128-CCM8.
std::vector<uint8_t> ClientHello() {
  std::vector<uint8_t> body = {0xfe, 0xfd};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(rand()));
  const uint8_t tail[] = {0x00, /* session id */ 0x00, /* cookie */ 0x00, 0x04, 0xc0, 0xa8, 0x00, 0xff,
                          0x01, 0x00 /* compression: null */};
  body.insert(body.end(), tail, tail + sizeof(tail));
  const size_t n = body.size();
  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0,
                             0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> record = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

struct Peer {
  int fd;
  explicit Peer(const char* source) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Peer() { close(fd); }
  void Hello(int port) {
    static const std::vector<uint8_t> hello = ClientHello();  // one hello, resent as it stands
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(hello.size()));
  }
  // A HelloVerifyRequest waiting: libcoap answered the hello while the turn ran, so none later.
  bool Asked() {
    uint8_t buf[512];
    bool asked = false;
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
      asked = asked || (n > 13 && buf[0] == 22 && buf[13] == 3);
    return asked;
  }
  std::string Port() {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
  }
};

DtlsHelloGate* gate_under_test;
int64_t gate_now_ms;

int GateEvents(coap_session_t* session, coap_event_t event) {
  if (event == COAP_EVENT_SERVER_SESSION_NEW) gate_under_test->OnSessionNew(session, gate_now_ms);
  if (event == COAP_EVENT_SERVER_SESSION_DEL) gate_under_test->OnSessionDel(session);
  return 0;
}

}  // namespace

// Four hellos forged with one phone's address from four ports, each re-sent every 25 s, keep that
// address's new handshakes out for as long as they come; every other address is served. The gate
// cannot tell them from the phone's own (libcoap's hello session comes before its cookie check),
// so this is the limit as the README gives it. The gate's clock is driven; libcoap's stays real.
TEST(DtlsHelloGate, FourForgedHellosResentKeepOneAddressOutAndNoOtherOne) {
  constexpr int kPort = 56700;
  LogSink sink;
  CoapStartupOnce();
  coap_context_t* ctx = coap_new_context(nullptr);
  ASSERT_NE(ctx, nullptr);
  coap_context_set_max_handshake_sessions(ctx, DtlsHelloGate::kTotal + DtlsHelloGate::kPerAddress);
  static uint8_t key[16] = {1};
  coap_dtls_spsk_t setup;
  memset(&setup, 0, sizeof(setup));
  setup.version = COAP_DTLS_SPSK_SETUP_VERSION;
  setup.psk_info.key.s = key;
  setup.psk_info.key.length = sizeof(key);
  ASSERT_EQ(coap_context_set_psk2(ctx, &setup), 1);
  coap_address_t local;
  coap_address_init(&local);
  local.addr.sin.sin_family = AF_INET;
  local.addr.sin.sin_port = htons(kPort);
  local.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(coap_new_endpoint(ctx, &local, COAP_PROTO_DTLS), nullptr);
  DtlsHelloGate gate(ctx);
  ASSERT_TRUE(gate.Attach(kPort));
  gate_under_test = &gate;
  coap_register_event_handler(ctx, &GateEvents);
  auto turn = [&](int64_t now_ms) {
    gate_now_ms = now_ms;
    pollfd p{coap_context_get_coap_fd(ctx), POLLIN, 0};
    for (int i = 0; i < 64 && poll(&p, 1, 0) > 0; ++i) {
      gate.Screen(now_ms);
      coap_io_process(ctx, COAP_IO_NO_WAIT);
    }
  };

  std::vector<std::unique_ptr<Peer>> forged;
  for (int i = 0; i < 4; ++i) forged.push_back(std::make_unique<Peer>("127.0.2.9"));
  Peer phone("127.0.2.9");
  Peer other("127.0.2.10");
  int64_t last_resend = 0;
  for (int64_t t = 0; t <= 100000; t += 25000) {  // re-sent every 25 s, as forged
    for (auto& f : forged) f->Hello(kPort);
    turn(t);
    last_resend = t;
    if (t == 0) continue;
    phone.Hello(kPort);
    turn(t + 15000);
    EXPECT_FALSE(phone.Asked()) << "at " << t + 15000 << " ms";
  }
  EXPECT_TRUE(sink.has(rux::log::kWarning, "DtlsHelloGate",
                       "DTLS hello from 127.0.2.9:" + phone.Port() +
                           " dropped: no half-open handshake of its address or of all can be closed for it yet "
                           "(0 more dropped before, unsaid)"));
  other.Hello(kPort);
  turn(last_resend + 15000);
  EXPECT_TRUE(other.Asked()) << "another address is served all along";
  // Once they are no longer re-sent, the phone's hello goes through after libcoap's lifetime.
  phone.Hello(kPort);
  turn(last_resend + DtlsHelloGate::kHelloLifetimeMs - 1000);
  EXPECT_FALSE(phone.Asked());
  phone.Hello(kPort);
  turn(last_resend + DtlsHelloGate::kHelloLifetimeMs + 1);
  EXPECT_TRUE(phone.Asked());

  coap_free_context(ctx);
  gate_under_test = nullptr;
}
