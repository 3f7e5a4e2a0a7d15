// Cost of finding the next time of a cron expression, beside one UTC renormalisation (timegm),
// the unit the search spends: a typical schedule needs a handful of them, an expression that
// never matches walks the calendar to the search's limit before it answers -1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "device/cron_parser.h"
#include "timegm_baseline.h"

namespace {

// Monday 2026-12-14 08:15:42 UTC.
constexpr time_t kNow = 1797236142;

void NextTime(benchmark::State& state, const char* text) {
  velk::CronExpression expression;
  if (velk::parseCronExpression(text, &expression) != velk::CronParseResult::kOk) {
    state.SkipWithError("expression does not parse");
    return;
  }
  time_t next = 0;
  for (auto _ : state) {
    next = velk::nextCronTime(&expression, kNow);
    benchmark::DoNotOptimize(next);
  }
  state.SetLabel(next == -1 ? "no match" : "match");
}

// Weekdays at 07:30 and 18:00: from Monday morning the next match is the same evening.
void BM_NextCronTimeTypical(benchmark::State& state) { NextTime(state, "0 30,0 7,18 * * MON-FRI"); }
BENCHMARK(BM_NextCronTimeTypical);

// The 30th of February never comes: the search gives up after five calendar years.
void BM_NextCronTimeNeverMatching(benchmark::State& state) { NextTime(state, "0 0 0 30 FEB ?"); }
BENCHMARK(BM_NextCronTimeNeverMatching);

void BM_ParseCronExpression(benchmark::State& state) {
  velk::CronExpression expression;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::parseCronExpression("0 30,0 7,18 * * MON-FRI", &expression));
  }
}
BENCHMARK(BM_ParseCronExpression);

}  // namespace

BENCHMARK_MAIN();
