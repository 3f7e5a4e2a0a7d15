#include "device/z12_devices/acc_ctrl_vrf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "device/z12_devices/control_params.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kAllUnitsStateRes = "14.255.85";
constexpr const char* kSchedulePrefix = "sleep_mode_";
constexpr const char* kStatePrefix = "ac_state_";
constexpr const char* kAllStateName = "ac_state_all";
// A gap between two ticks longer than this is taken as a step of the wall clock (a time sync at
// start-up, a manual setting), not as a late tick: nothing fires for the skipped span and the
// cron tasks look for their next time from the new clock.
constexpr int64_t kMaxCatchUpSeconds = 300;

const accessory::RpcRow<Z12CtrlVrvDevice> kVrfRows[] = {
    {"set_ac", Z12CtrlVrvDevice::HandleSetAc},
    {"set_power", Z12CtrlVrvDevice::HandleSetPower},
};

std::string ScheduleName(int unit) { return kSchedulePrefix + std::to_string(unit); }

// The value text of a schedule pair: a text as it stands, a number as an unsigned decimal;
// empty for any other kind (and refused by the caller).
std::string TaskValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    try {
      char text[32];
      std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(control::NumberAsUint64(v)));
      return text;
    } catch (const std::exception&) {
      return "";
    }
  }
  return "";
}

// The leading decimal number of an absolute time; false when there is none or it does not fit in
// 32 bits.
bool ParseAbsoluteTime(const std::string& text, uint32_t& at) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (errno == ERANGE || v > UINT32_MAX) return false;
  at = static_cast<uint32_t>(v);
  return true;
}

// Builds one task from a [time, value] pair; false when the pair does not make a valid task.
bool MakeTask(const json& pair, int32_t enabled, int64_t now, Z12CtrlVrvDevice::Task& task) {
  if (pair.size() < 2 || !pair[0].is_string()) return false;
  const std::string time = pair[0].get<std::string>();
  task.value = TaskValueText(pair[1]);
  try {
    task.state = control::DecimalTextAsInt64(task.value);
  } catch (const std::exception&) {
    return false;
  }
  task.enabled = enabled;
  if (time.find('*') == std::string::npos) {
    task.cron = false;
    task.next = 0;
    return ParseAbsoluteTime(time, task.at);
  }
  task.cron = true;
  task.at = 0;
  if (parseCronExpression(time.c_str(), &task.expression) != CronParseResult::kOk) return false;
  task.next = static_cast<int64_t>(nextCronTime(&task.expression, static_cast<time_t>(now)));
  return true;
}

}  // namespace

Z12CtrlVrvDevice::Z12CtrlVrvDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {}

bool Z12CtrlVrvDevice::init(const std::string& did, const std::string& model, const std::string& mac,
                            const std::string& version, bool isNewJoin) {
  const bool ok = Z12Device::init(did, model, mac, version, isNewJoin);
  // The timer belongs to the device, so its callback never outlives it.
  scheduleTimer_.initialize(deviceManager_.lock(), 1, false, [this] { onScheduleTick(accessory::NowSeconds()); });
  lastTick_ = accessory::NowSeconds();
  for (int unit = 0; unit < kUnits; ++unit) {
    const std::string name = ScheduleName(unit);
    Value stored;
    if (!getProperty(name, stored)) {
      updateProperty(name, Value("[]"), false);
      continue;
    }
    try {
      handleCrontab(name, json::parse(stored.asString()));
    } catch (const std::exception& e) {
      // A stored text that is not JSON loses its unit's schedule, never the device.
      VLOGW("%s of %s: Exception:%s", name.c_str(), did_.c_str(), e.what());
    }
  }
  scheduleTimer_.restart();
  return ok;
}

int Z12CtrlVrvDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kVrfRows, *this, from, id, method, params, result);
}

int Z12CtrlVrvDevice::writeUnitState(int from, int id, const json& unit, uint64_t state, Z12CtrlVrvDevice& device) {
  const int64_t n = control::NumberAsInt64(unit);
  std::string name;
  if (n == kAllUnits) {
    name = kAllStateName;
  } else if (n >= 0 && n < kUnits) {
    name = kStatePrefix + std::to_string(n);
  } else {
    VLOGW("no unit %lld on %s", static_cast<long long>(n), device.did_.c_str());
    return kPropOrActionNotExist;
  }
  return device.sendSetPropRequestWithUpload(from, id, name, Value(state));
}

