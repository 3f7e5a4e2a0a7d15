// How long a slow peer holds the App Thread, which every app's connection work shares. A prober
// posts a task to the App Thread every millisecond and records how late it ran, while one remote
// app server connects to a peer whose every attribute write and read takes the given time. The
// same run with an immediate peer is the baseline. Printed: the longest and the mean delay of a
// probe, per level and peer speed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../tests/remserver_fakes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kIp = 2, kBt = 1;

class SlowPort : public remtest::FakePort {
 public:
  int delayMs = 0;
  int Write(uint16_t a, uint16_t attr, const rux::Bytes& v, const rux::EndpointPtr& ep, int level) override {
    Wait();
    return FakePort::Write(a, attr, v, ep, level);
  }
  rux::Bytes Read(uint16_t a, uint16_t attr, const rux::EndpointPtr& ep, int level) override {
    Wait();
    return FakePort::Read(a, attr, ep, level);
  }
  int ConnectService(uint16_t a, const rux::EndpointPtr& ep, uint32_t level) override {
    Wait();
    return FakePort::ConnectService(a, ep, level);
  }

 private:
  void Wait() { std::this_thread::sleep_for(std::chrono::milliseconds(delayMs)); }
};

struct Initiated : RecordingCallback {
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, std::string,
                             const std::string&) override {
    done = true;
  }
  std::atomic<bool> done{false};
};

struct Stall {
  double maxMs = 0;
  double meanMs = 0;
};

Stall Measure(int level, int delayMs) {
  SlowPort port;
  port.delayMs = delayMs;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  Initiated cb;
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash("PQRSTUVWXYZ0123456789");
  ep->verMajor = 1;
  ep->verMinor = 6;
  ep->discType = level == 1 ? 1 : 2;
  ep->secMode = 2;
  owner.app.commDataType_ = 4;
  owner.app.suppSetting_ = remtest::Supp({{kIp, {}}});
  owner.app.currSetting_ = remtest::Curr(kIp);
  owner.app.basicCurrSetting_ = remtest::Curr(kBt);
  port.remoteSupp = remtest::Supp({{kIp, {}}});
  port.remoteCurr = remtest::Curr(kIp);
  auto server = std::make_shared<rux::RemoteAppServer>(0x20, &port, &owner, &wifi);
  server->setCallback(&cb);
  auto& threads = base::threading::CThreadManager::GetInstance();
  threads.PostTask(base::threading::kAppThread, [&] {
    server->setEndPoint(ep);
    if (level == 1) {
      server->RequestBasicConnection(kBt, 0, 0);
    } else {
      server->RequestConnection(kIp, 4, 0);
    }
  });
  double maxMs = 0, sum = 0;
  int probes = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!cb.done && Clock::now() < deadline) {
    std::atomic<bool> ran{false};
    const auto posted = Clock::now();
    std::atomic<int64_t> lateUs{0};
    threads.PostTask(base::threading::kAppThread, [&] {
      lateUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
      ran = true;
    });
    while (!ran) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double ms = lateUs / 1000.0;
    maxMs = std::max(maxMs, ms);
    sum += ms;
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> gone{false};
  threads.PostTask(base::threading::kAppThread, [&] {
    server.reset();
    gone = true;
  });
  while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {maxMs, probes ? sum / probes : 0};
}

}  // namespace

int main() {
  auto& threads = base::threading::CThreadManager::GetInstance();
  threads.Init();
  const int delays[] = {0, 20, 50};
  std::printf("%-6s %-22s %16s %16s\n", "level", "peer round trip (ms)", "longest stall ms", "mean delay ms");
  for (int level : {0, 1}) {
    for (int d : delays) {
      Stall s = Measure(level, d);
      std::printf("%-6s %-22d %16.1f %16.2f\n", level == 0 ? "AUTO" : "BASIC", d, s.maxMs, s.meanMs);
    }
  }
  threads.DeInit();
  return 0;
}
