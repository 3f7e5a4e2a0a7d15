#include "ota/device_manager_link.h"

#include <exception>

#include "cloud/zeb/result_code.h"
#include "components/base/logger.h"

namespace velk {

void DeviceManagerOtaLink::setOtaProgressCallback(std::function<void(int)> cb) {
  if (auto d = devices_.lock()) d->setOtaProgressCallback(std::move(cb));
}

void DeviceManagerOtaLink::setOtaResultCallback(std::function<void(int)> cb) {
  if (auto d = devices_.lock()) d->setOtaResultCallback(std::move(cb));
}

void DeviceManagerOtaLink::setOtaDevice(const std::string& did) {
  otaDevice_ = did;
  VLOGD("ota device: %s", did.empty() ? "(none)" : did.c_str());
}

void DeviceManagerOtaLink::writeResource(const std::string& did, const std::string& resource,
                                         const nlohmann::json& value, std::function<void(int code)> cb) {
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) {
    if (cb) cb(kTimeout);
    return;
  }
  zb->rpcWrite(
      did, resource, value,
      [cb](int code, const nlohmann::json* reply) {
        if (!cb) return;
        if (code != 0 || !reply) {
          cb(kTimeout);
          return;
        }
        try {
          cb(reply->at("results").at(0).at("error_code").get<int>());
        } catch (const std::exception& e) {
          VLOGW("Exceptrion:%s", e.what());
        }
      },
      kWriteTimeoutSeconds);
}

std::string DeviceManagerOtaLink::getDidByCloudDid(const std::string& cloudDid) {
  auto d = devices_.lock();
  return d ? d->getDidByCloudDid(cloudDid) : std::string();
}

}  // namespace velk
