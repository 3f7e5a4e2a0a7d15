// Posted-task rates of the registry worker (CThreadManager) and the loop task runner (UvTaskThread)
// beside a plain mutex-and-condition-variable queue, and timer lateness beside a bare libuv timer,
// all in one run. Compare the ratios, not the absolute figures.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../tests/loop_thread.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/threading/uv_task_thread.h"
#include "base/timer/timer.h"

using Clock = std::chrono::steady_clock;

namespace {

// The baseline: one thread draining a deque under a mutex, woken by a condition variable.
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

// Posts n tasks through post and waits until the last has run.
template <class Post>
void PostBurst(benchmark::State& state, Post post) {
  const int n = static_cast<int>(state.range(0));
  std::atomic<int> counter{0};
  for (auto _ : state) {
    std::promise<void> done;
    for (int i = 0; i < n - 1; ++i) post([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_BaselineMutexCvQueue(benchmark::State& state) {
  PlainQueue q;
  PostBurst(state, [&q](std::function<void()> f) { q.Post(std::move(f)); });
}

void BM_CThreadManagerPost(benchmark::State& state) {
  auto& reg = base::threading::CThreadManager::GetInstance();
  reg.Init();
  PostBurst(state, [&reg](std::function<void()> f) { reg.PostTask(base::threading::kAppThread, std::move(f)); });
  reg.DeInit();
}

void BM_UvTaskThreadPost(benchmark::State& state) {
  LoopThread loop;
  auto& runner = base::threading::UvTaskThread::GetInstance();
  PostBurst(state, [&runner](std::function<void()> f) { runner.PostTask(f); });
  loop.Stop();
}

BENCHMARK(BM_BaselineMutexCvQueue)->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(BM_CThreadManagerPost)->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UvTaskThreadPost)->Arg(1)->Arg(1000)->UseRealTime();

constexpr int kDelayMs = 5;

// Lateness of one timer: from the start call to the callback, less the delay, in microseconds.
void ReportLateness(benchmark::State& state, double total_late_us) {
  state.counters["late_us"] = total_late_us / static_cast<double>(state.iterations());
}

void BM_TimerLateness(benchmark::State& state) {
  base::threading::CThreadManager::GetInstance().Init();
  LoopThread loop;
  loop.Run([&] { rux::Timer::InitLoop(loop.loop()); });
  double late_us = 0;
  for (auto _ : state) {
    rux::Timer t;
    std::promise<Clock::time_point> fired;
    auto start = Clock::now();
    t.Start(std::chrono::milliseconds(kDelayMs), std::chrono::milliseconds(0), [&] { fired.set_value(Clock::now()); });
    auto at = fired.get_future().get();
    late_us += std::chrono::duration<double, std::micro>(at - start).count() - kDelayMs * 1000.0;
    t.Stop();
  }
  ReportLateness(state, late_us);
  loop.Stop([] { rux::Timer::DeinitLoop(); });
  base::threading::CThreadManager::GetInstance().DeInit();
}

// The baseline: the request reaches the loop through an async handle of its own and arms a bare
// libuv timer, whose callback runs on the loop thread.
struct BareTimer {
  uv_timer_t timer;
  uv_async_t async;
  std::promise<Clock::time_point>* fired = nullptr;
};

void BM_BaselineUvTimerLateness(benchmark::State& state) {
  LoopThread loop;
  BareTimer bare;
  loop.Run([&] {
    uv_timer_init(loop.loop(), &bare.timer);
    bare.timer.data = &bare;
    uv_async_init(loop.loop(), &bare.async, [](uv_async_t* a) {
      auto* b = static_cast<BareTimer*>(a->data);
      uv_timer_start(&b->timer, [](uv_timer_t* t) {
        static_cast<BareTimer*>(t->data)->fired->set_value(Clock::now());
      }, kDelayMs, 0);
    });
    bare.async.data = &bare;
  });
  double late_us = 0;
  for (auto _ : state) {
    std::promise<Clock::time_point> fired;
    bare.fired = &fired;
    auto start = Clock::now();
    uv_async_send(&bare.async);
    auto at = fired.get_future().get();
    late_us += std::chrono::duration<double, std::micro>(at - start).count() - kDelayMs * 1000.0;
  }
  ReportLateness(state, late_us);
  loop.Stop([&] {
    uv_close(reinterpret_cast<uv_handle_t*>(&bare.timer), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&bare.async), nullptr);
  });
}

BENCHMARK(BM_BaselineUvTimerLateness)->Iterations(200)->UseRealTime();
BENCHMARK(BM_TimerLateness)->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The timer's debug lines would otherwise go to the system log at every start and stop.
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
