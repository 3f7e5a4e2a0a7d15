// The baseline of the schedule benchmarks, registered in each program that includes it: one
// UTC renormalisation (timegm) of a record that needs it (a day past the end of the month), the
// unit a cron search spends.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>

namespace bench {

inline void BM_TimegmBaseline(benchmark::State& state) {
  const time_t monday = 1797236142;  // 2026-12-14 08:15:42 UTC, where the schedule benchmarks start
  struct tm start;
  gmtime_r(&monday, &start);
  start.tm_mday = 32;
  for (auto _ : state) {
    struct tm c = start;
    benchmark::DoNotOptimize(timegm(&c));
  }
}
BENCHMARK(BM_TimegmBaseline);

}  // namespace bench
