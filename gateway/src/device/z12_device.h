// A Zigbee 1.2 device: a basic device that speaks in resources ("8.0.2022") towards the Zigbee
// controller and in named properties and events towards the cloud, translating both ways with its
// type's configuration. It stores reported values, uploads changes, reads and writes resources
// with answer callbacks, answers cloud requests, sends a keep-alive at most every 360 s and watches
// the battery for its end of life. Accessory classes derive from it and override the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/basic_device.h"
#include "device/iz12_device.h"
#include "device/z12_device_config_parse.h"

namespace velk {

// A value of a Zigbee answer as a property value: text, 64-bit integer, double, an object's compact
// text; anything else is empty.
Value ValueFromZigbeeJson(const nlohmann::json& v);
// "1.0.0_" and the number padded to four digits.
std::string Z12FirmwareVersionText(int64_t n);

class Z12Device : public BasicDevice, public iZ12DeviceUpload, public iZ12DeviceControl {
 public:
  using WriteCallback = std::function<void(int code, const nlohmann::json* answer)>;

  static constexpr int64_t kKeepaliveSeconds = 360;
  static constexpr int64_t kLowBatterySeconds = 259200;  // three days
  static constexpr int kLowBatteryMillivolts = 2800;
  static constexpr uint16_t kReadTimeout = 5;
  static constexpr uint16_t kWriteTimeout = 5;
  static constexpr uint16_t kCallbackWriteTimeout = 3;
  // After a broker restart this program and the controller come back on the broker each on its
  // own: the reads sent when the link returns may find no controller yet, and are sent again.
  static constexpr int kLinkUpReadRetries = 3;

  Z12Device(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config)
      : BasicDevice(std::move(manager)), config_(std::move(config)) {}

  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;
  void setKorvexDid(const std::string&) override {}
  std::string getKorvexDid() override { return ""; }
  int getProtocolType() override { return kProtocolZ12; }
  void dumpDeviceInfo(nlohmann::json& out) override;
  bool isAlive() override { return BasicDevice::isAlive(); }
  void setAlive(bool alive) override { BasicDevice::setAlive(alive); }
  bool updateProperty(const std::string& name, const Value& value, bool syncToAutomation) override;

  // iZ12DeviceUpload
  void onReport(const ResValueMap& props, int rssi, const std::string& devSrc) override;
  void onHeartbeat(const ResValueMap& props, int rssi) override;
  void onSdkConnected() override;
  void onSdkDisconnected() override;
  void onCloudConnected() override;
  void onCloudDisconnected() override;

  // iZ12DeviceControl
  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  int setProps(int reqId, const PropValueMap& props, nlohmann::json& result) override;
  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;
  bool getProperty(const std::string& name, Value& out) override { return BasicDevice::getProperty(name, out); }
  void setPropRequest(int reqId, const std::string& name, const Value& value) override;

  std::shared_ptr<iZ12DeviceConfigRead> getConfig() { return config_.lock(); }
  int64_t lastKeepalive() const { return lastKeepalive_; }
  int rssi() const { return rssi_; }

  // The code of a write's answer: -5033 without one, -4004 for another command, else the last
  // non-zero error code of its results.
  static int getSdkRspErrcode(int code, const nlohmann::json* answer);

 protected:
  void handleResourceValues(const ResValueMap& props, bool isHeartbeat, int rssi, const std::string& devSrc);
  // The accessory hook for every resource outside the diagnostic table.
  virtual void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                     bool checkChange, const std::string& devSrc);
  virtual void uploadProp(const std::string& name, const Value& value, bool isHeartbeat);
  virtual void uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat, bool noDeviceKeys);
  // Reads `name` from the device; a read nobody answers (time-out) is sent again up to `retries`
  // more times.
  virtual void sendReadPropRequest(const std::string& name, int retries);
  void sendReadPropRequest(const std::string& name) { sendReadPropRequest(name, 0); }

  // Fire and forget, 5 s.
  void sendSetPropRequest(const std::string& name, const Value& value);
  // With the caller's callback, 3 s. 0 once sent; when it cannot translate or has no link, nothing
  // is sent, no callback runs, and the result code for the request is returned.
  int sendSetPropRequest(const std::string& name, const Value& value, WriteCallback callback);
  // The answer to a write of `name` that cannot be translated.
  int untranslatableCode(const std::string& name);
  // For a cloud write request; the answer goes to respondSetProp.
  void sendSetPropRequest(int reqId, const std::string& name, const Value& value);
  // Sends the write and answers request `id` of `from` when it completes; returns -1.
  int sendSetPropRequestWithUpload(int from, int id, const std::string& name, const Value& value);
  void handleSetPropRsp(int reqId, const std::string& did, const std::string& name, int code,
                        const nlohmann::json* answer);
  void handleReadPropResponse(int code, const nlohmann::json* answer);
  void uploadGeneralRsp(int from, int id, int code);
  bool isNeedUploadAfterTransResidAndValueStore(const std::string& resId, const Value& value, bool isHeartbeat);
  void transResIdAndValueToUpload(const std::string& resId, const Value& value, bool isHeartbeat, bool needUpload);
  void uploadByKind(const std::string& name, const Value& value, int kind, bool isHeartbeat, bool needUpload);
  void uploadLog(const std::string& name, const Value& value);
  void uploadKeepalive();
  void handleBatteryVoltage(const Value& value, bool isHeartbeat);
  void checkBatteryEndOfLife(double voltage, int64_t battery);
  void clearBatteryEndOfLife();
  void notifyBatteryEndOfLife(bool endOfLife);
  void respondSetProp(int reqId, const std::string& did, const std::string& name, int code);
  // Posts one read of `name` to the loop, holding only a weak reference to the device.
  void postRead(const std::string& name, int retries = 0);

  std::weak_ptr<iZ12DeviceConfigRead> config_;
  int64_t lastKeepalive_ = 0;
  int rssi_ = 0;
  bool lowBatteryPending_ = false;
  int64_t lowBatterySince_ = 0;
};

}  // namespace velk
