/*
 * Serves two switch classes that share the call "toggle_ctrl_neutral" but treat channel names
 * differently. The first maps names with MapLnChannel before writing or reading, and adds energy
 * reports to an accumulator. The second uses the names as given, reads grouped properties from the
 * stored values and announces channel reports as events. In both, a report goes on to the base
 * class after the class's own work, except when an energy value throws.
 */
#include "device/z12_devices/acc_ctrl_switch.h"

#include <exception>

#include "device/z12_devices/acc_ctrl_plug.h"

namespace velk {

using json = nlohmann::json;

namespace {

const accessory::RpcRow<Z12CtrlLnxDevice> kLnRows[] = {
    {"toggle_ctrl_neutral", Z12CtrlLnxDevice::HandleToggleDevice},
};

const accessory::RpcRow<Z12CtrlNeutralxDevice> kNeutralRows[] = {
    {"toggle_ctrl_neutral", Z12CtrlNeutralxDevice::HandleToggleDevice},
    {"get_prop_ctrl_neutral", Z12CtrlNeutralxDevice::HandleGetProp},
};

// Accepts exactly these three names, which also guarantees the prefix length that MapLnChannel
// relies on.
bool IsNeutralChannel(const std::string& name) {
  return name == "neutral_0" || name == "neutral_1" || name == "neutral_2";
}

}  // namespace

std::string MapLnChannel(const std::string& name) {
  // "neutral_" has 8 characters, so substr(8) leaves the digit: "neutral_1" becomes "channel_1",
  // while "neutral_3" stays as it is.
  return IsNeutralChannel(name) ? "channel_" + name.substr(8) : name;
}

// ---- ln ----

int Z12CtrlLnxDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kLnRows, *this, from, id, method, params, result);
}

int Z12CtrlLnxDevice::HandleToggleDevice(int from, int id, const json& params, json&, Z12CtrlLnxDevice& device) {
  try {
    const std::string name = MapLnChannel(params.at(0).get<std::string>());
    return device.sendSetPropRequestWithUpload(from, id, name, Value(params.at(1).get<std::string>()));
  } catch (const std::exception& e) {
    VLOGW("HandleToggleDevice Exception:%s!", e.what());
    return kFail;
  }
}

// Maps each name in place, keeping order and duplicates, so the base class works with the
// configuration's names.
int Z12CtrlLnxDevice::getProps(int reqId, const std::vector<std::string>& names, json& result, bool refresh) {
  std::vector<std::string> mapped;
  for (const std::string& n : names) mapped.push_back(MapLnChannel(n));
  return Z12Device::getProps(reqId, mapped, result, refresh);
}

void Z12CtrlLnxDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                             bool checkChange, const std::string&) {
  // The same id as kPlugEnergyRes in the plug code, which is local to that source; a change has to
  // be made in both. Heartbeats are counted too.
  if (resId == "0.13.85") {
    try {
      // Created on the first energy value and tried again on the next one if that gave null.
      if (!powerCost_) powerCost_ = MakePowerCost(deviceManager_.lock(), did_, model_);
      if (powerCost_) powerCost_->add(value.asInt());
    } catch (const std::exception& e) {
      // An energy value that is not a number ends this report's handling.
      VLOGW("handleOnResIdAndValue Exception: %s", e.what());
      return;
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

// ---- neutral ----

int Z12CtrlNeutralxDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kNeutralRows, *this, from, id, method, params, result);
}

int Z12CtrlNeutralxDevice::HandleToggleDevice(int from, int id, const json& params, json&,
                                              Z12CtrlNeutralxDevice& device) {
  try {
    const std::string name = params.at(0).get<std::string>();
    return device.sendSetPropRequestWithUpload(from, id, name, Value(params.at(1).get<std::string>()));
  } catch (const std::exception& e) {
    VLOGW("HandleToggleDevice Exception:%s!", e.what());
    return kFail;
  }
}

// Takes a list of name groups and answers with one list of texts per group: [[did, "neutral_0",
// "neutral_1"]] can give [["on", "off"]].
int Z12CtrlNeutralxDevice::HandleGetProp(int, int, const json& params, json& result, Z12CtrlNeutralxDevice& device) {
  try {
    for (const json& group : params) {
      json inner = json::array();
      for (const json& n : group) {
        const std::string name = n.get<std::string>();
        // A group may carry the device's own id among the names; it is no property and is passed
        // over.
        if (name == device.getDid()) continue;
        Value value;
        if (device.getProperty(name, value)) inner.push_back(value.asString());
      }
      // Added even when empty, so the answer's groups keep the positions of the requested ones.
      result.push_back(inner);
    }
  } catch (const std::exception& e) {
    VLOGW("HandleGetProp Exception:%s!", e.what());
    return kFail;
  }
  return 0;
}

void Z12CtrlNeutralxDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                  bool checkChange, const std::string&) {
  try {
    std::shared_ptr<iZ12DeviceConfigRead> config = getConfig();
    int kind = 0;
    std::string name;
    Value cloudValue;
    // The value is not compared with the stored one, so a repeated channel report raises the event
    // again; heartbeats do not.
    if (config && config->translateResIdAndValueToKorvex(resId, value, kind, name, cloudValue) &&
        IsNeutralChannel(name) && !isHeartbeat) {
      uploadEvent("neutral_changed", json::array({name, cloudValue.toJson()}), false, false);
    }
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
  }
  // Reached after an exception as well: a failed event does not stop the base class from handling
  // the report.
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

}  // namespace velk
