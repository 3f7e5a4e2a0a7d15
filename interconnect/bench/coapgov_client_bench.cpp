// The CoAP governor's client side on loopback: read and write round trips through
// ReadAttribute/WriteAttribute against a second governor's server, in the URI protocol (a 1.4
// peer: a find and a write, or one read) and the message protocol (a 1.5 peer: one POST to "32"),
// beside a raw UDP echo of a datagram of the same size measured in the same run; and the heartbeat
// monitor's check over 50 joined clients beside a bare walk of a map of 50 timestamps. Run it
// inside a namespace of its own (testing/nsrun): the serving governor binds 56666.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
// Names both the attribute the server offers and the one the client reads and writes, so the two
// must stay the same.
const char* kUuid = "00010002-09da-4bed-9652-f507366fcfc5";

// Reads get a fixed 16-byte value and writes are answered with 0. The result hooks stay empty
// because the rows judge success by what ReadAttribute and WriteAttribute return.
class ValueCallback : public rux::IAttributeCallback {
 public:
  void OnAttributeReadRequest(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint>) override {
    a->setValue("sixteen byte val");
  }
  int OnAttributeWriteRequest(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override { return 0; }
  void OnAttributeDescriptorWriteRequest(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override {}
  void OnAttributeDescriptorReadRequest(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override {}
  void OnAttributeNotification(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override {}
  void OnConnectServiceResult(int, int, std::shared_ptr<rux::Endpoint>) override {}
  void OnWriteAttrResult(int, std::shared_ptr<rux::Attribute>) override {}
  void OnReadAttrResult(int, std::shared_ptr<rux::Attribute>) override {}
  void OnAttributeResult(int, std::shared_ptr<rux::Attribute>) override {}
};

// Joining the heartbeat takes a callback; this one ignores lost connections, and a lost client
// shows up in the count that the monitor row checks instead.
class Quiet : public rux::IConnectionEventCallback {
 public:
  void OnConnectionLost(const std::shared_ptr<rux::HeartbeatContxet>&) override {}
};

// Describes a remote governor without any discovery: the address goes into text 3 of the service
// record and the port into text 4. The version decides which protocol a row exercises, 1.4 for the
// URI one and 1.5 for the message one.
std::shared_ptr<rux::Endpoint> Peer(const std::string& ip, int major, int minor) {
  auto peer = std::make_shared<rux::Endpoint>();
  peer->verMajor = major;
  peer->verMinor = minor;
  rux::BonjourServiceInfo record;
  record.texts[3] = ip;
  record.texts[4] = "56666";
  peer->setBonjourService(record);
  return peer;
}

// Sorts the samples in place, so they must not be needed in time order afterwards, and there must
// be at least one. With 2000 samples p50 is us[1000] and p99 is us[1980].
void Report(const char* name, std::vector<double>& us, double seconds, const char* unit) {
  std::sort(us.begin(), us.end());
  printf("%-34s %7zu %s %9.0f /s  p50 %8.2f us  p99 %8.2f us\n", name, us.size(), unit, us.size() / seconds,
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

// Times each call of op, which returns false to give up; the row is then reported as failed and no
// figures are printed. Taking op as a template parameter lets the compiler inline it, which
// matters for the very short map walk.
template <typename Op>
void Bench(const char* name, int n, const char* unit, Op op) {
  std::vector<double> us;
  // Reserving up front keeps reallocation of the samples out of the total time, from which the
  // rate is computed.
  us.reserve(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!op()) {
      fprintf(stderr, "%s failed\n", name);
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  // Operations per row and round; the walk and monitor rows run ten times as many, so the default
  // gives 20000 of them.
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  ValueCallback callback;
  // Two separate governor objects share this process, so a request really travels over loopback
  // from the client to the server's socket.
  rux::CoapGovernor server;
  server.Init();
  if (!server.IsAvailable()) {
    fprintf(stderr, "the governor did not start (run inside testing/nsrun)\n");
    return 1;
  }
  server.SetAttributeCallback(&callback);
  server.AddAttribute(std::make_shared<rux::Attribute>(kUuid, 5, 0x1a, 0x11));
  server.AddService();
  // The client side needs no server of its own.
  rux::CoapGovernor client;
  client.SetLocalIdHash("abc");
  auto v14 = Peer("127.0.0.1", 1, 4);
  auto v15 = Peer("127.0.0.1", 1, 5);
  client.ConnectService(1, v14);

  int echo_server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(echo_server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(echo_server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread echo([&] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t got = recvfrom(echo_server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // A single 'q' ends the thread. The measured datagram is 60 bytes of 'x', so it cannot be
      // taken for the end mark.
      if (got <= 0 || (got == 1 && buf[0] == 'q')) return;
      sendto(echo_server, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  int echo_client = socket(AF_INET, SOCK_DGRAM, 0);
  // Here addr already holds the port that getsockname filled in, in network order, so it is used
  // without conversion.
  connect(echo_client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  std::string datagram(60, 'x');  // about a request of the message protocol
  auto attribute = std::make_shared<rux::Attribute>(kUuid);
  attribute->setValue("sixteen byte val");

  for (int round = 0; round < 2; ++round) {
    Bench("udp echo, 60 bytes", n, "trips", [&] {
      char buf[2048];
      send(echo_client, datagram.data(), datagram.size(), 0);
      return recv(echo_client, buf, sizeof(buf), 0) > 0;
    });
    // Connecting stays outside Bench, so the rows time the reads and writes alone.
    client.ConnectService(1, v15);
    Bench("read, message protocol (1.5)", n, "reads", [&] { return client.ReadAttribute(attribute, v15) == 0; });
    Bench("write, message protocol (1.5)", n, "writes", [&] { return client.WriteAttribute(attribute, v15) == 0; });
    Bench("read, URI protocol (1.4)", n, "reads", [&] { return client.ReadAttribute(attribute, v14) == 0; });
    Bench("write, URI protocol (1.4: find+put)", n, "writes",
          [&] { return client.WriteAttribute(attribute, v14) == 0; });
  }

  // The monitor's check over 50 joined clients that are all in time, beside a bare map walk.
  auto quiet = std::make_shared<Quiet>();
  for (int i = 0; i < 50; ++i)
    client.JoinHeartbeat(1, Peer("10.9.0." + std::to_string(i + 1), 1, 5), quiet,
                         std::make_shared<rux::HeartbeatContxet>(1, "x"));
  // Waits until a task has run on the governor's thread, so that joins queued there ahead of it
  // are done before the monitor is timed.
  std::promise<void> joined;
  client.RunOnGovernorThread([&] { joined.set_value(); });
  joined.get_future().wait();
  std::map<std::string, int64_t> walk;
  for (int i = 0; i < 50; ++i) walk["10.9.0." + std::to_string(i + 1) + "-1"] = rux::CoapGovernor::MonotonicMs();
  // A write to a volatile is an effect the compiler must keep, so it cannot drop the walk as
  // useless. The write happens only for an entry older than 11000 ms; for fresh entries the walk
  // is just the comparisons.
  volatile int64_t sink = 0;
  for (int round = 0; round < 2; ++round) {
    Bench("bare walk, 50 timestamps", n * 10, "walks", [&] {
      int64_t now = rux::CoapGovernor::MonotonicMs();
      for (auto& entry : walk)
        if (now - entry.second > 11000) sink = sink + 1;
      return true;
    });
    Bench("monitor check, 50 clients", n * 10, "checks", [&] {
      client.MonitorCheck();
      // The count is part of the timed operation. It also guards the row: if a check dropped a
      // client, the count would fall below 50 and the row would fail instead of timing a smaller
      // set.
      return client.ConnectedRemoteCount() == 50;
    });
  }
  // The echo thread is blocked in recvfrom, so it has to be told to end before join, and its
  // socket is closed only after that.
  send(echo_client, "q", 1, 0);
  echo.join();
  close(echo_client);
  close(echo_server);
  client.DeInit();
  // Taken back before the server shuts down, since the callback is a plain local that the server
  // knows only by pointer.
  server.SetAttributeCallback(nullptr);
  server.DeInit();
  return 0;
}
