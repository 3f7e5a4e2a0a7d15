// The service manager's lookups and routing under four contending threads, beside the same maps
// read without any lock in the same run: findServiceAgent, the server-map lookup of a service's
// real id, and a whole request routed to a local service agent (a request for a peer that is not
// connected, which the agent drops). Compare each locked figure with its unlocked baseline.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "base/log/rux_log.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/service_manager.h"

namespace {

constexpr int kServices = 64;
const char* const kTypes[] = {"urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0",
                              "urn:zanth-spec-v3:com.zeb.rux:service:zebcast-tv:00017802:1.0"};

struct World {
  World() : mgr(nullptr, nullptr, nullptr) {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    mgr.setIdentity("abc", "dev");
    for (int i = 0; i < kServices; ++i) {
      RUXServiceProto::RUXService s;
      s.set_serviceid("uuid" + std::to_string(i));
      s.set_type(i < 2 ? kTypes[i] : "urn:local");
      mgr.startAdvertising("srv", s, i < 2 ? 1 : 0, 4, 0);
    }
    for (const auto& id : mgr.serviceIds()) {
      agents[id] = mgr.findServiceAgent(id);
      map["srv:" + mgr.getServiceUuidByServiceId(id)] = id;
    }
  }
  rux::ServiceManagerV2 mgr;
  std::unordered_map<std::string, std::shared_ptr<rux::ByoServiceAgent>> agents;
  std::unordered_map<std::string, std::string> map;
};

World& world() {
  static World* w = new World();
  return *w;
}

std::string Key(int i) { return "uuid" + std::to_string(2 + i % (kServices - 2)); }

void BM_FindServiceAgent(benchmark::State& state) {
  World& w = world();
  int i = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(w.mgr.findServiceAgent(Key(i++)));
}
BENCHMARK(BM_FindServiceAgent)->Threads(4)->UseRealTime();

void BM_FindServiceAgentUnlocked(benchmark::State& state) {
  World& w = world();
  int i = state.thread_index();
  for (auto _ : state) {
    auto it = w.agents.find(Key(i++));
    std::shared_ptr<rux::ByoServiceAgent> copy = it == w.agents.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FindServiceAgentUnlocked)->Threads(4)->UseRealTime();

void BM_RealServiceId(benchmark::State& state) {
  World& w = world();
  int i = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(w.mgr.getRealServiceId("srv", Key(i++)));
}
BENCHMARK(BM_RealServiceId)->Threads(4)->UseRealTime();

void BM_RealServiceIdUnlocked(benchmark::State& state) {
  World& w = world();
  int i = state.thread_index();
  for (auto _ : state) {
    auto it = w.map.find("srv:" + Key(i++));
    std::string copy = it == w.map.end() ? std::string() : it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RealServiceIdUnlocked)->Threads(4)->UseRealTime();

void BM_RouteRequest(benchmark::State& state) {
  World& w = world();
  RUXServiceProto::RUXRequest req;
  req.set_clientid("xyz:cli12345");
  int i = state.thread_index();
  for (auto _ : state) {
    req.set_serviceid(Key(i++));
    benchmark::DoNotOptimize(w.mgr.request(req));
  }
}
BENCHMARK(BM_RouteRequest)->Threads(4)->UseRealTime();

// The same routing steps over the unlocked maps: find the agent, map its id back to the uuid, find
// the peer, copy the request.
void BM_RouteRequestUnlocked(benchmark::State& state) {
  World& w = world();
  RUXServiceProto::RUXRequest req;
  req.set_clientid("xyz:cli12345");
  int i = state.thread_index();
  for (auto _ : state) {
    req.set_serviceid(Key(i++));
    auto it = w.agents.find(req.serviceid());
    std::string uuid;
    for (const auto& e : w.map)
      if (e.second == req.serviceid()) {
        uuid = e.first.substr(4);
        break;
      }
    RUXServiceProto::RUXRequest copy(req);
    copy.set_serviceid(uuid);
    benchmark::DoNotOptimize(it);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RouteRequestUnlocked)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
