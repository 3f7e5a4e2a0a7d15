/*
 * Turns paired temperature and humidity reports into one comfort event and answers a cloud call
 * with stored integer values. A report goes through the base class first and is then kept until
 * both readings have been seen, in either order. The completed pair picks its event from a three
 * by three table, and the seen flags are cleared for the next pair. The cloud call reads stored
 * properties and does not touch the kept readings.
 */
#include "device/z12_devices/acc_sensor_ht.h"

#include <exception>

namespace velk {

using json = nlohmann::json;

namespace {

const accessory::RpcRow<Z12SensorHtDevice> kSensorHtRows[] = {
    {"get_prop_sensor_ht", Z12SensorHtDevice::HandleGetProp},
};

}  // namespace

const char* ComfortEvent(int32_t t, int32_t h) {
  static const char* const kTable[3][3] = {
      {"dry_cold", "cold", "humid_cold"},
      {"dry", "comfortable", "humid"},
      {"dry_hot", "hot", "humid_hot"},
  };
  // Upper bounds belong to the lower band: 1799 is cold and 1800 is not, so 2350 with 8001 picks
  // row 1, column 2, "humid".
  const int row = t <= 1799 ? 0 : t <= 2700 ? 1 : 2;
  const int col = h <= 2999 ? 0 : h <= 8000 ? 1 : 2;
  return kTable[row][col];
}

int Z12SensorHtDevice::onCloudRpc(int from, int id, const std::string& method, const json& params, json& result) {
  return accessory::DispatchRpc(kSensorHtRows, *this, from, id, method, params, result);
}

int Z12SensorHtDevice::HandleGetProp(int, int, const json& params, json& result, Z12SensorHtDevice& device) {
  int status = kFail;
  try {
    for (const json& n : params) {
      Value value;
      if (!device.getProperty(n.get<std::string>(), value)) {
        status = kPropOrActionNotExist;
      } else if (value.kind() == Value::kInt || value.kind() == Value::kUint) {
        // Keeps the low 32 bits and reads them as signed, so a stored 4294967295 is answered as
        // -1.
        result.push_back(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value.asInt()))));
        status = 0;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("HandleGetProp Exception: %s", e.what());
  }
  return status;
}

void Z12SensorHtDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                              bool checkChange, const std::string&) {
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
  try {
    if (resId == "0.1.85") {
      temperature_ = static_cast<int32_t>(value.asInt());
      temperatureSeen_ = true;
    } else if (resId == "0.2.85") {
      humidity_ = static_cast<int32_t>(value.asInt());
      humiditySeen_ = true;
    }
  } catch (const std::exception& e) {
    VLOGW("handleOnResIdAndValue Exception: %s", e.what());
    return;
  }
  // A humidity of 0 does not complete the pair; both flags stay set until a nonzero humidity
  // arrives. A pair completed by a heartbeat is used up without an event.
  if (temperatureSeen_ && humiditySeen_ && humidity_ != 0) {
    if (!isHeartbeat) Z12Device::uploadEvent(ComfortEvent(temperature_, humidity_), json::array(), false, false);
    temperatureSeen_ = false;
    humiditySeen_ = false;
  }
}

}  // namespace velk
