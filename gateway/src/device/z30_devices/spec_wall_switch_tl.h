// A wall switch that the cloud addresses as a Zigbee 3.0 spec device (properties by service and
// property number) while the device itself reports and accepts Zigbee 1.2 resources. The type's
// configuration translates both ways; this class adds what the configuration cannot say: the
// firmware version as 1.4, the keep-alive echo 10.2, the echo 10.1 of the device's remove request,
// a toggle (value 2) on the four switch properties 11.1 to 14.1, and the matching of Zigbee read
// and write answers to the cloud requests waiting for them. Every write of a cloud request is
// answered: with the device's code, with -5033 when the device does not answer in time, or with
// -4003 when the property cannot be translated.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/z12_device_config_parse.h"
#include "device/z30_device.h"

namespace velk {

class SpecTlWallSwitch : public Z30Device {
 public:
  static constexpr uint16_t kZigbeeTimeoutSeconds = 5;
  // The value that asks a switch property to invert its state.
  static constexpr int64_t kToggleValue = 2;

  // {device piid, device siid, cloud piid, cloud siid}
  struct ToggleRow {
    int devicePiid;
    int deviceSiid;
    int cloudPiid;
    int cloudSiid;
  };
  // The cloud property a write answers, carried with a pending Zigbee write.
  struct WriteTarget {
    int siid;
    int piid;
  };
  using ResponseHandler =
      std::function<void(const std::string& res, const Value& value, int requestId, bool toggle, int code)>;

  SpecTlWallSwitch(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;
  // Resource reports and heartbeats, handed over by the device manager.
  void onResourceReport(const ResValueMap& values, int rssi, bool heartbeat) override;
  int getPropRequest(int requestId, int siid, int piid, bool direct) override;
  int setPropRequest(int requestId, int siid, int piid, const nlohmann::json& value) override;
  int doActionRequest(int requestId, int siid, int aiid, const nlohmann::json& in) override;
  // A value this class reports is uploaded even when it equals the stored one: the echoes repeat
  // on purpose and a translated report was stored before it is reported.
  bool handlePropReport(int siid, int piid, const nlohmann::json& value) override;

  void sendReadPropRequest(const std::string& key);
  // `target` is the cloud property the request waits for; requestId 0 has no request behind it.
  void sendWritePropRequest(int requestId, const std::string& key, const Value& value, bool toggle,
                            WriteTarget target);
  void handleZigbeeResponse(int requestId, int code, const nlohmann::json* message, bool toggle, WriteTarget target);

  static nlohmann::json ValueToJson(const Value& value);
  const std::vector<ToggleRow>& toggleTable() const { return toggleTable_; }

 protected:
  virtual void handleReadRsp(const std::string& res, const Value& value, int requestId, bool toggle, int code);
  virtual void handleWriteRsp(const std::string& res, const Value& value, int requestId, bool toggle, int code);
  // Stores and uploads one property or event through the spec report path.
  void reportSpecValue(int siid, int number, bool event, const nlohmann::json& value, int rssi);
  // Answers a cloud write when its request exists (id 0 has none).
  void answerWrite(int requestId, int siid, int piid, int code);

  std::weak_ptr<Z12DeviceConfig> wp_config_;
  std::vector<ToggleRow> toggleTable_;
  std::map<std::string, ResponseHandler> responseHandlers_;
  // Answers sent to cloud writes, so a Zigbee answer that named none still gets one.
  uint64_t answersSent_ = 0;
  bool forceUpload_ = false;

 private:
  void reportFirmwareVersion(const Value& value, int rssi);
};

}  // namespace velk
