// Cost of handing work to the loop thread with runInLoop, beside a baseline of one pipe write and
// read per item (what a naive per-item wake-up would cost).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"

using velk::event_cpp::Loop;

namespace {

// Another thread posts `n` functions; the loop runs them and stops after the last one.
void BM_RunInLoopCrossThread(benchmark::State& state) {
  logger_instance()->level = 3;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
    std::unique_ptr<velk::event_cpp::TimerEvent> idle(loop->newTimerEvent());
    idle->initialize({100, 0}, false);
    idle->setCallback([] {});
    idle->enable();
    int done = 0;
    std::atomic<bool> started{false};
    loop->runInLoop([&] { started = true; });
    std::thread poster([&] {
      while (!started) std::this_thread::yield();
      for (int i = 0; i < n; ++i) {
        loop->runInLoop([&] {
          if (++done == n) loop->exit({0, 0});
        });
      }
    });
    loop->run(true);
    poster.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RunInLoopCrossThread)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one byte through a pipe per item, written by another thread and read here.
void BM_PipePerItemBaseline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread writer([&] {
      for (int i = 0; i < n; ++i) {
        char c = 0;
        if (write(fds[1], &c, 1) != 1) break;
      }
    });
    char c;
    for (int i = 0; i < n; ++i) {
      if (read(fds[0], &c, 1) != 1) break;
    }
    writer.join();
    close(fds[0]);
    close(fds[1]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PipePerItemBaseline)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
