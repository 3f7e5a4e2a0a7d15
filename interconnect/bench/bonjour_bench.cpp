// DNS-SD in a network namespace of its own (run it inside testing/nsrun: it adds a veth pair
// there, and the embedded mDNS server ignores loopback): advert-to-found, change-to-update and
// goodbye-to-lost times of the responder and browser, beside a raw multicast round trip over the
// same veth; then TXT build and read times beside a copy of the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/rux_log.h"
#include "governor/bonjour/mdns_discovery.h"
#include "governor/bonjour/mdns_responder.h"
#include "governor/bonjour/txt_record.h"
#include "ipc/zeb_connect_adv_data.h"

using Clock = std::chrono::steady_clock;

namespace {

// Keeps the fraction, which the per-operation figures at the end of main depend on.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector in order. There must be at
// least one sample, as the median and the maximum are read directly. The median is the element at
// size / 2: index 2 of 5 samples, the upper of the two middle ones for an even count.
void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  printf("%-36s n=%-4zu mean %9.3f ms  p50 %9.3f ms  max %9.3f ms\n", what, v.size(), sum / v.size(), v[v.size() / 2],
         v.back());
}

// Hands the browser's reports to the main thread as strings of kind and name, such as "20 dev0".
// The mutex guards the list, which keeps reports until a Wait asks for them.
class Waiter : public rux::ResultService {
 public:
  void OnServiceResult(const rux::ServiceInfo* info, int kind) override {
    std::lock_guard<std::mutex> lock(m_);
    if (info) events_.push_back(std::to_string(kind) + " " + info->name);
    cv_.notify_all();
  }
  // Removes the first matching event and returns true, or returns false after 20 seconds. The
  // predicate is tested before sleeping, so a report that came before the call still counts.
  // Events that don't match stay in the list for a later Wait.
  bool Wait(const std::string& event) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      auto it = std::find(events_.begin(), events_.end(), event);
      if (it == events_.end()) return false;
      events_.erase(it);
      return true;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Opens a UDP socket that joins the mDNS group on the interface owning ifaddr and also sends from
// it. The callers pass ports other than the mDNS port 5353, which keeps these datagrams apart from
// the mDNS traffic.
int McastSocket(const char* ifaddr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ip_mreq m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  inet_pton(AF_INET, ifaddr, &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  in_addr out{};
  inet_pton(AF_INET, ifaddr, &out);
  // Without this the routing table would choose the interface for outgoing multicast.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
  // With loopback off, the kernel hands no local copy of a sent datagram to sockets on this host,
  // so what the other socket receives has crossed the veth.
  unsigned char loop = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  // 200000 microseconds are 200 ms: a lost datagram makes recv fail instead of blocking the run.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One multicast datagram out of one end of the veth and back from the other.
std::vector<double> RawRoundTrips(const std::string& payload, int n) {
  // The ports differ so that each socket hears only its partner: a sends to 5355, where b listens,
  // and b answers to 5354.
  int a = McastSocket("10.231.12.1", 5354), b = McastSocket("10.231.12.2", 5355);
  sockaddr_in toB{}, toA{};
  toB.sin_family = toA.sin_family = AF_INET;
  toB.sin_port = htons(5355);
  toA.sin_port = htons(5354);
  inet_pton(AF_INET, "224.0.0.251", &toB.sin_addr);
  inet_pton(AF_INET, "224.0.0.251", &toA.sin_addr);
  std::vector<double> out;
  char buf[2048];
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    sendto(a, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&toB), sizeof(toB));
    ssize_t got = recv(b, buf, sizeof(buf), 0);
    if (got > 0) sendto(b, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&toA), sizeof(toA));
    // A round with a lost or late datagram adds no sample, so the result can hold fewer than n
    // values. The count that Print shows tells how many succeeded.
    if (got <= 0 || recv(a, buf, sizeof(buf), 0) <= 0) continue;
    out.push_back(Ms(Clock::now() - t0));
  }
  close(a);
  close(b);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  // Messages at levels up to kWarning go to stderr; setting BENCH_LOG in the environment lets the
  // rest through as well.
  rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
    if (getenv("BENCH_LOG") || level <= rux::log::kWarning) fprintf(stderr, "%s: %s\n", tag.c_str(), text.c_str());
  });
  // The steps are chained with &&, so the first failure gives a non-zero status and ends the run
  // before any discovery starts. The link has to exist before its addresses and its per-interface
  // sysctl settings can be applied.
  if (system("ip link add bjb0 type veth peer name bjb1 && ip addr add 10.231.12.1/24 dev bjb0 && "
             "ip addr add 10.231.12.2/24 dev bjb1 && ip link set bjb0 up && ip link set bjb1 up && "
             // Both ends live here: take datagrams whose source is the other, local, end.
             "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.bjb0.rp_filter=0 net.ipv4.conf.bjb1.rp_filter=0 "
             "net.ipv4.conf.bjb0.accept_local=1 net.ipv4.conf.bjb1.accept_local=1") != 0) {
    fprintf(stderr, "no veth pair (run inside testing/nsrun)\n");
    return 1;
  }
  rux::ZebConnectAdvData adv(1, 5, {3, 8194}, "\x02", "kitchen", "abcdef", 14, 2, {"ab", ""}, {});
  std::string txt;
  rux::bonjour::BuildTxtRecord(adv, &txt);
  // Differs from adv only in "ghijkl" for "abcdef", a value of the same length, so the update
  // below publishes changed content.
  rux::ZebConnectAdvData adv2(1, 5, {3, 8194}, "\x02", "kitchen", "ghijkl", 14, 2, {"ab", ""}, {});
  std::string txt2;
  rux::bonjour::BuildTxtRecord(adv2, &txt2);

  // Declared before discovery, which holds a pointer to it, so it is destroyed after it.
  Waiter waiter;
  rux::MDNSDiscovery discovery;
  // Browsing starts once, ahead of the rounds, so the found times do not include this call.
  discovery.startDiscovery(rux::bonjour::kServiceType, rux::bonjour::kDomain, &waiter);
  std::vector<double> found, updated, lost;
  for (int i = 0; i < rounds; ++i) {
    auto responder = std::make_shared<rux::MDNSResponder>("bench-host");
    // A new name each round keeps a leftover event of an earlier round from satisfying a Wait.
    const std::string name = "dev" + std::to_string(i);
    // Started before init, so the found time includes bringing up the responder as well as the
    // registration.
    auto t0 = Clock::now();
    if (!responder->init() ||
        !responder->registerOneService(name, rux::bonjour::kServiceType, rux::bonjour::kDomain, 56666, txt))
      return 1;
    if (!waiter.Wait("20 " + name)) return 1;
    found.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    responder->updateService(name, txt2);
    if (!waiter.Wait("40 " + name)) return 1;
    updated.push_back(Ms(Clock::now() - t0));
    // Started before deInit, so the time the responder takes to shut down counts towards the lost
    // figure.
    t0 = Clock::now();
    responder->deInit();
    if (!waiter.Wait("30 " + name)) return 1;
    lost.push_back(Ms(Clock::now() - t0));
  }
  discovery.deInit();
  // Sends the TXT bytes themselves as the payload, so the baseline datagram is as long as the
  // record.
  Print("raw multicast round trip (veth)", RawRoundTrips(txt, 200));
  Print("advert to found (init + register)", found);
  Print("TXT change to update", updated);
  Print("goodbye to lost", lost);

  const int n = 200000;
  std::string out;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) rux::bonjour::BuildTxtRecord(adv, &out);
  // Turns total milliseconds into nanoseconds per call: a total of 20 ms gives 20 * 1e6 / 200000 =
  // 100 ns.
  const double build = Ms(Clock::now() - t0) * 1e6 / n;
  t0 = Clock::now();
  // Collects something from each read and copy and is printed at the end, so the compiler can't
  // drop the loops as unused work.
  size_t sink = 0;
  for (int i = 0; i < n; ++i) sink += rux::ZebConnectAdvData::FromBonjourPayload(txt)->apps().size();
  const double read = Ms(Clock::now() - t0) * 1e6 / n;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string copy(txt);
    // Reads one byte at a position that moves with i, which makes the copied contents matter.
    sink += static_cast<unsigned char>(copy[static_cast<size_t>(i) % copy.size()]);
  }
  const double copy = Ms(Clock::now() - t0) * 1e6 / n;
  printf("TXT (%zu bytes): build %.0f ns, read %.0f ns, copy of the bytes %.0f ns (%zu)\n", txt.size(), build, read,
         copy, sink % 2);
  (void)system("ip link del bjb0");
  return 0;
}
