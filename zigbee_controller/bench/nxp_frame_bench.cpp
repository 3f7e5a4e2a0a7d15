// Throughput of the NXP control-bridge frame encoder and receive parser on random payloads
// (about one byte in sixteen needs escaping), beside two baselines measured in the same run: a
// plain copy of the same stream and the serial line's own rate (115200 baud, 8N1: 11520 bytes/s).
#include <benchmark/benchmark.h>

#include <random>
#include <string.h>
#include <vector>

#include "devices/nxp/zigbee_nxp_frame.h"

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;
constexpr int kFrames = 1024;

struct Corpus {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint16_t> types;
    std::vector<uint8_t> stream;  // every frame encoded, back to back
    size_t payloadBytes = 0;

    Corpus()
    {
        std::mt19937 rng(12345);
        for (int i = 0; i < kFrames; i++) {
            size_t len = rng() % 256;  // 0 .. 255
            std::vector<uint8_t> p(len);
            for (auto &b : p) b = (uint8_t)rng();
            payloads.push_back(p);
            types.push_back((uint16_t)rng());
            payloadBytes += len;
            uint8_t f[ZNXP_FRAME_MAX];
            int n = ZNXP_iFrameEncode(types.back(), p.data(), (uint16_t)len, f, sizeof(f));
            stream.insert(stream.end(), f, f + n);
        }
    }
};

const Corpus &corpus()
{
    static Corpus c;
    return c;
}

void set_rates(benchmark::State &state, size_t wireBytes)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)wireBytes);
    state.counters["frames/s"] = benchmark::Counter((double)state.iterations() * kFrames, benchmark::Counter::kIsRate);
    // How many serial lines of 115200 baud this one core could keep busy.
    state.counters["x_line"] =
        benchmark::Counter((double)state.iterations() * (double)wireBytes / kLineBytesPerSecond, benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State &state)
{
    const Corpus &c = corpus();
    uint8_t out[ZNXP_FRAME_MAX];
    for (auto _ : state) {
        for (int i = 0; i < kFrames; i++) {
            int n = ZNXP_iFrameEncode(c.types[i], c.payloads[i].data(), (uint16_t)c.payloads[i].size(), out, sizeof(out));
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out[0]);
        }
    }
    set_rates(state, c.stream.size());
}

void BM_Parse(benchmark::State &state)
{
    const Corpus &c = corpus();
    ZNXP_tsSerialMsg msg;
    ZNXP_vSerialMsgClear(&msg);
    int frames = 0;
    for (auto _ : state) {
        for (uint8_t b : c.stream) {
            if (ZNXP_eParseByte(&msg, b) == ZNXP_E_PARSE_FRAME) {
                frames++;
                ZNXP_vSerialMsgClear(&msg);
            }
        }
    }
    if (frames != (int)(state.iterations() * kFrames)) {
        state.SkipWithError("parser lost frames");
    }
    set_rates(state, c.stream.size());
}

void BM_BaselineCopy(benchmark::State &state)
{
    const Corpus &c = corpus();
    std::vector<uint8_t> dst(c.stream.size());
    for (auto _ : state) {
        memcpy(dst.data(), c.stream.data(), c.stream.size());
        benchmark::ClobberMemory();
    }
    set_rates(state, c.stream.size());
}

void BM_BaselineSerialLine(benchmark::State &state)
{
    // Not measured: the line's own rate, reported for comparison.
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.iterations());
    }
    state.counters["line_bytes/s"] = kLineBytesPerSecond;
    state.counters["line_frames/s"] = kLineBytesPerSecond * kFrames / (double)corpus().stream.size();
}

BENCHMARK(BM_Encode);
BENCHMARK(BM_Parse);
BENCHMARK(BM_BaselineCopy);
BENCHMARK(BM_BaselineSerialLine)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
