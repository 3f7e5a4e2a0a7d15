/*
 * Builds the gateway and sub-device updaters from captured settings each time the returned factory
 * runs.
 */
#include "ota/ota_factory.h"

namespace velk {

FirmwareUpdaterFactory MakeFirmwareUpdaterFactory(std::weak_ptr<thread_pool::ThreadPool> pool,
                                                  std::weak_ptr<OtaDeviceLink> devices, OtaSettings settings) {
  // Settings are captured by value and the pool and devices weakly, so the factory needs nothing
  // from its maker's scope and keeps neither object alive.
  return [pool, devices, settings](std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop) {
    SystemDfuOptions system;
    system.pool = pool;
    system.devices = devices;
    system.caBundle = settings.caBundle;
    system.install.sign.rootCertPath = settings.rootCert;
    system.install.sign.minDeveloperSerial = settings.minDeveloperSerial;
    system.install.bleScriptDir = settings.bleScriptDir;
    SubdevDfuOptions subdev;
    subdev.pool = pool;
    subdev.devices = devices;
    subdev.caBundle = settings.caBundle;
    auto systemDfu = std::make_shared<SystemDfu>(sender, loop, system);
    // Recovery begins before the pair is returned, so it is under way before the caller can call
    // initialize() or start().
    systemDfu->startRecovery();
    FirmwareUpdaters updaters;
    updaters.system = std::make_shared<SystemDfuComponent>(systemDfu);
    updaters.subdev = std::make_shared<SubdevDfuComponent>(std::make_shared<SubdevDfu>(sender, loop, subdev));
    return updaters;
  };
}

}  // namespace velk
