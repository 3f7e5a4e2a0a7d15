/*
 * Turns cloud calls into property writes and reads for two device classes, and turns their
 * resource reports into energy totals, plug-in events and protection alarms. Calls enter through
 * onCloudRpc, where a row table leads to a static handler. Reports enter through
 * handleOnResIdAndValue, which does its own work first and then hands the report to the base class
 * unless a branch returns earlier. Both classes keep the last plug-in state in the property
 * "plug_detection", so a repeated state raises no second event. The first class works on names
 * translated by the configuration, the second on raw resource ids.
 */
#include "device/z12_devices/acc_ctrl_plug.h"

#include <exception>
#include <vector>

#include "contracts/isender.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Both classes match energy by this id. Only the second one matches load and protection by id; the
// first recognises them by the translated names "load_power" and "protect".
constexpr const char* kPlugEnergyRes = "0.13.85";
constexpr const char* kSocketLoadRes = "0.12.85";
constexpr const char* kSocketProtectRes = "8.0.2014";

const accessory::RpcRow<Z12PlugDevice> kPlugRows[] = {
    {"toggle_plug", Z12PlugDevice::HandleToggleDevice},
    {"get_prop_plug", Z12PlugDevice::HandleGetProp},
};

const accessory::RpcRow<Z12Ctrl86PlugDevice> kSocketRows[] = {
    {"toggle_plug", Z12Ctrl86PlugDevice::HandleTogglePlug},
    {"get_prop_plug", Z12Ctrl86PlugDevice::HandleGetProp},
};

}  // namespace

// The callers test their pointer before each value, so a null result is not final: the next energy
// value tries again.
std::unique_ptr<PowerCostAccumulator> MakePowerCost(const std::shared_ptr<iDeviceManager>& manager,
                                                    const std::string& did, const std::string& model) {
  if (!manager) return nullptr;
  return std::make_unique<PowerCostAccumulator>(manager->getSender(), did, model);
}

const char* PlugStateOfLoad(double load) { return load > 1e-7 ? "plug_in" : "plug_out"; }

// ---- plug ----

int Z12PlugDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kPlugRows, *this, from, id, method, params, result);
}

// Expects params as [name, value], both texts, such as ["neutral_0", "on"]. A missing entry or
// another type throws and is answered with kFail before anything is sent.
int Z12PlugDevice::HandleToggleDevice(int from, int id, const json& params, json&, Z12PlugDevice& device) {
  try {
    std::string name = params.at(0).get<std::string>();
    const Value value(params.at(1).get<std::string>());
    // Models in either list are addressed as "neutral_0" by the cloud but written under
    // "channel_0"; other names and models go through as given.
    if (name == "neutral_0" &&
        (device.isLegacyModel() || accessory::ModelInList(device.deviceManager_.lock(),
                                                          accessory::kNeutralTogglePlugModels, device.getModel()))) {
      name = "channel_0";
    }
    return device.sendSetPropRequestWithUpload(from, id, name, value);
  } catch (const std::exception& e) {
    VLOGW("HandleToggleDevice Exception: %s", e.what());
    return kFail;
  }
}

