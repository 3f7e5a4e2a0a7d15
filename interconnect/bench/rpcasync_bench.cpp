// Asynchronous RPC on loopback: messages/s and completion latency (p50, p99) with 20 messages in
// flight to one peer, plain and DTLS, through the governor to its own server (the RMI handler
// runs, the 2.04 completes the message); beside a raw UDP echo with 20 datagrams in flight, measured
// in the same run. Then the heap bytes one queued request holds (100-byte body). Run it in a
// namespace of its own (testing/nsrun): the server binds 56683 and 56694.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "transport/rpcasynccoapgovernor/rpc_async_coap_governor.h"

namespace {

using Clock = std::chrono::steady_clock;
using rux::rpcasynccoapgovernor::RpcAsyncCoapGovernor;
// Shared by the governor and echo runs, so both keep the same number outstanding and their figures
// can be set side by side.
constexpr int kWindow = 20;
const std::string kComm = "benchCommunicationId";
const std::string kLtk = "0123456789abcdef";

// Sorts the caller's vector in place and picks percentiles by index: with 5000 samples p50 is
// us[2500] and p99 is us[4950]. It needs at least one sample, since an empty vector has no element
// to index.
void Report(const char* name, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  printf("%-30s %7zu msgs %9.0f msgs/s  p50 %8.1f us  p99 %8.1f us\n", name, us.size(), us.size() / seconds,
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

// Sends from this thread while completions refill the window through in_flight, which the mutex
// guards along with us and failed.
void BenchGovernor(RpcAsyncCoapGovernor& governor, const char* name, int count) {
  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0, failed = 0;
  std::vector<double> us;
  us.reserve(count);
  std::string payload(100, 'p');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    {
      // The slot is taken before the send, so a completion that arrives at once finds its own
      // count to give back. The lock ends with this block because the completion takes the same
      // mutex.
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return in_flight < kWindow; });
      ++in_flight;
    }
    // Read after the wait for a slot, so the latency leaves out time spent held back by the
    // window.
    auto t0 = Clock::now();
    // t0 is copied because each message has its own; everything else is captured by reference and
    // lives on this stack frame.
    governor.SendMsg(kComm, kLtk, "127.0.0.1", 0, 3, payload, [&, t0](uint32_t code, uint32_t, std::string) {
      std::lock_guard<std::mutex> lock(mutex);
      // Failed messages are sampled too, so the percentiles cover every completion, whatever its
      // code.
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (code != 204) ++failed;
      --in_flight;
      cv.notify_all();
      return 0;
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  // Returning earlier would leave outstanding callbacks with references to dead locals; it also
  // makes the elapsed time cover the last completion.
  cv.wait(lock, [&] { return in_flight == 0; });
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
  if (failed) printf("  %d messages did not complete with 204\n", failed);
}

void BenchEcho(int count) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes it back into addr for the
  // client's connect.
  bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n > 0) sendto(server, buf, n, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  });
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // A datagram of the size of one message's PDU, carrying its send time.
  char buf[2048] = {};
  std::vector<double> us;
  auto start = Clock::now();
  int sent = 0;
  auto send_one = [&] {
    // The tick count travels in the first 8 bytes and comes back with the echo, so no table of
    // send times is needed and replies may arrive in any order.
    int64_t t = Clock::now().time_since_epoch().count();
    memcpy(buf, &t, sizeof(t));
    send(client, buf, 125, 0);
    ++sent;
  };
  while (sent < kWindow && sent < count) send_one();
  while (static_cast<int>(us.size()) < count) {
    char in[2048];
    if (recv(client, in, sizeof(in), 0) < static_cast<ssize_t>(sizeof(int64_t))) continue;
    int64_t t;
    memcpy(&t, in, sizeof(t));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() -
                                                            Clock::duration(t)).count());
    // Each reply releases one new datagram, which holds the window at 20 until count have been
    // sent.
    if (sent < count) send_one();
  }
  Report("udp echo, 20 in flight", us, std::chrono::duration<double>(Clock::now() - start).count());
  stop = true;
  // The echo thread blocks in recvfrom and tests stop only between datagrams, so one more is sent
  // to wake it. The sockets are closed after the join, when the thread no longer uses them.
  send(client, "x", 1, 0);
  echo.join();
  close(client);
  close(server);
}

// Requests queued behind a peer that never answers: the heap they hold, per request.
void BenchQueuedBytes(int count) {
  // Bound but never read: the port exists, so datagrams are accepted without an answer or a
  // port-unreachable error.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto endpoint = std::make_shared<rux::rpcasynccoapgovernor::CoapEndpoint>();
  endpoint->name = "silent";
  endpoint->ip = "127.0.0.1";
  endpoint->port = ntohs(addr.sin_port);
  auto client = std::make_shared<rux::rpcasynccoapgovernor::AsyncCoapClient>(endpoint, nullptr);
  client->Init();
  std::string body(100, 'q');
  // Read once the client and body exist, so their setup is not charged to the requests. Growth of
  // 5,000,000 bytes over 10,000 requests would print as 500 each.
  size_t before = mallinfo2().uordblks;
  for (int i = 0; i < count; ++i)
    client->AsyncRequest("rux_request", 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                         [](uint32_t, uint32_t, std::string) { return 0; });
  // Must come before Destory, while the client still holds the requests.
  size_t after = mallinfo2().uordblks;
  printf("%-30s %7d reqs %9.0f bytes each (body %zu)\n", "queued requests", count,
         static_cast<double>(after - before) / count, body.size());
  client->Destory();
  close(silent);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 5000;
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  {
    RpcAsyncCoapGovernor governor;
    if (governor.StartService(false, [](const std::string&, uint32_t) { return 0; }) != 0) return 1;
    BenchEcho(count);
    BenchGovernor(governor, "async rpc plain, 20 in flight", count);
    governor.StartService(true, nullptr);
    rux::RpcIpGovernorInfo info;
    // The identification and key match those BenchGovernor passes to SendMsg.
    info.connStat = 1;
    info.communication_Identification_ = kComm;
    info.ltk = kLtk;
    info.ip = "127.0.0.1";
    governor.DeliverRpcInfo(info);
    BenchGovernor(governor, "async rpc dtls, 20 in flight", count);
  }
  // Runs after the governor's scope has closed, because the heap figures are process-wide and its
  // activity could otherwise fall between the two readings.
  BenchQueuedBytes(10000);
  return 0;
}
