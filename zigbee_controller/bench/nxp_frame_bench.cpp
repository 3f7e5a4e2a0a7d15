// Throughput of the NXP control-bridge frame encoder and receive parser on random payloads
// (about one byte in sixteen needs escaping), beside baselines measured in the same run over the
// same byte stream: a plain copy, a plain scan for the frames' end bytes, a de-framing pass that
// touches every byte as the parser does (start, end and escape bytes, each data byte stored and
// folded into a checksum, none of the parser's checks), which is BM_Parse's floor, and the stream carried
// through a pty pair (raw mode) to a reading thread, the way the coordinator line reaches the
// controller. The serial line's rate (115200 baud, 8N1: 11520 bytes/s) is not measured: the
// counters that use it are computed and named so (x_line_computed, line_*_computed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <string.h>
#include <thread>
#include <vector>

#include "links/nxp/zigbee_nxp_frame.h"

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
    // How many serial lines of 115200 baud this one core could keep busy (computed from the line's
    // nominal rate).
    state.counters["x_line_computed"] =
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

void BM_BaselineScan(benchmark::State &state)
{
    // The least a parser does: look at every byte once, counting the frames' end bytes.
    const Corpus &c = corpus();
    for (auto _ : state) {
        int ends = 0;
        for (uint8_t b : c.stream) ends += b == 0x03;
        benchmark::DoNotOptimize(ends);
    }
    set_rates(state, c.stream.size());
}

void BM_BaselineDeframe(benchmark::State &state)
{
    // What parsing does to every byte, without the project's checks: the frame's start and end
    // bytes, the escape byte undone, each data byte stored and folded into a checksum.
    const Corpus &c = corpus();
    uint8_t buf[256];
    for (auto _ : state) {
        int frames = 0;
        size_t len = 0;
        uint8_t sum = 0;
        bool esc = false;
        for (uint8_t b : c.stream) {
            if (b == 0x01) {
                len = 0;
                sum = 0;
            } else if (b == 0x03) {
                frames += sum != 0xFF;
            } else if (b == 0x02) {
                esc = true;
            } else {
                uint8_t v = esc ? (uint8_t)(b ^ 0x10) : b;
                esc = false;
                buf[len++ & 0xFF] = v;
                sum ^= v;
            }
        }
        benchmark::DoNotOptimize(frames);
        benchmark::DoNotOptimize(buf);
    }
    set_rates(state, c.stream.size());
}

void BM_BaselinePty(benchmark::State &state)
{
    // The same stream written into one end of a pty pair and read whole from the other by a thread.
    const Corpus &c = corpus();
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    struct termios t;
    for (int fd : {master, slave}) {
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    for (auto _ : state) {
        std::thread reader([&] {
            std::vector<uint8_t> buf(4096);
            size_t got = 0;
            while (got < c.stream.size()) {
                ssize_t n = read(slave, buf.data(), buf.size());
                if (n <= 0) break;
                got += (size_t)n;
            }
        });
        size_t off = 0;
        while (off < c.stream.size()) {
            ssize_t n = write(master, c.stream.data() + off, c.stream.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        reader.join();
    }
    close(master);
    close(slave);
    set_rates(state, c.stream.size());
    state.counters["line_bytes/s_computed"] = kLineBytesPerSecond;
    state.counters["line_frames/s_computed"] = kLineBytesPerSecond * kFrames / (double)c.stream.size();
}

BENCHMARK(BM_Encode);
BENCHMARK(BM_Parse);
BENCHMARK(BM_BaselineCopy);
BENCHMARK(BM_BaselineScan);
BENCHMARK(BM_BaselineDeframe);
BENCHMARK(BM_BaselinePty)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
