/*
 * Builds JSON messages about what happens to sub-devices and sends them to the cloud, to local
 * programs or to both. toCloud and toLocal are the usual ways out; they hold their targets weakly,
 * so a report to a target that is gone is dropped silently. Zigbee 1.2 properties and events can
 * also leave a device-log entry, which is a second cloud message and depends on the log filter.
 */
#include "cloud/zeb/device_cmd/device_reports.h"

#include <exception>
#include <set>

#include "cloud/zeb/local/ilocal_modules.h"
#include "components/base/clock.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/isender.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr int kZ12Did = 1;
constexpr int kCloudDid = 2;

// Motion-timer properties that only local programs need.
bool IsLocalOnlyProperty(const std::string& name) {
  static const std::set<std::string> names = {"no_motion_60",   "no_motion_120",  "no_motion_300", "no_motion_600",
                                              "no_motion_1200", "no_motion_1800", "fw_ver"};
  return names.count(name) != 0;
}

int64_t ReportNowSeconds() { return static_cast<int64_t>(Clock::get().wallTime().tv_sec); }

std::string ZigbeeVersionOf(const std::string& did) { return GetDidType(did) == kCloudDid ? "3.0" : "1.2"; }

}  // namespace

// The kind survives, so a boolean is written as true, not 1. Callers test for the null: the
// property log then writes an empty list, and onDeviceZ12OtcLog sends null params.
json DeviceReports::TypedValue(const Value& value) {
  switch (value.kind()) {
    case Value::kString: return value.asString();
    case Value::kInt: return value.asInt();
    case Value::kBool: return value.asBool();
    case Value::kDouble: return value.asDouble();
    default: return json();
  }
}

