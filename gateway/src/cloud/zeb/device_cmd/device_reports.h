// Hub messages about what happens to sub-devices: joins and removals, property changes, events and
// keep-alives of Zigbee 1.2 devices ("props", "event.<name>", addressed by "sid" and "model") and
// of Zigbee 3.0 devices ("properties_changed", "event_occured", addressed by their cloud did), the
// device log, and the copies for the local programs that registered interest in a device. Cloud
// messages leave through the sender's queue; local copies go through the local peers' registry.
// Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "contracts/device_reports.h"

namespace velk {

class ISender;
class iLocalEvent;

class DeviceReports : public iDeviceReports {
 public:
  // Whether the device log takes a property ("prop") or an event ("event") of a model.
  using LogFilter = std::function<bool(const std::string& kind, const std::string& model, const std::string& name)>;

  explicit DeviceReports(std::weak_ptr<ISender> sender) : sender_(std::move(sender)) {}

  void setLocalEvents(std::weak_ptr<iLocalEvent> local) { local_ = std::move(local); }
  // Without a filter nothing goes into the device log.
  void setLogFilter(LogFilter filter) { logFilter_ = std::move(filter); }

  void onDeviceLeave(const std::string& did, const std::string& model, bool removedByRequest) override;
  void onDeviceJoin(const std::string& did, const std::string& model, const std::string& mac,
                    const std::string& fwVersion) override;
  void reportAddDeviceToLocal(const std::string& did, const std::string& model, const std::string& mac,
                              bool alive) override;
  void onDeviceZ30Event(const std::string& did, const std::string& model, int siid, int eiid,
                        const nlohmann::json& arguments) override;
  void onDeviceZ30Props(const std::string& did, const std::string& model, int siid, int piid,
                        const nlohmann::json& value) override;
  void onDeviceZ30Keepalive(const std::string& did, int rssi, const std::string& model) override;
  void onDeviceZ12Props(const std::string& did, const std::string& model, const std::string& property,
                        const Value& value, bool noLog) override;
  void onDeviceZ12Event(const std::string& did, const std::string& model, const std::string& event,
                        const nlohmann::json& arguments, bool noLog, bool noDeviceKeys) override;
  void onDeviceZ12OtcLog(const std::string& did, const std::string& model, const std::string& property,
                         const Value& value) override;
  void syncZ12PropsToAutomation(const std::string& did, const std::string& model, const std::string& property,
                                const Value& value) override;

  // The device-log entry [time, [kind.name, elements]] as compact text.
  static std::string DeviceLogEntry(int64_t time, const std::string& kindAndName, const nlohmann::json& elements);
  // A value written by kind: text, integer, boolean, float; null for any other kind.
  static nlohmann::json TypedValue(const Value& value);

 private:
  void toCloud(const nlohmann::json& msg);
  void toLocal(const std::string& did, const std::string& model, const nlohmann::json& msg, bool flag);
  void onDeviceZ12PropsLog(const std::string& did, const std::string& model, const std::string& property,
                           const Value& value);
  void onDeviceZ12EventLog(const std::string& did, const std::string& model, const std::string& event,
                           const nlohmann::json& arguments);
  int nextId();

  std::weak_ptr<ISender> sender_;
  std::weak_ptr<iLocalEvent> local_;
  LogFilter logFilter_;
};

}  // namespace velk
