/*
 * Turns cloud calls into property writes through a table that maps method names to static
 * handlers. The set handlers pass their parameter on as it is, while the step handlers start from
 * the stored property and keep the result in range with two pure functions. A call answers kFail
 * when a parameter cannot be read or a step has no stored value to start from.
 */
#include "device/z12_devices/acc_light.h"

#include <algorithm>
#include <exception>

namespace velk {

using json = nlohmann::json;

namespace {

// The increase, decrease and adjust forms are one operation: the sign of the step decides.
const accessory::RpcRow<Z12LightDevice> kLightRows[] = {
    {"set_ct", Z12LightDevice::HandleSetCt},
    {"set_rgb", Z12LightDevice::HandleSetRgb},
    {"set_bright_ct", Z12LightDevice::HandleSetRgb},
    {"set_power", Z12LightDevice::HandleSetPower},
    {"set_bright", Z12LightDevice::HandleSetBright},
    {"adjust_ct", Z12LightDevice::HandleStepCt},
    {"adjust_bright", Z12LightDevice::HandleStepBright},
    {"increase_ct", Z12LightDevice::HandleStepCt},
    {"increase_bright", Z12LightDevice::HandleStepBright},
    {"decrease_ct", Z12LightDevice::HandleStepCt},
    {"decrease_bright", Z12LightDevice::HandleStepBright},
};

// The numeric parameter: the first element as a number, boolean or numeric text.
int64_t Param(const json& params) {
  // An empty array makes at(0) throw; the handlers catch that and answer kFail.
  Value v;
  v.set(params.at(0));
  return v.asInt();
}

}  // namespace

PackedLight UnpackLight(int64_t v) {
  // For 167836210, which is 10 * 2^24 + 250 * 256 + 50, this gives brightness 50, colour
  // temperature 250 and time 10. Bits above 39 are ignored.
  const uint64_t u = static_cast<uint64_t>(v);
  return {u & 0xff, (u >> 8) & 0xffff, (u >> 24) & 0xffff};
}

int64_t StepBrightness(int64_t stored, int64_t step) {
  // A stored 0 counts as 1, so a step of 10 gives 11. From 95 the same step stops at 100, and a
  // step down ends at 1, so stepping never reaches 0.
  const int64_t c = std::clamp<int64_t>(stored, 1, 100);
  return std::clamp<int64_t>(step + c, 1, 100);
}

int64_t StepColourTemperature(int64_t stored, int64_t stepPercent, CtRange range) {
  const int64_t c = stored <= 0 ? 1 : stored;
  // In the range 150 to 500 a step of 10 is 350 * 10 / 100 = 35 mireds, so 200 becomes 235. The
  // division drops the fraction: a step of 1 moves 3, not 3.5.
  return std::clamp<int64_t>(c + stepPercent * (range.max - range.min) / 100, range.min, range.max);
}

CtRange Z12LightDevice::ctRange() {
  auto manager = deviceManager_.lock();
  // The first list that names the model decides, so the order of these tests matters for a model
  // found in more than one.
  if (accessory::ModelInList(manager, accessory::kLightCtOutsideModels, model_)) return {250, 454};
  if (accessory::ModelInList(manager, accessory::kLightCtOwnModels, model_)) return {153, 370};
  if (accessory::ModelInList(manager, accessory::kLightCtCeilingModels, model_)) return {175, 370};
  return {150, 500};
}

int Z12LightDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kLightRows, *this, from, id, method, params, result);
}

int Z12LightDevice::HandleSetPower(int from, int id, const json& params, json&, Z12LightDevice& device) {
  // The status is that of the last write attempted. It stays kFail when no element leads to a
  // write, and an element that is not text ends the loop but keeps the status reached so far.
  int status = kFail;
  try {
    for (const json& p : params) {
      const std::string text = p.get<std::string>();
      if (text == "on" || text == "off") {
        status = device.sendSetPropRequestWithUpload(from, id, "power_status", Value(text));
      } else if (text == "toggle") {
        Value stored;
        if (!device.getProperty("power_status", stored)) continue;
        // Anything stored other than "on" toggles to "on". With no stored state there is nothing
        // to invert, so the element is skipped.
        status = device.sendSetPropRequestWithUpload(from, id, "power_status",
                                                     Value(stored.asString() == "on" ? "off" : "on"));
      }
    }
  } catch (const std::exception& e) {
    VLOGW("HandleSetPower Exception:%s", e.what());
  }
  return status;
}

int Z12LightDevice::HandleSetBright(int from, int id, const json& params, json&, Z12LightDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "light_level", Value(Param(params)));
  } catch (const std::exception& e) {
    VLOGW("HandleSetBright Exception:%s", e.what());
    return kFail;
  }
}

int Z12LightDevice::HandleSetCt(int from, int id, const json& params, json&, Z12LightDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "colour_temperature", Value(Param(params)));
  } catch (const std::exception& e) {
    VLOGW("HandleSetCt Exception:%s", e.what());
    return kFail;
  }
}

int Z12LightDevice::HandleStepBright(int from, int id, const json& params, json&, Z12LightDevice& device) {
  try {
    const int64_t p = Param(params);
    Value stored;
    // A step needs a starting point, so without a stored level the call fails before anything is
    // written.
    if (!device.getProperty("light_level", stored)) return kFail;
    return device.sendSetPropRequestWithUpload(from, id, "light_level", Value(StepBrightness(stored.asInt(), p)));
  } catch (const std::exception& e) {
    VLOGW("HandleAdjustBright Exception:%s", e.what());
    return kFail;
  }
}

int Z12LightDevice::HandleStepCt(int from, int id, const json& params, json&, Z12LightDevice& device) {
  try {
    const int64_t p = Param(params);
    Value stored;
    if (!device.getProperty("colour_temperature", stored)) return kFail;
    // The parameter is a percentage of this model's range, so the same step moves models with
    // different ranges by different amounts.
    const int64_t next = StepColourTemperature(stored.asInt(), p, device.ctRange());
    return device.sendSetPropRequestWithUpload(from, id, "colour_temperature", Value(next));
  } catch (const std::exception& e) {
    VLOGW("HandleAdjustCt Exception:%s", e.what());
    return kFail;
  }
}

int Z12LightDevice::HandleSetRgb(int from, int id, const json& params, json&, Z12LightDevice& device) {
  try {
    const int64_t v = Param(params);
    const PackedLight l = UnpackLight(v);
    VLOGD("HandleSetRgb value:%lld,light:%d,ct:%d,time:%d,", static_cast<long long>(v), static_cast<int>(l.brightness),
          static_cast<int>(l.ct), static_cast<int>(l.time));
    // Two writes, but only the brightness write carries the caller's id, so the call's result
    // comes from that one.
    device.sendSetPropRequest("colour_temperature", Value(l.ct));
    return device.sendSetPropRequestWithUpload(from, id, "light_level", Value(l.brightness));
  } catch (const std::exception& e) {
    VLOGW("HandleSetRgb Exception:%s", e.what());
    return kFail;
  }
}

}  // namespace velk
