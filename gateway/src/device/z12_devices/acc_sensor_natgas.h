// Gas and smoke alarms ("sensor_natgas", "sensor_smoke"): the request-and-wait properties
// "read_info" and "write_info". A cloud read or write is forwarded to the device and answered
// "waiting" at once; the device's answer, a later report, is handed over at the next read or write
// of the same property. The write answer 0x03010000 also raises "self_check". The gas alarm
// forgets a pending request after 25 s; the smoke alarm sends a new request only when more than
// 7 s passed since its last one.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

constexpr int64_t kSelfCheckAnswer = 50397184;  // 0x03010000

class Z12SensorNatgasDevice : public Z12Device {
 public:
  static constexpr int kPendingSeconds = 25;

  Z12SensorNatgasDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;
  void setPropRequest(int reqId, const std::string& name, const Value& value) override;
  void setPropRequestFrom(int from, int reqId, const std::string& name, const Value& value) override;

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  bool readPending_ = false;
  bool writePending_ = false;
  accessory::OwnedTimer readTimer_;
  accessory::OwnedTimer writeTimer_;
  int64_t writeResult_ = 0;
  int64_t readResult_ = 0;
};

class Z12SensorSmokeDevice : public Z12Device {
 public:
  static constexpr int64_t kRequestSpacingSeconds = 7;

  using Z12Device::Z12Device;

  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;
  void setPropRequest(int reqId, const std::string& name, const Value& value) override;
  void setPropRequestFrom(int from, int reqId, const std::string& name, const Value& value) override;

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  bool mayRequest(int64_t now) const;

  int64_t lastRequestTime_ = 0;
  int64_t readResult_ = 0;
  int64_t writeResult_ = 0;
  bool readPending_ = false;
  bool writePending_ = false;
};

// The alarms' own answer to a "write_info" write: {"id", "code": 0, "result": [text]}, to the local
// program at bind address `from` when one asked (with "_to"), otherwise to the cloud.
void SendInfoWriteAnswer(const std::shared_ptr<iDeviceManager>& manager, int from, int reqId, const char* text);

}  // namespace velk