// Answers from the stored properties and sends no read request. Values are appended in the order
// of the names, a name without a stored value adds no placeholder, and an empty list gives kFail.
int Z12PlugDevice::HandleGetProp(int, int, const json& params, json& result, Z12PlugDevice& device) {
  int status = kFail;
  try {
    for (const json& n : params) {
      Value value;
      if (device.getProperty(n.get<std::string>(), value)) {
        result.push_back(value.toJson());
        status = 0;
      } else {
        status = kPropOrActionNotExist;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("HandleGetProp Exception: %s", e.what());
  }
  return status;
}

bool Z12PlugDevice::isLegacyModel() {
  return accessory::ModelInList(deviceManager_.lock(), accessory::kLegacyPlugModels, model_);
}

// The counterpart of the rename in handleOnResIdAndValue: a legacy read goes out as "channel_0",
// and a report under that name is stored as "neutral_0" again.
void Z12PlugDevice::sendReadPropRequest(const std::string& name, int retries) {
  if (name == "neutral_0" && isLegacyModel()) {
    Z12Device::sendReadPropRequest("channel_0", retries);
    return;
  }
  Z12Device::sendReadPropRequest(name, retries);
}

void Z12PlugDevice::addPowerCost(const Value& value) {
  if (!powerCost_) powerCost_ = MakePowerCost(deviceManager_.lock(), did_, model_);
  if (powerCost_) powerCost_->add(value.asInt());
}

// Energy is counted first, then the translated name selects the extra work, and the base class
// comes last. An exception on the way ends the report before the base class sees it.
void Z12PlugDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                          bool checkChange, const std::string&) {
  try {
    // Counted for heartbeats too, and also when the configuration is gone or cannot translate the
    // id.
    if (resId == kPlugEnergyRes) addPowerCost(value);
    std::shared_ptr<iZ12DeviceConfigRead> config = getConfig();
    int kind = 0;
    std::string name;
    Value cloudValue;
    if (config && config->translateResIdAndValueToKorvex(resId, value, kind, name, cloudValue)) {
      // Heartbeats raise no plug-in or protection event, but the legacy rename below still applies
      // to them.
      if (!isHeartbeat) {
        if (name == "load_power") {
          handlePlugDetection(cloudValue);
        } else if (name == "protect") {
          handleProtect(cloudValue);
          checkChange = false;
        }
      }
      // The return keeps the base class from handling the same report under the configuration's
      // name. The upload goes out only when updateProperty returns true.
      if (name == "channel_0" && isLegacyModel()) {
        if (updateProperty("neutral_0", cloudValue, isHeartbeat)) uploadProp("neutral_0", cloudValue, isHeartbeat);
        return;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
    return;
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

void Z12PlugDevice::handlePlugDetection(const Value& load) {
  if (!isLegacyModel()) return;
  try {
    const char* state = PlugStateOfLoad(load.asDouble());
    Value stored;
    // With "plug_out" stored, loads of 0, 5 and 7 raise one event, at 5. With nothing stored yet,
    // the first load raises an event whatever its state.
    if (getProperty("plug_detection", stored) && stored.asString() == state) return;
    updateProperty("plug_detection", Value(state), false);
    uploadEvent("plug_detection", json::array({state}), false, false);
  } catch (const std::exception& e) {
    VLOGW("handlePlugDetection Exception:%s", e.what());
  }
}

// Texts other than "temp" and "voload" raise no event. The pair is nested once more here, as
// [[did, model]], while the other class sends a flat [did, model].
void Z12PlugDevice::handleProtect(const Value& value) {
  const std::string text = value.asString();
  const char* event = text == "temp" ? "arming_plug_otprotect" : text == "voload" ? "arming_plug_olprotect" : nullptr;
  if (event == nullptr) return;
  uploadEvent(event, json::array({json::array({did_, model_})}), false, false);
}

// ---- socket ----

int Z12Ctrl86PlugDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kSocketRows, *this, from, id, method, params, result);
}

int Z12Ctrl86PlugDevice::HandleTogglePlug(int from, int id, const json& params, json&, Z12Ctrl86PlugDevice& device) {
  try {
    const std::string name = params.at(0).get<std::string>();
    return device.sendSetPropRequestWithUpload(from, id, name, Value(params.at(1).get<std::string>()));
  } catch (const std::exception& e) {
    // Answered at once: a call that is never written is never answered otherwise.
    VLOGW("HandleTogglePlug Exception: %s", e.what());
    return kFail;
  }
}

// Leaves the lookup to getProps, with the call's id and refresh set, where the first class reads
// the stored values itself.
int Z12Ctrl86PlugDevice::HandleGetProp(int, int id, const json& params, json& result, Z12Ctrl86PlugDevice& device) {
  std::vector<std::string> names;
  for (const json& n : params) names.push_back(n.get<std::string>());
  // An empty list would leave the call unanswered.
  if (names.empty()) return kFail;
  return device.getProps(id, names, result, true);
}

void Z12Ctrl86PlugDevice::addPowerCost(const Value& value) {
  if (!powerCost_) powerCost_ = MakePowerCost(deviceManager_.lock(), did_, model_);
  if (powerCost_) powerCost_->add(value.asInt());
}

// Energy is counted in heartbeats too, while load and protection are acted on only outside them.
// Energy and load reports still go on to the base class afterwards.
void Z12Ctrl86PlugDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                bool checkChange, const std::string& devSrc) {
  try {
    if (resId == kPlugEnergyRes) {
      addPowerCost(value);
    } else if (!isHeartbeat) {
      if (resId == kSocketLoadRes) {
        handlePlugDetection(value);
      } else if (resId == kSocketProtectRes) {
        // In a report that names the source of a change (the gateway's command, a scene...) the
        // controller's item under this resource says who made the change, with the same numbers
        // as the protection types: it is no protection alarm.
        if (devSrc.empty() || devSrc == "0") handleProtect(value.asInt(), false);
        // Leaves in both cases, so neither an alarm nor a change mark reaches the base class from
        // here.
        return;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
    return;
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

// Has no legacy check, so it applies to every model of this class, and it takes the load as
// reported, untranslated.
void Z12Ctrl86PlugDevice::handlePlugDetection(const Value& load) {
  const char* state = PlugStateOfLoad(load.asDouble());
  Value stored;
  if (getProperty("plug_detection", stored) && stored.asString() == state) return;
  updateProperty("plug_detection", Value(state), false);
  uploadEvent("plug_detection", json::array({state}), false, false);
}

// Types 2 and 4 count as overload and any other number as over-temperature: 4 gives
// "arming_86plug_olprotect", 1 gives "arming_86plug_otprotect".
void Z12Ctrl86PlugDevice::handleProtect(int64_t type, bool isHeartbeat) {
  const char* event = (type == 2 || type == 4) ? "arming_86plug_olprotect" : "arming_86plug_otprotect";
  uploadEvent(event, json::array({did_, model_}), isHeartbeat, false);
}

}  // namespace velk
