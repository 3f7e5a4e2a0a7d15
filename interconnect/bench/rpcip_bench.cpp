// Remote calls over IP on loopback: calls per second and p50/p99 latency of one-block (100-byte)
// and three-block (3000-byte) calls, each through a fresh governor as the RMI layer makes them
// (the peer's session is the client pool's), against the runtime's own server; beside, measured
// in the same run, libcoap alone (one client context and session sending the same 100-byte
// confirmable request to a libcoap server that answers 2.05) and a raw UDP echo of the same
// sizes. Run it inside a namespace of its own (testing/nsrun): the server binds 55683.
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

// libcoap's own client and server: the floor of a call.
void BenchLibcoap(const char* name, size_t length, int calls) {
  coap_startup();
  coap_context_t* server = coap_new_context(nullptr);
  coap_address_t addr;
  coap_address_init(&addr);
  addr.addr.sin.sin_family = AF_INET;
  addr.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.addr.sin.sin_port = htons(5683);  // the namespace's own
  addr.size = sizeof(addr.addr.sin);
  coap_endpoint_t* endpoint = coap_new_endpoint(server, &addr, COAP_PROTO_UDP);
  if (!endpoint) {
    fprintf(stderr, "libcoap server: no endpoint\n");
    coap_free_context(server);
    return;
  }
  coap_resource_t* resource = coap_resource_init(coap_make_str_const("rux_request"), 0);
  coap_register_handler(resource, COAP_REQUEST_GET,
                        [](coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                           coap_pdu_t* response) {
                          static const uint8_t kAnswer[2] = {0x08, 0x00};
                          coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
                          coap_add_data(response, sizeof(kAnswer), kAnswer);
                        });
  coap_add_resource(server, resource);
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    while (!stop) coap_io_process(server, 100);
  });

  coap_context_t* client = coap_new_context(nullptr);
  coap_session_t* session = coap_new_client_session(client, nullptr, &addr, COAP_PROTO_UDP);
  static std::atomic<bool> answered;
  coap_register_response_handler(client, [](coap_session_t*, const coap_pdu_t*, const coap_pdu_t*, const coap_mid_t) {
    answered = true;
    return COAP_RESPONSE_OK;
  });
  std::string data(length, 'l');
  std::vector<double> us;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    answered = false;
    coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session);
    coap_add_option(pdu, COAP_OPTION_URI_PATH, 11, reinterpret_cast<const uint8_t*>("rux_request"));
    coap_add_data(pdu, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    coap_send(session, pdu);
    while (!answered) coap_io_process(client, 1000);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
  coap_session_release(session);
  coap_free_context(client);
  stop = true;
  serve.join();
  coap_free_context(server);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 2000;
  // The runtime's own log at its default level: nothing is written per call.
  rux::RuxRpcIpGovernor server;
  int port = server.StartServer([](const std::string&, unsigned) { return 0; });
  if (port <= 0) return 1;
  BenchEcho("udp echo, 1 datagram", 100, calls);
  BenchLibcoap("libcoap alone, 100 B", 100, calls);
  BenchRpc("rpc call, 1 block (100 B)", port, 100, calls);
  BenchEcho("udp echo, 3 datagrams", 3000, calls);
  BenchRpc("rpc call, 3 blocks (3000 B)", port, 3000, calls);
  return 0;
}
