// Protocol-entry reads on loopback: batches of one read posted to the CoAP governor's "32" as a
// phone sends them, reads per second and p50/p99 latency, beside a raw UDP echo of the same
// datagram measured in the same run. Run it inside a namespace of its own (testing/nsrun): the
// governor binds 56666.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoapMessageProto.pb.h"
#include "base/log/rux_log.h"
#include "governor/coap/coap_governor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves each read with the same 16-byte value and does no work in the other hooks, so the handler
// adds next to nothing to a measured read.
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

// Sorts the samples in place and takes percentiles by index: 5000 samples give p50 at us[2500] and
// p99 at us[4950]. It needs at least one sample. The rate uses the whole run's seconds, not the
// sum of the samples.
void Report(const char* name, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  printf("%-30s %7zu reads %9.0f reads/s  p50 %8.1f us  p99 %8.1f us\n", name, us.size(), us.size() / seconds,
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

// Encodes a confirmable POST whose payload is a batch of one message. The low byte of mid ends the
// token, so neighbouring requests differ in both id and token: mid 258 (0x0102) gives the token 01
// 02 03 02.
std::string ReadRequest(uint16_t mid) {
  CoapMessageProto::CoapMessages batch;
  auto* m = batch.add_messages();
  m->set_coapmessagetargetid(0x00010002);
  m->set_coapmessageport(56667);
  m->set_coapmessageidhash("abc");
  rux::coap::Message request;
  request.type = rux::coap::kCon;
  request.code = rux::coap::kPost;
  request.id = mid;
  request.token = std::string("\x01\x02\x03", 3) + static_cast<char>(mid & 0xff);
  request.AddOption(rux::coap::kUriPath, "32");
  request.payload = batch.SerializeAsString();
  return rux::coap::Encode(request);
}

// Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address and
// datagrams from other senders are not delivered. The port is in host order, and the caller closes
// the descriptor.
int Connected(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}

void Bench(const char* name, int fd, int reads) {
  char buf[2048];
  std::vector<double> us;
  auto start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    // Built before t0, so encoding counts towards the rate but not towards a latency sample. The
    // cast wraps: request 65536 has id 0 again.
    std::string bytes = ReadRequest(static_cast<uint16_t>(i));
    auto t0 = Clock::now();
    send(fd, bytes.data(), bytes.size(), 0);
    // Only one request is in flight at a time, and the reply's content is not looked at. A failure
    // here leaves the row out of the output.
    if (recv(fd, buf, sizeof(buf), 0) <= 0) {
      fprintf(stderr, "no answer\n");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int reads = argc > 1 ? atoi(argv[1]) : 5000;
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  ValueCallback callback;
  rux::CoapGovernor& governor = rux::CoapGovernor::GetInstance();
  governor.Init();
  if (!governor.IsAvailable()) {
    fprintf(stderr, "the governor did not start (run inside testing/nsrun)\n");
    return 1;
  }
  governor.SetAttributeCallback(&callback);

  int echo_server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one; getsockname then writes it back into addr,
  // where the echo client finds it.
  bind(echo_server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(echo_server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      ssize_t n = recvfrom(echo_server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n > 0) sendto(echo_server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  });
  int echo_client = Connected(ntohs(addr.sin_port));
  int governor_client = Connected(static_cast<uint16_t>(governor.GetServerPort()));
  for (int round = 0; round < 2; ++round) {
    Bench("udp echo, same datagram", echo_client, reads);
    Bench("protocol-entry read", governor_client, reads);
  }
  // The echo thread tests stop only between datagrams and otherwise blocks in recvfrom. The flag
  // is therefore set first and the datagram sent after it, to wake the thread; the sockets are
  // closed once it has ended.
  stop = true;
  send(echo_client, "x", 1, 0);
  echo.join();
  close(echo_client);
  close(echo_server);
  close(governor_client);
  // The callback is a local of main while the governor is a singleton that outlives it, so the
  // pointer is taken back first.
  governor.SetAttributeCallback(nullptr);
  governor.DeInit();
  return 0;
}
