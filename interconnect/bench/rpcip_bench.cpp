// Remote calls over IP on loopback: calls per second and p50/p99 latency of one-block (100-byte)
// and three-block (3000-byte) calls, each through a fresh governor as the RMI layer makes them
// (the peer's session is the client pool's), against the runtime's own server; beside, measured
// in the same run, libcoap alone (one client context and session sending the same 100-byte
// confirmable request to a libcoap server that answers 2.05) and a raw UDP echo of the same
// sizes. The sides take turns: each of R rounds (--rounds, 10) runs a share of the calls on every
// side, the order reversed every other round, so each side sees the same load; p50 is the median
// of the rounds' p50 with the lowest and highest round, the ratios are taken round by round, and
// p99 and calls/s are over all calls of a side. Run it inside a namespace of its own
// (testing/nsrun): the server binds 55683.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <coap3/coap.h>

#include "base/log/rux_log.h"
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::condition_variable g_cv;
int g_done = 0;
int g_status = 0;

// Notified after the lock is released, so the waiting caller does not wake into a held mutex: the
// harness adds no wake-up of its own to a call.
int OnDone(int status, int) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_status = status;
    ++g_done;
  }
  g_cv.notify_one();
  return 0;
}

using Samples = std::vector<double>;

// One side of the comparison: a name and one call, timed by the caller.
struct Side {
  const char* name;
  std::function<bool(int)> call;  // the call's index; false when it failed
  std::vector<double> round_p50;  // us
  Samples all;                    // us
  double seconds = 0;
};