// Time 100, "prop.on" and [1] give the text [100,["prop.on",[1]]]. The replace handler puts a
// substitute character where text is not valid UTF-8; without it dump would throw and the entry
// would be lost.
std::string DeviceReports::DeviceLogEntry(int64_t time, const std::string& kindAndName, const json& elements) {
  return json::array({time, json::array({kindAndName, elements})}).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Local copies can still go out, with id 0, when the sender is gone.
int DeviceReports::nextId() {
  std::shared_ptr<ISender> sender = sender_.lock();
  return sender ? sender->nextId() : 0;
}

void DeviceReports::toCloud(const json& msg) {
  if (std::shared_ptr<ISender> sender = sender_.lock()) sender->send(msg, false);
}

// The flag is passed on as given: true for keep-alives, the caller's noLog for 1.2 properties and
// events, false for the other reports.
void DeviceReports::toLocal(const std::string& did, const std::string& model, const json& msg, bool flag) {
  if (std::shared_ptr<iLocalEvent> local = local_.lock()) local->onReport(did, model, msg, flag);
}

void DeviceReports::onDeviceLeave(const std::string& did, const std::string& model, bool flag) {
  try {
    json msg;
    // A 1.2 device is reported by sid and model, with the flag as text in a list, ["1"] or ["0"].
    // Any other did type gets the unbind message, which carries only the did; the flag is not used
    // there.
    if (GetDidType(did) == kZ12Did) {
      msg = {{"id", nextId()}, {"method", "event.remove"}, {"model", model},
             {"params", json::array({flag ? "1" : "0"})}, {"sid", did}};
    } else {
      msg = {{"id", nextId()}, {"method", "_sync.zigbee3_unbind"}, {"params", {{"subdevice_did", did}}}};
    }
    toCloud(msg);
    if (std::shared_ptr<iLocalEvent> local = local_.lock()) local->reportDeleteDevice(did, model);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void DeviceReports::onDeviceJoin(const std::string& did, const std::string& model, const std::string& mac,
                                 const std::string& fwVersion) {
  // Only a 1.2 device is announced to the cloud here, by a keep-alive with empty params; the steps
  // below do not depend on the did type.
  if (GetDidType(did) == kZ12Did) {
    toCloud({{"id", nextId()}, {"method", "event.keepalive"}, {"model", model}, {"params", json::array()},
             {"sid", did}});
  }
  if (std::shared_ptr<iLocalEvent> local = local_.lock()) {
    local->reportAddDevice(did, model, mac, ZigbeeVersionOf(did), fwVersion);
  }
  // Tells the indicator controller (bind address 1) that a device joined.
  if (std::shared_ptr<ISender> sender = sender_.lock()) {
    sender->send({{"_to", 1}, {"method", "local.status"}, {"params", "dev_join_success"}}, true);
  }
}

void DeviceReports::reportAddDeviceToLocal(const std::string& did, const std::string& model, const std::string& mac,
                                           bool alive) {
  if (std::shared_ptr<iLocalEvent> local = local_.lock()) {
    local->reportAddDevice(did, model, mac, ZigbeeVersionOf(did), alive);
  }
}

void DeviceReports::onDeviceZ30Event(const std::string& did, const std::string& model, int siid, int eiid,
                                     const json& arguments) {
  json msg = {{"id", nextId()}, {"method", "event_occured"}, {"params", {{"did", did}, {"eiid", eiid}, {"siid", siid}}}};
  if (!arguments.is_null()) msg["params"]["arguments"] = arguments;
  toCloud(msg);
  toLocal(did, model, msg, false);
}

void DeviceReports::onDeviceZ30Props(const std::string& did, const std::string& model, int siid, int piid,
                                     const json& value) {
  // The braces after json::array( open, in order, the list, the one change in it and that object's
  // first pair. With one level fewer, params would become a list of [key, value] pairs.
  json msg = {{"id", nextId()},
              {"method", "properties_changed"},
              {"params", json::array({{{"did", did}, {"piid", piid}, {"siid", siid}, {"value", value}}})}};
  toCloud(msg);
  // Service 1, property 4: the device's firmware revision.
  if (siid == 1 && piid == 4) {
    // The cloud thus gets the revision twice, as a property change and under this method with a
    // new id; local programs get only the property change.
    toCloud({{"id", nextId()}, {"method", "_sync.subdev_upinfo"}, {"params", {{"did", did}, {"fw_ver", value}}}});
  }
  toLocal(did, model, msg, false);
}

void DeviceReports::onDeviceZ30Keepalive(const std::string& did, int rssi, const std::string& model) {
  json msg = {{"id", nextId()},
              {"method", "_async.subdev_keep_alive"},
              {"params", json::array({{{"did", did}, {"rssi", rssi}}})}};
  toCloud(msg);
  toLocal(did, model, msg, true);
}

// Traced by name: "no_motion_60" goes to local programs only; "fw_ver" goes to the cloud as
// firmware information and to local programs as "props"; names outside the local-only set go both
// ways and, unless noLog is set, on to the log.
void DeviceReports::onDeviceZ12Props(const std::string& did, const std::string& model, const std::string& property,
                                     const Value& value, bool noLog) {
  try {
    if (property == "fw_ver") {
      toCloud({{"id", nextId()}, {"method", "_sync.subdev_upinfo"},
               {"params", {{"did", did}, {"fw_ver", value.asString()}}}});
    }
    json msg = {{"id", nextId()}, {"method", "props"}, {"model", model},
                {"params", {{property, value.toJson()}}}, {"sid", did}};
    toLocal(did, model, msg, noLog);
    // This has to stay after toLocal, or the local programs would lose the properties meant for
    // them. It also keeps these names out of the device log.
    if (IsLocalOnlyProperty(property)) return;
    toCloud(msg);
    if (!noLog) onDeviceZ12PropsLog(did, model, property, value);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void DeviceReports::onDeviceZ12PropsLog(const std::string& did, const std::string& model,
                                        const std::string& property, const Value& value) {
  if (!logFilter_ || !logFilter_("prop", model, property)) return;
  json elements = json::array();
  json typed = TypedValue(value);
  if (!typed.is_null()) elements.push_back(typed);
  // The entry travels as text in a property named "device_log". It is sent straight to the cloud
  // rather than through onDeviceZ12Props, so it does not produce a log entry about itself.
  const std::string entry = DeviceLogEntry(ReportNowSeconds(), "prop." + property, elements);
  toCloud({{"id", nextId()}, {"method", "props"}, {"model", model}, {"params", {{"device_log", entry}}}, {"sid", did}});
}

void DeviceReports::onDeviceZ12Event(const std::string& did, const std::string& model, const std::string& event,
                                     const json& arguments, bool noLog, bool noDeviceKeys) {
  try {
    json msg = {{"id", nextId()}, {"method", "event." + event}, {"params", arguments}};
    // Without these keys the message itself no longer names the device; toLocal still gets did and
    // model as separate arguments.
    if (!noDeviceKeys) {
      msg["model"] = model;
      msg["sid"] = did;
    }
    toCloud(msg);
    toLocal(did, model, msg, noLog);
    if (!noLog) onDeviceZ12EventLog(did, model, event, arguments);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void DeviceReports::onDeviceZ12EventLog(const std::string& did, const std::string& model, const std::string& event,
                                        const json& arguments) {
  try {
    if (!logFilter_ || !logFilter_("event", model, event)) return;
    // Only a non-empty list is logged with its contents: [1] stays [1], while null or an object
    // such as {"a":1} is logged as [].
    const json elements = arguments.is_array() && !arguments.empty() ? arguments : json::array();
    const std::string entry = DeviceLogEntry(ReportNowSeconds(), "event." + event, elements);
    toCloud(
        {{"id", nextId()}, {"method", "props"}, {"model", model}, {"params", {{"device_log", entry}}}, {"sid", did}});
  } catch (const std::exception& e) {
    VLOGW("Exception :%s", e.what());
  }
}

// Unlike the property log, this goes out without asking the log filter. A value of no known kind
// still produces a message, with null params.
void DeviceReports::onDeviceZ12OtcLog(const std::string& did, const std::string& model, const std::string& property,
                                      const Value& value) {
  const json typed = TypedValue(value);
  json msg = {{"id", nextId()}, {"method", "_otc.log"}, {"model", model}, {"sid", did}};
  msg["params"] = typed.is_null() ? json() : json{{property, typed}};
  toCloud(msg);
  toLocal(did, model, msg, false);
}

void DeviceReports::syncZ12PropsToAutomation(const std::string& did, const std::string& model,
                                             const std::string& property, const Value& value) {
  try {
    toLocal(did, model,
            {{"id", nextId()}, {"method", "prop_sync"}, {"model", model}, {"params", {{property, value.toJson()}}},
             {"sid", did}},
            false);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

}  // namespace velk
