// The found-event path of the discovering side: a device found again by the discovery manager,
// posted to the App Thread, looked up among the client's known remote servers and compared with
// what is known (unchanged: nothing reported), against the number of known servers; beside the
// bare cost of posting one task to the App Thread and running it, measured in the same run. The
// App Thread is a manual worker drained on the benchmark's thread, so the figures are CPU cost
// without a thread hop. Log lines go to an empty sink.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "appmanager/local_app_client.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "discovery/discovery_manager.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"

namespace {

using base::threading::CThreadManager;
using base::threading::kAppThread;
using base::threading::kDiscoveryThread;

struct Inner : rux::IAppManagerInnerCallback {
  void OnAdvertisingRequestUpdated(uint16_t, uint32_t, uint32_t) override {}
  void OnDiscoveringRequestUpdated(uint16_t, uint32_t) override {}
};

std::string Hash(size_t i) {
  return {static_cast<char>('A' + i / 676 % 26), static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26)};
}

std::shared_ptr<rux::Endpoint> Peer(const std::string& hash) {
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash(hash);
  ep->name = "peer-" + hash;
  ep->discType = 64;
  return ep;
}

rux::AdvDataPtr Adv(const std::string& hash) {
  return std::make_shared<rux::ZebConnectAdvData>(1, 6, std::vector<uint32_t>{7}, std::string(1, '\0'), "peer-" + hash,
                                                  hash, 3, 0, std::vector<std::string>{"ab"}, std::vector<uint32_t>{});
}

struct Workers {
  Workers() {
    CThreadManager::GetInstance().SetManualThreads({kAppThread, kDiscoveryThread});
    CThreadManager::GetInstance().Init();
  }
  ~Workers() {
    CThreadManager::GetInstance().DeInit();
    CThreadManager::GetInstance().SetManualThreads({});
  }
};

// A found event of the last of range(0) known servers, through the client's post to the App
// Thread and its handler.
void BM_FoundKnownServer(benchmark::State& state) {
  Workers workers;
  Inner inner;
  auto client = std::make_shared<rux::LocalAppClient>(7, &inner);
  client->startDiscovery({}, 0x40, 0, 0, 0);
  const size_t n = static_cast<size_t>(state.range(0));
  for (size_t i = 0; i < n; ++i) client->handleRemoteAppServerFound(Peer(Hash(i)), Adv(Hash(i)), false);
  const std::string last = Hash(n - 1);
  auto peer = Peer(last);
  auto adv = Adv(last);
  for (auto _ : state) {
    client->OnRemoteAppServerFound(peer, adv);
    CThreadManager::GetInstance().RunPending(kAppThread);
  }
  state.counters["servers"] = static_cast<double>(client->RemoteServerCount());
}

// The whole path from the governor's report: the discovery manager's match on the Discovery
// Thread, then the client's App Thread task.
void BM_FoundThroughManager(benchmark::State& state) {
  Workers workers;
  Inner inner;
  auto client = std::make_shared<rux::LocalAppClient>(7, &inner);
  client->startDiscovery({}, 0x40, 0, 0, 0);
  const size_t n = static_cast<size_t>(state.range(0));
  for (size_t i = 0; i < n; ++i) client->handleRemoteAppServerFound(Peer(Hash(i)), Adv(Hash(i)), false);
  rux::DiscoveryManager mgr;
  rux::DiscoveryRequest r;
  r.appId = 7;
  r.discType = 0x40;
  r.app = client;
  r.discovering = true;
  mgr.Update({r});
  CThreadManager::GetInstance().RunPending(kDiscoveryThread);
  const std::string last = Hash(n - 1);
  auto peer = Peer(last);
  auto adv = Adv(last);
  for (auto _ : state) {
    mgr.OnEndpointFound(peer, adv);
    CThreadManager::GetInstance().RunPending(kDiscoveryThread);
    CThreadManager::GetInstance().RunPending(kAppThread);
  }
}

// Baseline: one empty task posted to the App Thread and run.
void BM_BaselinePostAndRun(benchmark::State& state) {
  Workers workers;
  auto holder = std::make_shared<int>(0);
  for (auto _ : state) {
    CThreadManager::GetInstance().PostCaught(kAppThread, "bench", [holder] { benchmark::DoNotOptimize(*holder); });
    CThreadManager::GetInstance().RunPending(kAppThread);
  }
}

}  // namespace

BENCHMARK(BM_BaselinePostAndRun);
BENCHMARK(BM_FoundKnownServer)->Arg(1)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_FoundThroughManager)->Arg(1)->Arg(256);

int main(int argc, char** argv) {
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
