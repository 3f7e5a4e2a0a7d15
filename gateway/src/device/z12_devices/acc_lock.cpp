#include "device/z12_devices/acc_lock.h"

#include <exception>

namespace velk {

using json = nlohmann::json;

namespace {

const accessory::RpcRow<Z12LockDevice> kRows[] = {
    {"set_spk_vol", Z12LockDevice::HandleSetSpkVol},
    {"set_door_vol", Z12LockDevice::HandleSetDoorVol},
};

}  // namespace

Z12LockDevice::Z12LockDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  uidTimer_.initialize(deviceManager_.lock(), kUidDelaySeconds, true, [] {});
}

int Z12LockDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kRows, *this, from, id, method, params, result);
}

int Z12LockDevice::HandleSetSpkVol(int from, int id, const json& params, json&, Z12LockDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "spk_vol", Value(params.at(0).get<int64_t>()));
  } catch (const std::exception& e) {
    VLOGW("HandleSetSpkVol Exception: %s", e.what());
    return kFail;
  }
}

int Z12LockDevice::HandleSetDoorVol(int from, int id, const json& params, json&, Z12LockDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "door_vol", Value(params.at(0).get<int64_t>()));
  } catch (const std::exception& e) {
    VLOGW("HandleSetDoorVol Exception: %s", e.what());
    return kFail;
  }
}

int Z12LockDevice::getProps(int reqId, const std::vector<std::string>& names, json& result, bool refresh) {
  for (const std::string& name : names) {
    if (name == "all_uid") {
      sendSetPropRequest("all_uid", Value(int64_t(1)));
      result.push_back("");
      return 0;
    }
  }
  return Z12Device::getProps(reqId, names, result, refresh);
}

void Z12LockDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                          bool checkChange, const std::string&) {
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
  try {
    std::shared_ptr<iZ12DeviceConfigRead> config = getConfig();
    int kind = 0;
    std::string name;
    Value cloudValue;
    if (config && config->translateResIdAndValueToKorvex(resId, value, kind, name, cloudValue) && kind == 1) {
      mirrorLogProperty(name, cloudValue, isHeartbeat);
    }
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
  }
}

void Z12LockDevice::mirrorLogProperty(const std::string& name, const Value& value, bool isHeartbeat) {
  if (name == "lock_control") {
    if (value.asString() != "out_unlocked") uploadProp("lock_control_log", value, isHeartbeat);
  } else if (name == "door_state") {
    const std::string text = value.asString();
    if (text == "open" || text == "close") uploadProp("door_state_log", value, isHeartbeat);
  }
}

}  // namespace velk
