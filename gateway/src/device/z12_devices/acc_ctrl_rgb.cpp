/*
 * Checks the parameters of the cloud's light calls and turns them into property writes. onCloudRpc
 * finds the handler in a row table. The three relative brightness calls share stepBright, which
 * reads the stored level, lets SteppedLevel compute the new one and writes it as an absolute
 * value. Relative steps and "toggle" therefore need a stored value and send nothing without one.
 * Bad parameters surface as exceptions, which the handlers catch and log.
 */
#include "device/z12_devices/acc_ctrl_rgb.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include "device/z12_devices/control_params.h"

namespace velk {

using json = nlohmann::json;

namespace {

const accessory::RpcRow<Z12CtrlRgbDevice> kRgbRows[] = {
    {"set_rgb", Z12CtrlRgbDevice::HandleSetRgb},
    {"set_power", Z12CtrlRgbDevice::HandleSetPower},
    {"set_bright", Z12CtrlRgbDevice::HandleSetBright},
    {"adjust_bright", Z12CtrlRgbDevice::HandleAdjustBright},
    {"increase_bright", Z12CtrlRgbDevice::HandleIncreaseBright},
    {"decrease_bright", Z12CtrlRgbDevice::HandleDecreaseBright},
};

// A parameter read as a 32-bit integer (floats truncated); anything wider is refused.
int32_t ParamInt32(const json& v) {
  const int64_t n = control::NumberAsInt64(v);
  // Both limits are accepted; 2147483648 throws, and the callers turn that into kFail.
  if (n < INT32_MIN || n > INT32_MAX) throw std::out_of_range("parameter out of 32 bits");
  return static_cast<int32_t>(n);
}

}  // namespace

int Z12CtrlRgbDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kRgbRows, *this, from, id, method, params, result);
}

int64_t Z12CtrlRgbDevice::SteppedLevel(int64_t current, int32_t x, Step step) {
  // The step becomes a whole percentage, truncated toward zero: 128 gives 12800 / 255 = 50, and 2
  // gives 0, which changes nothing. Widening to 64 bits first keeps the product from overflowing.
  const int32_t p = static_cast<int32_t>(static_cast<int64_t>(x) * 100 / 255);
  const int64_t share = std::llabs(static_cast<long long>(p));
  // A product that does not fit cannot be a level the device reported.
  if (current > INT64_MAX / 100 || current < -(INT64_MAX / 100)) throw std::out_of_range("light level out of range");
  int64_t delta = 0;
  // Increase and decrease use the size of the step and ignore its sign; only adjust follows the
  // sign. From level 200, x = 128 gives 300 on increase and 100 on decrease, and x = -128 gives
  // 100 on adjust.
  switch (step) {
    case Step::kIncrease: delta = current * share / 100; break;
    case Step::kDecrease: delta = current * share / -100; break;
    case Step::kAdjust: delta = current * p / 100; break;
  }
  // The low 32 bits of the sum, sign-extended: the level the device keeps.
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(delta));
  // A sum that fits in 32 bits is unchanged, so 300 stays 300, while 2147483648 comes back as
  // -2147483648.
  return static_cast<int64_t>(static_cast<int32_t>(low));
}

int Z12CtrlRgbDevice::HandleSetRgb(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  try {
    // The colour is passed on as a 64-bit number, without the 32-bit check the brightness calls
    // make.
    return device.sendSetPropRequestWithUpload(from, id, "light_rgb", Value(control::NumberAsInt64(params.at(0))));
  } catch (const std::exception& e) {
    VLOGW("HandleSetRgb Exception:%s", e.what());
    return kFail;
  }
}

int Z12CtrlRgbDevice::HandleSetBright(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  try {
    return device.sendSetPropRequestWithUpload(from, id, "light_level",
                                               Value(static_cast<int64_t>(ParamInt32(params.at(0)))));
  } catch (const std::exception& e) {
    VLOGW("HandleSetBright Exception:%s", e.what());
    return kFail;
  }
}

// Takes a bare text or a list and handles the items in order. The return value is that of the last
// write sent, or kFail when no item led to one.
int Z12CtrlRgbDevice::HandleSetPower(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  int result = kFail;
  try {
    std::vector<json> items;
    if (params.is_structured()) {
      for (const json& item : params) items.push_back(item);
    } else {
      items.push_back(params);
    }
    for (const json& item : items) {
      const std::string text = item.get<std::string>();
      std::string target;
      if (text == "on" || text == "off") {
        target = text;
      } else if (text == "toggle") {
        Value cached;
        // Without a stored state there is no opposite to choose, so the item is skipped.
        if (!device.getProperty("power_status", cached)) continue;
        // Any stored text other than "on" toggles to "on".
        target = cached.asString() == "on" ? "off" : "on";
      } else {
        continue;
      }
      result = device.sendSetPropRequestWithUpload(from, id, "power_status", Value(target));
    }
  } catch (const std::exception& e) {
    VLOGW("HandleSetPower Exception:%s", e.what());
  }
  return result;
}

int Z12CtrlRgbDevice::stepBright(int from, int id, const json& params, Step step, Z12CtrlRgbDevice& device) {
  try {
    const int32_t x = ParamInt32(params.at(0));
    Value cached;
    // A relative step has nothing to scale until a level is stored.
    if (!device.getProperty("light_level", cached)) return kFail;
    const int64_t level = SteppedLevel(cached.asInt(), x, step);
    return device.sendSetPropRequestWithUpload(from, id, "light_level", Value(level));
  } catch (const std::exception& e) {
    VLOGW("stepBright Exception:%s", e.what());
    return kFail;
  }
}

int Z12CtrlRgbDevice::HandleAdjustBright(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  return stepBright(from, id, params, Step::kAdjust, device);
}

int Z12CtrlRgbDevice::HandleIncreaseBright(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  return stepBright(from, id, params, Step::kIncrease, device);
}

int Z12CtrlRgbDevice::HandleDecreaseBright(int from, int id, const json& params, json&, Z12CtrlRgbDevice& device) {
  return stepBright(from, id, params, Step::kDecrease, device);
}

}  // namespace velk
