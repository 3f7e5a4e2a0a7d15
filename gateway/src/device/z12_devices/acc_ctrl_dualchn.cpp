/*
 * Maps the cloud's toggle call to a channel write and taps energy readings on their way to the
 * base class. The toggle returns without waiting for the device; the base class answers the
 * request when the write completes. Energy readings are counted first and then handled like other
 * resources.
 */
#include "device/z12_devices/acc_ctrl_dualchn.h"

#include <exception>

#include "contracts/isender.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kDualchnEnergyRes = "0.13.85";

const accessory::RpcRow<Z12CtrlDualchnDevice> kDualchnRows[] = {
    {"toggle_ctrl_neutral", Z12CtrlDualchnDevice::HandleToggleDevice},
};

}  // namespace

int Z12CtrlDualchnDevice::onCloudRpc(int from, int id, const std::string& method, const json& params,
                                     json& result) {
  return accessory::DispatchRpc(kDualchnRows, *this, from, id, method, params, result);
}

int Z12CtrlDualchnDevice::HandleToggleDevice(int from, int id, const json& params, json&,
                                             Z12CtrlDualchnDevice& device) {
  try {
    // With ["neutral_1", "on"] the text "on" is written to "channel_1"; other channel names pass
    // unchanged. A missing or non-text entry throws before anything is sent and gives kFail.
    std::string channel = params.at(0).get<std::string>();
    if (channel == "neutral_0") {
      channel = "channel_0";
    } else if (channel == "neutral_1") {
      channel = "channel_1";
    }
    return device.sendSetPropRequestWithUpload(from, id, channel, Value(params.at(1).get<std::string>()));
  } catch (const std::exception& e) {
    VLOGW("HandleToggleDevice Exception:%s", e.what());
    return kFail;
  }
}

void Z12CtrlDualchnDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                 bool checkChange, const std::string& devSrc) {
  if (resId == kDualchnEnergyRes) {
    try {
      if (!powerCost_) {
        std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
        powerCost_ = std::make_unique<PowerCostAccumulator>(manager ? manager->getSender() : nullptr, did_, model_);
      }
      // An exception while counting is caught here, so the base handling below still gets the
      // reading.
      powerCost_->add(value.asInt());
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, devSrc);
}

}  // namespace velk