int Z12CtrlVrvDevice::HandleSetPower(int from, int id, const json& params, json&, Z12CtrlVrvDevice& device) {
  try {
    const std::string what = params.at(0).get<std::string>();
    uint64_t state = 0;
    if (what == "on") {
      state = kPowerOn;
    } else if (what == "off") {
      state = kPowerOff;
    } else if (what == "toggle") {
      state = kPowerToggle;
    }
    return writeUnitState(from, id, params.at(1), state, device);
  } catch (const std::exception& e) {
    VLOGW("HandleSetPower Exception: %s", e.what());
    return kFail;
  }
}

int Z12CtrlVrvDevice::HandleSetAc(int from, int id, const json& params, json&, Z12CtrlVrvDevice& device) {
  try {
    const json& p = params.at(0);
    const uint64_t state =
        p.is_string() ? control::DecimalTextAsUint64(p.get<std::string>()) : control::NumberAsUint64(p);
    return writeUnitState(from, id, params.at(1), state, device);
  } catch (const std::exception& e) {
    VLOGW("HandleSetAc Exception: %s", e.what());
    return kFail;
  }
}

void Z12CtrlVrvDevice::setPropRequest(int reqId, const std::string& name, const Value& value) {
  if (name.find(kSchedulePrefix) == std::string::npos) {
    Z12Device::setPropRequest(reqId, name, value);
    return;
  }
  try {
    // Checked before it is stored, so the stored text always rebuilds the tasks in memory.
    const json schedule = json::parse(value.asString());
    if (!schedule.is_array()) {
      VLOGW("Corntab format error, must be json array, but it is not array.");
      respondSetProp(reqId, did_, name, kPropValueError);
      return;
    }
    if (updateProperty(name, value, false)) handleCrontab(name, schedule);
    respondSetProp(reqId, did_, name, 0);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    respondSetProp(reqId, did_, name, kInnerError);
  }
}

void Z12CtrlVrvDevice::handleCrontab(const std::string& name, const json& schedule) {
  if (!schedule.is_array()) {
    VLOGW("Corntab format error, must be json array, but it is not array.");
    return;
  }
  try {
    const int64_t now = accessory::NowSeconds();
    TaskList tasks;
    int32_t enabled = 0;
    for (const json& element : schedule) {
      if (element.is_number()) {
        enabled = static_cast<int32_t>(control::NumberAsInt64(element) != 0);
        continue;
      }
      if (!element.is_array()) {
        VLOGW("Unsupported json type.");
        continue;
      }
      auto task = std::make_shared<Task>();
      if (!MakeTask(element, enabled, now, *task)) {
        VLOGW("invalid expression:%s", element.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        continue;
      }
      tasks.push_back(std::move(task));
    }
    schedules_[name] = std::move(tasks);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void Z12CtrlVrvDevice::onScheduleTick(int64_t now) {
  const int64_t prev = lastTick_;
  lastTick_ = now;
  const bool clockStep = now < prev || now - prev > kMaxCatchUpSeconds;
  for (const auto& entry : schedules_) {
    const size_t cut = entry.first.rfind('_');
    const std::string property = "ac_state" + entry.first.substr(cut == std::string::npos ? entry.first.size() : cut);
    const TaskList tasks = entry.second;  // a copy: a write may not disturb the walk
    for (const std::shared_ptr<Task>& task : tasks) {
      if (task->enabled == 0) continue;
      const int64_t due = task->cron ? task->next : static_cast<int64_t>(task->at);
      if (!clockStep && due > prev && due <= now) sendSetPropRequest(property, Value(task->state));
      // Only a cron task that fell due (or any after a clock step) needs its next time again.
      if (task->cron && (clockStep || (task->next >= 0 && task->next <= now))) {
        task->next = static_cast<int64_t>(nextCronTime(&task->expression, static_cast<time_t>(now)));
      }
    }
  }
}

void Z12CtrlVrvDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                             bool checkChange, const std::string& devSrc) {
  if (!isHeartbeat && resId == kAllUnitsStateRes) {
    for (int unit = 0; unit < kUnits; ++unit) updateProperty(kStatePrefix + std::to_string(unit), value, false);
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
}

}  // namespace velk
