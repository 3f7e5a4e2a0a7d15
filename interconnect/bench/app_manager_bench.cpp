// App Thread throughput of the app manager (requests posted to the App Thread, each reaching a
// client app object that reports its result through the delegate to the registered callback),
// and the time from a report posted to the App Thread to the delegate's callback, each beside a
// bare std::function queue between two threads measured in the same run. Compare the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "appmanager/app_manager.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"

using Clock = std::chrono::steady_clock;

namespace {

// The baseline: one thread draining a deque of std::function under a mutex, woken by a
// condition variable.
class PlainQueue {
 public:
  PlainQueue() : thread_([this] { Run(); }) {}
  ~PlainQueue() {
    Post(nullptr);
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// Counts the results that reach it and notes when the last one came.
class CountingCallback : public rux::IAppManagerCallback {
 public:
  void onAdvertisingResult(int, int) override {}
  void onDiscoveryResult(int, int) override {}
  void onEndpointFound(int, int, const rux::AppEndPointInfo*, const std::vector<uint8_t>&) override {}
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, std::string, const std::string&) override {}
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, std::string,
                             const std::string&) override {}
  void onConnectionResult(int, int, const rux::AppEndPointInfo*, int) override {}
  void onConnectionResult(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, int) override {
    Hit();
  }
  void onDisconnection(int, int) override {}
  void onDisconnection(int, int, int) override {}
  void onPayloadSentResult(int, int, int) override {}
  void onPayloadReceived(int, int, const std::vector<uint8_t>&) override { Hit(); }
  void onEndpointLost(int, int, const rux::AppEndPointInfo*) override {}
  void onInviteConnection(int, int, const std::string&) override {}
  void onInvitationAccepted(int, int, const rux::AppEndPointInfo*, const std::vector<uint8_t>&) override {}
  void onOobInfoCreatedResult(int, int, const std::string&) override {}

  void Hit() {
    at = Clock::now();
    count.fetch_add(1, std::memory_order_release);  // publishes at
  }
  std::atomic<long> count{0};
  Clock::time_point at;
};

void WaitFor(std::atomic<long>& count, long n) {
  while (count.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// The runtime's app manager with its own app objects, the registry started and one client app.
struct Fixture {
  Fixture() {
    base::threading::CThreadManager::GetInstance().Init();
    mgr.registerApp(1, rux::kAppRoleClient, &cb);
  }
  ~Fixture() {
    mgr.destroy(1, rux::kAppRoleClient);
    base::threading::CThreadManager::GetInstance().DeInit();
  }
  rux::AppManagerEnv env;
  rux::AppManager mgr{env};
  CountingCallback cb;
};

// Requests per second: sendPayload for an endpoint without a peer, each answered through the
// delegate with a connection result.
void BM_AppThreadRequests(benchmark::State& state) {
  Fixture f;
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> payload(16, 0x5a);
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) f.mgr.sendPayload(1, rux::kAppRoleClient, 0x10, payload);
    expected += n;
    WaitFor(f.cb.count, expected);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_BaselineQueueTasks(benchmark::State& state) {
  PlainQueue q;
  CountingCallback cb;
  const int n = static_cast<int>(state.range(0));
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) q.Post([&cb] { cb.Hit(); });
    expected += n;
    WaitFor(cb.count, expected);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One report at a time: from the post to the App Thread to the callback reached through the
// delegate, in microseconds.
void BM_ReportToCallback(benchmark::State& state) {
  Fixture f;
  const std::vector<uint8_t> payload(16, 0x5a);
  rux::AppManagerCallbackDelegate& delegate = f.mgr.delegate(rux::kAppRoleClient);
  auto& registry = base::threading::CThreadManager::GetInstance();
  double total_us = 0;
  long expected = f.cb.count.load();
  for (auto _ : state) {
    auto start = Clock::now();
    registry.PostCaught(base::threading::kAppThread, "bench",
                        [&delegate, &payload] { delegate.onPayloadReceived(1, 0x10, payload); });
    WaitFor(f.cb.count, ++expected);
    total_us += std::chrono::duration<double, std::micro>(f.cb.at - start).count();
  }
  state.counters["latency_us"] = total_us / static_cast<double>(state.iterations());
}

void BM_BaselineQueueLatency(benchmark::State& state) {
  PlainQueue q;
  CountingCallback cb;
  const std::vector<uint8_t> payload(16, 0x5a);
  double total_us = 0;
  long expected = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    q.Post([&cb, &payload] { cb.onPayloadReceived(1, 0x10, payload); });
    WaitFor(cb.count, ++expected);
    total_us += std::chrono::duration<double, std::micro>(cb.at - start).count();
  }
  state.counters["latency_us"] = total_us / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BaselineQueueTasks)->Arg(1000)->UseRealTime();
BENCHMARK(BM_AppThreadRequests)->Arg(1000)->UseRealTime();
BENCHMARK(BM_BaselineQueueLatency)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ReportToCallback)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Every request logs a few lines; formatted but not sent to the system log.
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
