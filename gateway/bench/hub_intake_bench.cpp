// What the hub link and the Zigbee port spend on each incoming message: cutting objects out of a
// read burst, and masking secrets for the log line, each beside a baseline of the plain JSON parse
// of the same bytes that the message needs anyway.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "components/base/json_framer.h"
#include "components/base/log_redact.h"

namespace {

// A typical cloud request and a typical device report, a burst of 16 of each back to back.
const std::string kRequest =
    R"({"id":123456,"method":"set_properties","params":[{"did":"1234567890","siid":2,"piid":1,"value":true},)"
    R"({"did":"1234567890","siid":2,"piid":3,"value":"C:\\temp \"quoted\" {x}"}]})";
const std::string kReport = R"({"cmd":"report","did":"velk.158d0001a2b3c4","time":1700000000123,"rssi":-61,"zseq":17,)"
                            R"("params":[{"res_name":"0.1.85","value":2150},{"res_name":"0.2.85","value":4520},)"
                            R"({"res_name":"8.0.2008","value":3010}]})";

std::string Burst() {
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += kRequest + kReport;
  return burst;
}

void BM_FrameBurst(benchmark::State& state) {
  const std::string burst = Burst();
  for (auto _ : state) {
    size_t pos = 0, objects = 0;
    for (;;) {
      const velk::FrameScan scan = velk::ScanJsonObject(burst.data() + pos, burst.size() - pos);
      pos += scan.skipped;
      if (scan.length == 0) break;
      pos += scan.length;
      ++objects;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.size()));
}
BENCHMARK(BM_FrameBurst);

// Baseline: parsing the same bytes, one object at a time, which every message costs anyway.
void BM_ParseBurstBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      benchmark::DoNotOptimize(nlohmann::json::parse(kRequest));
      benchmark::DoNotOptimize(nlohmann::json::parse(kReport));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Burst().size()));
}
BENCHMARK(BM_ParseBurstBaseline);

void BM_MaskedLogText(benchmark::State& state) {
  const nlohmann::json msg = nlohmann::json::parse(kReport);
  for (auto _ : state) benchmark::DoNotOptimize(velk::LogText(msg));
}
BENCHMARK(BM_MaskedLogText);

// Baseline: the plain compact text of the same message, which an unmasked log line would cost.
void BM_PlainDumpBaseline(benchmark::State& state) {
  const nlohmann::json msg = nlohmann::json::parse(kReport);
  for (auto _ : state) benchmark::DoNotOptimize(msg.dump());
}
BENCHMARK(BM_PlainDumpBaseline);

}  // namespace

BENCHMARK_MAIN();
