// Makes the receiver's two firmware-update components from this folder's SystemDfu and SubdevDfu,
// with the deployment settings, the worker pool and the device model they need.
#pragma once

#include <memory>

#include "contracts/firmware_update.h"
#include "components/thread_pool/thread_pool.h"
#include "ota/ota_device_link.h"
#include "ota/ota_settings.h"
#include "ota/subdev_dfu.h"
#include "ota/system_dfu.h"

namespace velk {

// The gateway update behind the receiver's interface.
class SystemDfuComponent : public ISystemDfu {
 public:
  explicit SystemDfuComponent(std::shared_ptr<SystemDfu> dfu) : dfu_(std::move(dfu)) {}
  bool initialize(int id, const std::string& md5, int mode) override {
    return dfu_->initialize(id, md5, static_cast<uint8_t>(mode));
  }
  void start(const std::string& url) override { dfu_->start(url); }
  void respOTAState(int id) override { dfu_->respOTAState(id); }
  void respOTAProgress(int id) override { dfu_->respOTAProgress(id); }
  void onCloudConnected() override { dfu_->onCloudConnected(); }
  void stop() override { dfu_->stop(); }
  void cleanup() override { dfu_->cleanup(); }
  SystemDfu& dfu() { return *dfu_; }

 private:
  std::shared_ptr<SystemDfu> dfu_;
};

// The sub-device update behind the receiver's interface.
class SubdevDfuComponent : public ISubdevDfu {
 public:
  explicit SubdevDfuComponent(std::shared_ptr<SubdevDfu> dfu) : dfu_(std::move(dfu)) {}
  bool initialize(int id, const std::string& did) override { return dfu_->initialize(id, did) == 1; }
  void start(const std::string& url) override { dfu_->start(url); }
  void stop() override { dfu_->stop(); }
  void cleanup() override { dfu_->cleanup(); }
  SubdevDfu& dfu() { return *dfu_; }

 private:
  std::shared_ptr<SubdevDfu> dfu_;
};

// The factory the cloud task hands its receiver: both updates built from `settings`, on `pool` and
// `devices`; the gateway update starts its BLE recovery at once.
FirmwareUpdaterFactory MakeFirmwareUpdaterFactory(std::weak_ptr<thread_pool::ThreadPool> pool,
                                                  std::weak_ptr<OtaDeviceLink> devices, OtaSettings settings);

}  // namespace velk
