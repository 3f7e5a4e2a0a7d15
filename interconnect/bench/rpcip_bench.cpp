// Remote calls over IP on loopback: calls per second and p50/p99 latency of one-block (100-byte)
// and three-block (3000-byte) calls, each through a fresh governor and client as the RMI layer
// makes them, against the runtime's own server; beside a raw UDP echo of the same sizes measured
// in the same run. Run it inside a namespace of its own (testing/nsrun): the server binds 55683.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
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
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::condition_variable g_cv;
int g_done = 0;
int g_status = 0;

int OnDone(int status, int) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_status = status;
  ++g_done;
  g_cv.notify_all();
  return 0;
}

void Report(const char* name, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  printf("%-28s %7zu calls %9.0f calls/s  p50 %8.1f us  p99 %8.1f us\n", name, us.size(), us.size() / seconds,
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

void BenchRpc(const char* name, int port, size_t length, int calls) {
  std::string data(length, 'r');
  std::vector<double> us;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    {
      rux::RuxRpcIpGovernor governor;
      std::unique_lock<std::mutex> lock(g_mutex);
      int before = g_done;
      lock.unlock();
      if (governor.SendRequest("127.0.0.1", port, 2, 3, i, data, &OnDone) != 0) {
        fprintf(stderr, "send failed\n");
        return;
      }
      lock.lock();
      g_cv.wait(lock, [&] { return g_done > before; });
      if (g_status != 200) fprintf(stderr, "call %d completed %d\n", i, g_status);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
}

void BenchEcho(const char* name, size_t length, int calls) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[4096];
    while (!stop) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n > 0) sendto(server, buf, n, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  });
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // The same number of datagram round trips as the call: one per 1024-byte block.
  size_t trips = (length + 1023) / 1024;
  std::string data(std::min<size_t>(length, 1024), 'e');
  char buf[4096];
  std::vector<double> us;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    for (size_t t = 0; t < trips; ++t) {
      send(client, data.data(), data.size(), 0);
      recv(client, buf, sizeof(buf), 0);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
  stop = true;
  send(client, "x", 1, 0);
  echo.join();
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 2000;
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  rux::RuxRpcIpGovernor server;
  int port = server.StartServer([](const std::string&, unsigned) { return 0; });
  if (port <= 0) return 1;
  BenchEcho("udp echo, 1 datagram", 100, calls);
  BenchRpc("rpc call, 1 block (100 B)", port, 100, calls);
  BenchEcho("udp echo, 3 datagrams", 3000, calls);
  BenchRpc("rpc call, 3 blocks (3000 B)", port, 3000, calls);
  return 0;
}
