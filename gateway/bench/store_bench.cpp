// Property store figures, each beside a baseline measured in the same run:
//  * BM_StoreSet: one key written through the store, beside BM_BaselineSyncRewrite (one synced
//    rewrite of a file of the same size, the least any store write costs);
//  * BM_Flush1000/N: one cache flush of 1000 entries over N device files, written at once, beside
//    BM_BaselineFlush1000/N: the same N files with the same 1000 members each written once
//    through a synced temporary file and a rename (the store's own durability), without the store;
//  * BM_FlushLateness/N: the flush timer's tick of the same 1000 entries, its time until every file
//    is on disk (the loop builds one file per turn, the store's writer thread syncs them), and how
//    late a 5 ms loop timer fires meanwhile (max_late_ms, the figure to keep under 50 ms), beside
//    BM_BaselineLateness: the same timer over an idle loop for about as long.
// The store directory is a fresh directory under $BENCH_DIR (default /tmp; use a folder on the
// device's own disk for figures with real syncs, and a synced writer such as dd oflag=sync on the
// same disk for figures under contention).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "storage/database.h"

using velk::Database;
using velk::Value;
using velk::event_cpp::Loop;

namespace {

std::string freshDir() {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/gnet_bench_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) std::abort();
  return tmpl + "/";
}

void removeDir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

std::string key(int device, int prop) { return "velk." + std::to_string(100000 + device) + ".prop" + std::to_string(prop); }

// One device file of 10 members, as the store writes it.
std::string sampleFile() {
  nlohmann::json j = nlohmann::json::object();
  for (int p = 0; p < 10; ++p) j[key(0, p)] = 123456 + p;
  return j.dump(2);
}

// Baseline: one synchronous whole-file rewrite of a 10-member device file.
void BM_BaselineSyncRewrite(benchmark::State& state) {
  const std::string dir = freshDir();
  const std::string path = dir + "velk.100000.json";
  const std::string text = sampleFile();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  removeDir(dir);
}
BENCHMARK(BM_BaselineSyncRewrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Store write throughput: set() of changing values over 100 devices of 10 properties each.
void BM_StoreSet(benchmark::State& state) {
  logger_instance()->level = 3;
  const std::string dir = freshDir();
  std::shared_ptr<Database> db = Database::Create(std::weak_ptr<Loop>(), dir);
  int64_t n = 0;
  for (auto _ : state) {
    db->set(key(static_cast<int>(n % 100), static_cast<int>((n / 100) % 10)), Value(n));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  db.reset();
  removeDir(dir);
}
BENCHMARK(BM_StoreSet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void queue1000(Database& db, int devices, int64_t round, uint8_t priority) {
  const int perDevice = 1000 / devices;
  for (int d = 0; d < devices; ++d) {
    for (int p = 0; p < perDevice; ++p) db.asyncSet(key(d, p), Value(round * 10000 + p), priority);
  }
}

// Time of one flush of 1000 queued entries, written at once: 100 devices x 10 properties
// (typical), or all 1000 on one device (every entry in the one file).
void BM_Flush1000(benchmark::State& state) {
  logger_instance()->level = 3;
  const int devices = static_cast<int>(state.range(0));
  const std::string dir = freshDir();
  std::shared_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  std::shared_ptr<Database> db = Database::Create(loop, dir);
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue1000(*db, devices, ++round, 1);
    state.ResumeTiming();
    db->store(1);
  }
  state.counters["entries"] = 1000;
  db.reset();
  loop.reset();
  removeDir(dir);
}
BENCHMARK(BM_Flush1000)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Baseline: the same files with the same members, each written once the way the store makes a
// write durable (temporary file, fsync, rename, fsync of the directory).
void BM_BaselineFlush1000(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int perDevice = 1000 / devices;
  const std::string dir = freshDir();
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (int d = 0; d < devices; ++d) {
      nlohmann::json j = nlohmann::json::object();
      for (int p = 0; p < perDevice; ++p) j[key(d, p)] = round * 10000 + p;
      const std::string text = j.dump(2);
      const std::string path = dir + "velk." + std::to_string(100000 + d) + ".json";
      const std::string tmp = path + ".tmp";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  state.counters["entries"] = 1000;
  removeDir(dir);
}
BENCHMARK(BM_BaselineFlush1000)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A 5 ms timer on the loop: the most it fired late since start().
class LatenessProbe {
 public:
  explicit LatenessProbe(Loop& loop) : timer_(loop.newTimerEvent()) {
    timer_->initialize(timeval{0, kPeriodUs}, false);
    timer_->setCallback([this] {
      const auto now = std::chrono::steady_clock::now();
      const double late = std::chrono::duration<double, std::milli>(now - last_).count() - kPeriodUs / 1000.0;
      if (late > maxLateMs_) maxLateMs_ = late;
      last_ = now;
    });
  }
  void start() {
    maxLateMs_ = 0;
    last_ = std::chrono::steady_clock::now();
    timer_->enable();
  }
  double stop() {
    timer_->disable();
    return maxLateMs_;
  }

 private:
  static constexpr int kPeriodUs = 5000;
  std::unique_ptr<velk::event_cpp::TimerEvent> timer_;
  std::chrono::steady_clock::time_point last_;
  double maxLateMs_ = 0;
};

// The flush timer's tick of 1000 high-priority entries: the loop builds one file per turn, the
// writer thread puts them on disk; timed until the last is there.
void BM_FlushLateness(benchmark::State& state) {
  logger_instance()->level = 3;
  const int devices = static_cast<int>(state.range(0));
  const std::string dir = freshDir();
  std::shared_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  std::shared_ptr<Database> db = Database::Create(loop, dir);
  LatenessProbe probe(*loop);
  int64_t round = 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue1000(*db, devices, ++round, 0);
    probe.start();
    state.ResumeTiming();
    db->onFlushTimer();
    while (db->flushing()) loop->run(false);
    state.PauseTiming();
    // One more period, so a turn blocked by the last file is seen too.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6);
    while (std::chrono::steady_clock::now() < end) loop->run(false);
    const double late = probe.stop();
    if (late > worst) worst = late;
    state.ResumeTiming();
  }
  state.counters["max_late_ms"] = worst;
  db.reset();
  loop.reset();
  removeDir(dir);
}
BENCHMARK(BM_FlushLateness)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Baseline: the same timer over an idle loop for one second, about as long as the longest flush
// above, so it meets as much of the machine's own noise (and of a disk writer running beside it).
void BM_BaselineLateness(benchmark::State& state) {
  std::shared_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  LatenessProbe probe(*loop);
  double worst = 0;
  for (auto _ : state) {
    probe.start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end) loop->run(false);
    const double late = probe.stop();
    if (late > worst) worst = late;
  }
  state.counters["max_late_ms"] = worst;
}
BENCHMARK(BM_BaselineLateness)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
