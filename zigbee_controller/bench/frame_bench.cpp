// Costs of the frame's hot paths beside a baseline measured in the same run:
// - the 10 ms timer tick over a list of timers that are not due, against walking a plain list;
// - the inbound dispatch of a northbound command, against parsing the same JSON alone;
// - the masked copy of a payload for the log, against parse + print of the same JSON.
#include <benchmark/benchmark.h>
#include <syslog.h>

#include <string.h>

#include <vector>

#include "protocol/bacnet/zapi.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }
void never(uint16_t, uintptr_t) {}

void quiet()
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

void BM_TimerTick(benchmark::State &state)
{
    quiet();
    ZTIMER_vClearAll();
    ZTIMER_vSetClock(fake_clock);
    for (int i = 0; i < state.range(0); i++) ZTIMER_vCreat(1000000, 1, 1, never, 0);
    for (auto _ : state) ZTIMER_vTick();
    ZTIMER_vClearAll();
    ZTIMER_vSetClock(nullptr);
}
BENCHMARK(BM_TimerTick)->Arg(10)->Arg(50)->Arg(200);

struct Node {
    Node *next;
    uint64_t start;
    uint32_t interval;
};

void BM_BaselineListWalk(benchmark::State &state)
{
    std::vector<Node> nodes((size_t)state.range(0));
    for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i] = {&nodes[i + 1], 0, 1000000};
    nodes.back() = {nullptr, 0, 1000000};
    for (auto _ : state) {
        int due = 0;
        for (Node *n = &nodes[0]; n != nullptr; n = n->next) due += fake_clock() - n->start >= n->interval;
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(BM_BaselineListWalk)->Arg(10)->Arg(50)->Arg(200);

const char kRead[] =
    R"({"cmd":"read","id":2000000123,"did":"velk.158d0001a2b3c4","time":1765700000000,)"
    R"("params":[{"res_name":"0.3.85"},{"res_name":"8.0.2001"},{"res_name":"14.4.85"}]})";

void BM_Dispatch(benchmark::State &state)
{
    quiet();
    for (auto _ : state) benchmark::DoNotOptimize(ZAPI_iMqttMessageHandle("zigbee/recv", 11, kRead, sizeof kRead - 1));
}
BENCHMARK(BM_Dispatch);

void BM_BaselineParse(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *j = cJSON_ParseWithLength(kRead, sizeof kRead - 1);
        benchmark::DoNotOptimize(j);
        cJSON_Delete(j);
    }
}
BENCHMARK(BM_BaselineParse);

void BM_MaskForLog(benchmark::State &state)
{
    for (auto _ : state) {
        char *t = ZLOG_pcMaskSecrets(kRead, sizeof kRead - 1);
        benchmark::DoNotOptimize(t);
        free(t);
    }
}
BENCHMARK(BM_MaskForLog);

void BM_BaselineParsePrint(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *j = cJSON_ParseWithLength(kRead, sizeof kRead - 1);
        char *t = cJSON_PrintUnformatted(j);
        benchmark::DoNotOptimize(t);
        cJSON_free(t);
        cJSON_Delete(j);
    }
}
BENCHMARK(BM_BaselineParsePrint);

}  // namespace

BENCHMARK_MAIN();
