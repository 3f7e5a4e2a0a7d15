/*
 * Forwards the firmware update's calls to the device manager, which is held weakly and locked anew
 * for each call. Once the manager is gone, setters do nothing further and the lookup returns an
 * empty string.
 */
#include "ota/device_manager_link.h"

#include <exception>

#include "components/base/logger.h"
#include "contracts/result_code.h"

namespace velk {

void DeviceManagerOtaLink::setOtaProgressCallback(std::function<void(int)> cb) {
  if (auto d = devices_.lock()) d->setOtaProgressCallback(std::move(cb));
}

void DeviceManagerOtaLink::setOtaResultCallback(std::function<void(int)> cb) {
  if (auto d = devices_.lock()) d->setOtaResultCallback(std::move(cb));
}

void DeviceManagerOtaLink::setOtaDevice(const std::string& did) {
  // Recorded before the lock, so otaDevice() reports the last target even when no manager is left.
  otaDevice_ = did;
  VLOGD("ota device: %s", did.empty() ? "(none)" : did.c_str());
  if (auto d = devices_.lock()) d->setOtaDevice(did);
}

void DeviceManagerOtaLink::writeResource(const std::string& did, const std::string& resource,
                                         const nlohmann::json& value, std::function<void(int code)> cb) {
  std::shared_ptr<DeviceManager> devices = devices_.lock();
  if (!devices) {
    // Answers at once, before this call returns, so the caller is not left waiting for a result.
    if (cb) cb(kTimeout);
    return;
  }
  devices->writeResource(did, resource, value, std::move(cb));
}

std::string DeviceManagerOtaLink::getDidByCloudDid(const std::string& cloudDid) {
  auto d = devices_.lock();
  return d ? d->getDidByCloudDid(cloudDid) : std::string();
}

}  // namespace velk
