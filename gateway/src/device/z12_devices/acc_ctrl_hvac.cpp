/*
 * Serves three cloud calls: two become device writes, answered when the write completes, and one
 * is answered at once from the stored value. In the write handlers, parameters that cannot be read
 * throw before anything is sent and give kFail.
 */
#include "device/z12_devices/acc_ctrl_hvac.h"

#include <exception>
#include <stdexcept>

#include "device/z12_devices/control_params.h"

namespace velk {

using json = nlohmann::json;

namespace {

const accessory::RpcRow<Z12CtrlHvacDevice> kHvacRows[] = {
    {"set_ac", Z12CtrlHvacDevice::HandleSetAc},
    {"set_power", Z12CtrlHvacDevice::HandleSetPower},
    {"get_com_cfg", Z12CtrlHvacDevice::HandleGetComCfg},
};

}  // namespace

int Z12CtrlHvacDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kHvacRows, *this, from, id, method, params, result);
}

int Z12CtrlHvacDevice::HandleSetPower(int from, int id, const json& params, json&, Z12CtrlHvacDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "power_status", Value(params.at(0).get<std::string>()));
  } catch (const std::exception& e) {
    VLOGW("HandleSetPower Exception:%s!", e.what());
    return kFail;
  }
}

int Z12CtrlHvacDevice::HandleSetAc(int from, int id, const json& params, json&, Z12CtrlHvacDevice& device) {
  try {
    const json& p = params.at(0);
    uint64_t state = 0;
    if (p.is_string()) {
      state = control::DecimalTextAsUint64(p.get<std::string>());
    } else {
      state = control::NumberAsUint64(p);
      // The 32-bit limit here applies to parameters sent as numbers, not as text: 4294967295
      // passes, 4294967296 throws and gives kFail.
      if (state > UINT32_MAX) throw std::out_of_range("state out of 32 bits");
    }
    const int code = device.sendSetPropRequestWithUpload(from, id, "ac_state", Value(state));
    // The requested state is uploaded as decimal text without waiting for the device's answer,
    // under a different property name from the one written. The write's code is kept so it can
    // still be returned.
    device.uploadProp("ac_status", Value(std::to_string(state)), false);
    return code;
  } catch (const std::exception& e) {
    VLOGW("HandleSetAc Exception:%s", e.what());
    return kFail;
  }
}

int Z12CtrlHvacDevice::HandleGetComCfg(int, int, const json&, json& result, Z12CtrlHvacDevice& device) {
  Value cached;
  // With nothing stored the request fails, and no read is sent from here.
  if (!device.getProperty("com_cfg", cached)) return kInnerError;
  result.push_back(cached.asString());
  // The answer is the cached text; the read refreshes it for the next request.
  device.sendReadPropRequest("com_cfg");
  return 0;
}

}  // namespace velk
