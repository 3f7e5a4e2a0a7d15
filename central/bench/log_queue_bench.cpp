// What a log line and a posted message cost, each beside a baseline in the same run:
// - BM_LogFiltered: a debug line the area's threshold drops; BM_LogWritten: an info line written
//   through the file sink; BM_BaselineWrite: one write(2) of a line of the same length to the same
//   target (BENCH_LOG_FILE, /dev/null by default).
// - BM_QueuePushDrain: messages posted from this thread into the loop's queue and drained on the
//   loop thread, in bursts of 1000; BM_BaselineDeque: the same messages through a std::deque
//   under a mutex with a condition variable to a consumer thread.
// The process takes a private /dev/shm first, so the control area is its own.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "brivel/central_base.h"
#include "central/fuzz/private_shm.h"
#include "hovo_util/log.h"

namespace {

using brivel::CentralBase;
using brivel::ThreadMessage;
using Data = CentralBase::MyMessage<CentralBase::peer_data_t>;
using Event = CentralBase::MyMessage<CentralBase::event_t>;

const char *LogTarget()
{
    const char *target = getenv("BENCH_LOG_FILE");
    return target && target[0] ? target : "/dev/null";
}

void BM_LogFiltered(benchmark::State &state)
{
    log_threshold_set(LOG_LEVEL_ERR);
    int i = 0;
    for (auto _ : state) log_debug("line %d of the benchmark, state %s", i++, "connected");
    log_threshold_set(LOG_LEVEL_DEBUG);
}
BENCHMARK(BM_LogFiltered);

void BM_LogWritten(benchmark::State &state)
{
    log_threshold_set(LOG_LEVEL_DEBUG);
    int i = 0;
    for (auto _ : state) log_info("line %d of the benchmark, state %s", i++ % 100000, "connected");
}
BENCHMARK(BM_LogWritten);

void BM_BaselineWrite(benchmark::State &state)
{
    int fd = open(LogTarget(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the log target");
        return;
    }
    const char line[] = "2026-01-01 00:00:00.000 [info] line 12345 of the benchmark, state connected\n";
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, line, sizeof(line) - 1));
    close(fd);
}
BENCHMARK(BM_BaselineWrite);

const int BURST = 1000;

ThreadMessage *NewData()
{
    CentralBase::peer_data_t d;
    d.data = "{\"method\":\"x\"}";
    return new Data(d);
}

void BM_QueuePushDrain(benchmark::State &state)
{
    brivel::EventLoop loop;
    std::atomic<long> drained {0};
    {
        CentralBase::Queue queue(UINT32_MAX);  // the mechanism, not the drop policy
        queue.Attach(loop, [&](CentralBase::Queue &q) {
            std::unique_ptr<ThreadMessage> m;
            while (q.Pop(m)) {
                if (dynamic_cast<Event *>(m.get()) != nullptr) {
                    uv_stop(loop.loop());
                    return;
                }
                drained.fetch_add(1, std::memory_order_release);
            }
        });
        std::thread runner([&] { uv_run(loop.loop(), UV_RUN_DEFAULT); });
        long sent = 0;
        for (auto _ : state) {
            for (int i = 0; i < BURST; i++) queue.Push(NewData());
            sent += BURST;
            while (drained.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        }
        queue.Push(new Event(CentralBase::event_t()));
        runner.join();
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}
BENCHMARK(BM_QueuePushDrain)->UseRealTime();

void BM_BaselineDeque(benchmark::State &state)
{
    std::deque<std::unique_ptr<ThreadMessage>> queue;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<long> drained {0};
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            while (!queue.empty()) {
                std::unique_ptr<ThreadMessage> m = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                m.reset();
                drained.fetch_add(1, std::memory_order_release);
                lock.lock();
            }
            if (stop) return;
        }
    });
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < BURST; i++) {
            std::unique_ptr<ThreadMessage> m(NewData());
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(std::move(m));
            }
            wake.notify_one();
        }
        sent += BURST;
        while (drained.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * BURST);
}
BENCHMARK(BM_BaselineDeque)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    setenv("HOVO_LOG_FILE", LogTarget(), 1);
    brivel_test::IsolateLog();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
