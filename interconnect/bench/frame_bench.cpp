// Frame parse throughput of the IPC pipe: a stream of frames with 1 KiB and 1 MiB bodies fed to
// TransMessage in 4 KiB reads, as the pipe transport feeds it, with each body taken out (copied)
// when ready. Beside it, BM_BaselineCopy appends the same bytes in the same 4 KiB reads to one
// buffer that is cleared at every body's size: the copying a parser cannot avoid. Compare the
// ratio, not the absolute figures.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "ipc/trans_message.h"

namespace {

constexpr size_t kRead = 4096;
constexpr size_t kStreamBytes = 8u << 20;

std::string Stream(size_t body_size) {
  std::string body(body_size, '\x5a');
  std::string frame = rux::TransMessage::Encode(body);
  std::string stream;
  while (stream.size() < kStreamBytes) stream += frame;
  return stream;
}

void BM_FrameParse(benchmark::State& state) {
  const std::string stream = Stream(static_cast<size_t>(state.range(0)));
  rux::TransMessage t;
  size_t frames = 0;
  std::string taken;
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kRead) {
      const char* p = stream.data() + pos;
      int left = static_cast<int>(std::min(kRead, stream.size() - pos));
      while (left > 0) {
        int used = 0;
        if (!t.Fill(p, left, &used)) {
          state.SkipWithError("framing error");
          return;
        }
        p += used;
        left -= used;
        if (t.IsReady()) {
          taken = t.raw_data();
          benchmark::DoNotOptimize(taken.data());
          t.Reset();
          ++frames;
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameParse)->Arg(1024)->Arg(1 << 20);

void BM_BaselineCopy(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  const std::string stream = Stream(body);
  std::string buffer, taken;
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kRead) {
      size_t n = std::min(kRead, stream.size() - pos);
      buffer.append(stream.data() + pos, n);
      if (buffer.size() >= body) {
        taken = buffer;
        benchmark::DoNotOptimize(taken.data());
        buffer.clear();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_BaselineCopy)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