double Median(Samples v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RunRound(Side& side, int calls, int* next) {
  Samples us;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    if (!side.call((*next)++)) {
      fprintf(stderr, "%s: call failed\n", side.name);
      exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  side.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  side.round_p50.push_back(Median(us));
  side.all.insert(side.all.end(), us.begin(), us.end());
}

void Report(const Side& side) {
  Samples all = side.all;
  std::sort(all.begin(), all.end());
  Samples p50 = side.round_p50;
  std::sort(p50.begin(), p50.end());
  printf("%-28s %7zu calls %9.0f calls/s  p50 %8.1f us [%.1f-%.1f]  p99 %8.1f us\n", side.name, all.size(),
         all.size() / side.seconds, p50[p50.size() / 2], p50.front(), p50.back(), all[all.size() * 99 / 100]);
}

void Ratio(const Side& a, const Side& b) {
  Samples r;
  for (size_t i = 0; i < a.round_p50.size(); ++i) r.push_back(a.round_p50[i] / b.round_p50[i]);
  std::sort(r.begin(), r.end());
  printf("  %s / %s: p50 %.2fx [%.2f-%.2f]\n", a.name, b.name, r[r.size() / 2], r.front(), r.back());
}

// A call through a fresh governor to the runtime's server, waited for.
bool RpcCall(int port, const std::string& data, int i) {
  rux::RuxRpcIpGovernor governor;
  std::unique_lock<std::mutex> lock(g_mutex);
  int before = g_done;
  lock.unlock();
  if (governor.SendRequest("127.0.0.1", port, 2, 3, i, data, &OnDone) != 0) return false;
  lock.lock();
  g_cv.wait(lock, [&] { return g_done > before; });
  return g_status == 200;
}

// A UDP echo thread on loopback and a client connected to it.
class Echo {
 public:
  Echo() {
    server_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(server_, reinterpret_cast<sockaddr*>(&addr), &len);
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof(peer);
        ssize_t n = recvfrom(server_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n > 0) sendto(server_, buf, n, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
      }
    });
    client_ = socket(AF_INET, SOCK_DGRAM, 0);
    connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~Echo() {
    stop_ = true;
    send(client_, "x", 1, 0);
    thread_.join();
    close(client_);
    close(server_);
  }
  // The same number of datagram round trips as the call: one per 1024-byte block.
  bool Trips(size_t length) {
    std::string data(std::min<size_t>(length, 1024), 'e');
    char buf[4096];
    for (size_t t = 0; t < (length + 1023) / 1024; ++t) {
      if (send(client_, data.data(), data.size(), 0) < 0 || recv(client_, buf, sizeof(buf), 0) <= 0) return false;
    }
    return true;
  }

 private:
  int server_, client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// libcoap's own client and server: the floor of a call. One client context and session.
class Libcoap {
 public:
  Libcoap() {
    coap_startup();
    server_ = coap_new_context(nullptr);
    coap_address_init(&addr_);
    addr_.addr.sin.sin_family = AF_INET;
    addr_.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.addr.sin.sin_port = htons(5683);  // the namespace's own
    addr_.size = sizeof(addr_.addr.sin);
    if (!coap_new_endpoint(server_, &addr_, COAP_PROTO_UDP)) return;
    coap_resource_t* resource = coap_resource_init(coap_make_str_const("rux_request"), 0);
    coap_register_handler(resource, COAP_REQUEST_GET,
                          [](coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                             coap_pdu_t* response) {
                            static const uint8_t kAnswer[2] = {0x08, 0x00};
                            coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
                            coap_add_data(response, sizeof(kAnswer), kAnswer);
                          });
    coap_add_resource(server_, resource);
    serve_ = std::thread([this] {
      while (!stop_) coap_io_process(server_, 100);
    });
    client_ = coap_new_context(nullptr);
    session_ = coap_new_client_session(client_, nullptr, &addr_, COAP_PROTO_UDP);
    coap_register_response_handler(client_, [](coap_session_t*, const coap_pdu_t*, const coap_pdu_t*, const coap_mid_t) {
      answered_ = true;
      return COAP_RESPONSE_OK;
    });
  }
  ~Libcoap() {
    if (session_) coap_session_release(session_);
    if (client_) coap_free_context(client_);
    stop_ = true;
    if (serve_.joinable()) serve_.join();
    coap_free_context(server_);
  }
  bool ok() const { return session_ != nullptr; }
  bool Call(const std::string& data) {
    answered_ = false;
    coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session_);
    coap_add_option(pdu, COAP_OPTION_URI_PATH, 11, reinterpret_cast<const uint8_t*>("rux_request"));
    coap_add_data(pdu, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    if (coap_send(session_, pdu) == COAP_INVALID_MID) return false;
    while (!answered_) coap_io_process(client_, 1000);
    return true;
  }

 private:
  static std::atomic<bool> answered_;
  coap_context_t* server_ = nullptr;
  coap_context_t* client_ = nullptr;
  coap_session_t* session_ = nullptr;
  coap_address_t addr_;
  std::atomic<bool> stop_{false};
  std::thread serve_;
};
std::atomic<bool> Libcoap::answered_;

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000, rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      calls = atoi(argv[i]);
    }
  }
  if (calls <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [calls] [--rounds R]\n", argv[0]);
    return 2;
  }
  rounds = std::min(rounds, calls);
  // The runtime's own log at its default level: nothing is written per call.
  rux::RuxRpcIpGovernor server;
  int port = server.StartServer([](const std::string&, unsigned) { return 0; });
  if (port <= 0) return 1;
  Echo echo;
  Libcoap libcoap;
  if (!libcoap.ok()) {
    fprintf(stderr, "libcoap: no endpoint or session\n");
    return 1;
  }
  const std::string small(100, 'r'), large(3000, 'r');
  std::vector<Side> sides = {
      {"udp echo, 1 datagram", [&](int) { return echo.Trips(small.size()); }},
      {"libcoap alone, 100 B", [&](int) { return libcoap.Call(small); }},
      {"rpc call, 1 block (100 B)", [&](int i) { return RpcCall(port, small, i); }},
      {"udp echo, 3 datagrams", [&](int) { return echo.Trips(large.size()); }},
      {"rpc call, 3 blocks (3000 B)", [&](int i) { return RpcCall(port, large, i); }},
  };
  int next = 0;
  for (Side& side : sides) RunRound(side, std::min(calls, 50), &next);  // warm every road
  for (Side& side : sides) side = Side{side.name, side.call};
  for (int r = 0; r < rounds; ++r) {
    const int share = calls / rounds + (r < calls % rounds ? 1 : 0);
    for (size_t k = 0; k < sides.size(); ++k) RunRound(sides[r % 2 ? sides.size() - 1 - k : k], share, &next);
  }
  printf("%d calls a side in %d alternating rounds; p50: median [lowest-highest round]\n", calls, rounds);
  for (const Side& side : sides) Report(side);
  Ratio(sides[2], sides[1]);
  Ratio(sides[2], sides[0]);
  Ratio(sides[4], sides[3]);
  return 0;
}
