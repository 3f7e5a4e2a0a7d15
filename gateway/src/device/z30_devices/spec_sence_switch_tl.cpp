/*
 * Steps into three points of the wall switch's request and report flow and leaves the rest to
 * SpecTlWallSwitch. A write to a property listed in LocalProperties ends here, with no Zigbee
 * traffic. Other writes go on to the base class, whose response handling comes back through the
 * virtual handleWriteRsp.
 */
#include "device/z30_devices/spec_sence_switch_tl.h"

#include <exception>

#include "components/base/logger.h"
#include "device/z12_device.h"

namespace velk {

using json = nlohmann::json;

namespace {
constexpr const char* kSenceRemoveRequestRes = "8.0.2154";
}  // namespace

const std::map<int, int>& SpecTlSenceSwitch::LocalProperties() {
  static const std::map<int, int> table = {{2, 1}, {11, 1}};
  return table;
}

int SpecTlSenceSwitch::setPropRequest(int requestId, int siid, int piid, const json& value) {
  try {
    auto it = LocalProperties().find(siid);
    if (it != LocalProperties().end() && it->second == piid) {
      updateProperty(makePropKey(siid, piid), ValueFromZigbeeJson(value), false);
      answerWrite(requestId, siid, piid, 0);
      reportSpecValue(siid, piid, false, value, 0);
      return 0;
    }
    return SpecTlWallSwitch::setPropRequest(requestId, siid, piid, value);
  } catch (const std::exception& e) {
    VLOGW("setPropRequest Exception: %s", e.what());
  }
  return 0;
}

void SpecTlSenceSwitch::onResourceReport(const ResValueMap& values, int rssi, bool heartbeat) {
  ResValueMap rest;
  for (const auto& kv : values) {
    if (kv.first == kSenceRemoveRequestRes) {
      // Kept out of `rest`, or the base class would report the same request as 10.1 too. The base
      // call below is made even when `rest` is empty, so a heartbeat can still produce its
      // keep-alive.
      reportSpecValue(11, 1, false, 1, rssi);
    } else {
      rest.emplace(kv.first, kv.second);
    }
  }
  SpecTlWallSwitch::onResourceReport(rest, rssi, heartbeat);
}

void SpecTlSenceSwitch::handleWriteRsp(const std::string& res, const Value& value, int requestId, bool, int code) {
  std::shared_ptr<Z12DeviceConfig> config = wp_config_.lock();
  if (!config) return;
  int kind = 0;
  std::string key;
  Value out;
  if (!config->translateResIdAndValueToKorvex(res, value, kind, key, out)) return;
  const std::pair<int, int> ids = parsePropKey(key);
  answerWrite(requestId, ids.first, ids.second, code);
  // Mirrors the raw value from the answer, not the translated `out`.
  if (ids.first == 9 && ids.second == 1) reportSpecValue(9, 1, false, value.asInt(), 0);
}

}  // namespace velk
