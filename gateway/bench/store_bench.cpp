// Property store figures: synchronous write throughput and the loop time of one cache flush with
// 1000 queued entries, beside a baseline measured in the same run: rewriting a file of the same
// size with synchronous writes (the least any store write costs). The store directory is a fresh
// directory under $BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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

// Loop time of one flush of 1000 queued entries: 100 devices x 10 properties (typical), or all
// 1000 on one device (worst case: every entry rewrites the one growing file).
void BM_Flush1000(benchmark::State& state) {
  logger_instance()->level = 3;
  const int devices = static_cast<int>(state.range(0));
  const int perDevice = 1000 / devices;
  const std::string dir = freshDir();
  std::shared_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  std::shared_ptr<Database> db = Database::Create(loop, dir);
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int d = 0; d < devices; ++d) {
      for (int p = 0; p < perDevice; ++p) db->asyncSet(key(d, p), Value(round * 10000 + p), 1);
    }
    state.ResumeTiming();
    db->store(1);
  }
  state.counters["entries"] = 1000;
  db.reset();
  loop.reset();
  removeDir(dir);
}
BENCHMARK(BM_Flush1000)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
