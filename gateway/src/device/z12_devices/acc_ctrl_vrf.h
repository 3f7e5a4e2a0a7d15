// Multi-split air-conditioning controllers ("ctrl_vrv"): up to 64 indoor units (0..63) switched and
// set through two cloud calls, unit 254 standing for all of them. Each unit n keeps a schedule in
// its property "sleep_mode_<n>": a JSON array of [time, value] pairs, each pair enabled by the
// last number before it; a time holding "*" is a six-field cron text (UTC), any other time is an
// epoch second. A one-second tick writes every task that fell due since the previous tick to the
// unit's state property. Schedules live in memory and in those properties, rebuilt at each start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/cron_parser.h"
#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12CtrlVrvDevice : public Z12Device {
 public:
  static constexpr int kUnits = 64;
  static constexpr int kAllUnits = 254;
  static constexpr uint64_t kPowerOn = 0x1fffffff;
  static constexpr uint64_t kPowerOff = 0x0fffffff;
  static constexpr uint64_t kPowerToggle = 0x2fffffff;

  struct Task {
    CronExpression expression{};  // all zero for an absolute time
    bool cron = false;
    int32_t enabled = 0;
    uint32_t at = 0;      // absolute fire time, 0 for cron tasks
    int64_t next = -1;    // next fire time of a cron task, -1 when none
    std::string value;    // the state as the schedule gave it
    int64_t state = 0;    // that text as a number, checked when the schedule is stored
  };
  using TaskList = std::vector<std::shared_ptr<Task>>;

  Z12CtrlVrvDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;
  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  // Schedules are stored and answered at once; every other property is written to the device.
  void setPropRequest(int reqId, const std::string& name, const Value& value) override;

  static int HandleSetPower(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                            Z12CtrlVrvDevice& device);
  static int HandleSetAc(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                         Z12CtrlVrvDevice& device);

  // Replaces the tasks of one schedule; a schedule that is not an array, or that cannot be read,
  // leaves the old tasks. Elements that do not make a valid task are skipped with a warning.
  void handleCrontab(const std::string& name, const nlohmann::json& schedule);
  // Writes every enabled task due after the previous tick and not after `now`.
  void onScheduleTick(int64_t now);

  const std::map<std::string, TaskList>& schedules() const { return schedules_; }

 protected:
  // A report (not a heartbeat) of all units' state is stored under every unit's state property.
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  static int writeUnitState(int from, int id, const nlohmann::json& unit, uint64_t state, Z12CtrlVrvDevice& device);

  accessory::OwnedTimer scheduleTimer_;
  std::map<std::string, TaskList> schedules_;
  int64_t lastTick_ = 0;
};

}  // namespace velk
