// Curtain motors ("curtain"). Two levels in percent: "curtain_level", where the curtain is, and
// "target_level", where it was last sent. A level report within 9 of the target is shown as the
// target; one farther away, one after a stop command, one tagged by the device as its own move
// (source "3") or one while stopped by an obstacle makes the reported level the new target. The
// class tells the HomeKit peer the targets of open, close and set-level, derives an on/off
// "state", raises "no_travel" and (at most daily) "low_battery", and reads its level when it
// starts, falling back to the level last known to the cloud when the device cannot tell.
#pragma once

#include <cstdint>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

class Z12CurtainDevice : public Z12Device {
 public:
  static constexpr int64_t kFollowBand = 9;
  static constexpr int64_t kNoTravelLevel = 255;
  static constexpr int64_t kLowBatteryValue = 10;
  static constexpr int64_t kLowBatterySpacing = 86400;

  using Z12Device::Z12Device;

  bool start() override;
  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  void setPropRequest(int reqId, const std::string& name, const Value& value) override;

  static int HandleToggleDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                Z12CurtainDevice& device);
  static int HandleSetCurtainValue(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                   Z12CurtainDevice& device);
  static int HandleCtrlDevice(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                              Z12CurtainDevice& device);
  static int HandleAdjustCurtainLevel(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                                      Z12CurtainDevice& device);

  bool isFollowing() const { return followDevice_; }
  void handleReadRsp(int code, const nlohmann::json* answer);
  void handleGetCloudCurtainValueRsp(int code, const nlohmann::json& answer);

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;

 private:
  void readCurtainLevel();
  void getCloudCurtainValue();
  bool handleCurtainLevelAndTargetLevel(int64_t level, bool isHeartbeat, const std::string& source);
  void updateCurtainState(int64_t level, bool isHeartbeat);
  bool handleNoTravel(int64_t level, bool isHeartbeat);
  void handleLowBattery(const Value& value);
  void uploadLowBattery();
  void notifyTargetLevel(int64_t value);

  int64_t lastLowBatteryTime_ = 0;
  bool stopRequested_ = false;
  bool followDevice_ = false;
};

}  // namespace velk
