// Cost of one schedule tick of a multi-split controller with 64 units of 8 tasks each, beside one
// UTC renormalisation (timegm), the unit the cron search spends. An ordinary tick (a few tasks
// due) and a tick where every task is due (each writes its unit and looks for its next time) are
// measured; so is the cost of recomputing every task's next time on every tick, which the tick
// avoids by recomputing only tasks that fell due. Writes stop after translation: the bench has
// no Zigbee link.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "device/cron_parser.h"
#include "device/idevice_manager.h"
#include "device/z12_device_config_parse.h"
#include "device/z12_devices/acc_ctrl_vrf.h"
#include "timegm_baseline.h"

namespace {

using json = nlohmann::json;

// Monday 2026-12-14 08:15:42 UTC.
constexpr int64_t kNow = 1797236142;

class BenchManager : public velk::iDeviceManager {
 public:
  BenchManager() {
    json korvex2velk = json::object();
    for (int n = 0; n < 64; ++n) {
      korvex2velk["ac_state_" + std::to_string(n)] = {"14." + std::to_string(n) + ".85", {{"*", "*"}}};
    }
    config->fromJson({{"type", "ctrl_vrv"},
                      {"mode", "alway_sleep"},
                      {"props", json::object()},
                      {"prop_trans",
                       {{"velk2korvex_upload", json::object()},
                        {"velk2korvex_prop", json::object()},
                        {"korvex2velk", korvex2velk}}}});
  }
  std::weak_ptr<velk::ZbMsg> getZbMsg() override { return {}; }
  std::weak_ptr<velk::iConfigRead> getConfig() override { return {}; }
  std::shared_ptr<velk::DatabaseAccessInterface> getDatabase() override { return nullptr; }
  std::shared_ptr<velk::Z12DeviceConfig> getZ12DeviceConfig(const std::string&) override { return config; }

  std::shared_ptr<velk::Z12DeviceConfig> config = std::make_shared<velk::Z12DeviceConfig>();
};

// A controller whose 64 units each hold `tasks` (one enable flag first).
std::shared_ptr<velk::Z12CtrlVrvDevice> MakeController(const std::shared_ptr<BenchManager>& manager,
                                                       const json& tasks) {
  auto device = std::make_shared<velk::Z12CtrlVrvDevice>(manager, manager->config);
  device->init("velk.bench", "velk.ctrl_vrv.v1", "bench", "1.2", true);
  for (int n = 0; n < 64; ++n) device->handleCrontab("sleep_mode_" + std::to_string(n), tasks);
  return device;
}

// Eight typical tasks: weekday and daily switching, a quarter-hour check, two one-off times.
json TypicalTasks() {
  return json::array({1,
                      {"0 30 7 * * MON-FRI", "536870911"},
                      {"0 0 18 * * MON-FRI", "268435455"},
                      {"0 0 9 * * SAT,SUN", "536870911"},
                      {"0 0 23 * * *", "268435455"},
                      {"0 */15 * * * *", "805306367"},
                      {"0 0 12 1 JAN,JUL ?", "0"},
                      {std::to_string(kNow + 3600), "536870911"},
                      {std::to_string(kNow + 7200), "268435455"}});
}

void QuietLogs() {
  // Only errors: a debug line per stored property would dominate the set-up.
  logger_instance()->level = VLOG_ERROR;
}

void BM_VrvTickTypical(benchmark::State& state) {
  QuietLogs();
  auto manager = std::make_shared<BenchManager>();
  auto device = MakeController(manager, TypicalTasks());
  int64_t now = kNow;
  for (auto _ : state) device->onScheduleTick(++now);
  state.SetLabel("64 units x 8 tasks, one second per tick");
}
BENCHMARK(BM_VrvTickTypical);

void BM_VrvTickAllDue(benchmark::State& state) {
  QuietLogs();
  auto manager = std::make_shared<BenchManager>();
  json tasks = json::array({1});
  for (int i = 0; i < 8; ++i) tasks.push_back({"* * * * * *", "536870911"});
  auto device = MakeController(manager, tasks);
  int64_t now = kNow;
  for (auto _ : state) device->onScheduleTick(++now);
  state.SetLabel("512 writes and next times per tick");
}
BENCHMARK(BM_VrvTickAllDue);

// Every enabled task's next time looked for again on each tick, absolute tasks with their empty
// expression included: what the tick would cost without its recomputation rule.
void BM_RecomputeEveryTaskEveryTick(benchmark::State& state) {
  QuietLogs();
  auto manager = std::make_shared<BenchManager>();
  auto device = MakeController(manager, TypicalTasks());
  std::vector<velk::CronExpression> expressions;
  for (const auto& entry : device->schedules()) {
    for (const auto& task : entry.second) expressions.push_back(task->expression);
  }
  time_t now = kNow;
  for (auto _ : state) {
    ++now;
    for (const velk::CronExpression& e : expressions) benchmark::DoNotOptimize(velk::nextCronTime(&e, now));
  }
  state.SetLabel(std::to_string(expressions.size()) + " searches per tick");
}
BENCHMARK(BM_RecomputeEveryTaskEveryTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
