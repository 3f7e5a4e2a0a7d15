// What the device model's helpers and devices ask of the device manager.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "contracts/config_read.h"
#include "storage/database_access_interface.h"

namespace velk {

class ZbMsg;
class BasicDevice;
class Z12DeviceConfig;
class ISender;
namespace event_cpp {
class Loop;
}

class iDeviceManager {
 public:
  virtual ~iDeviceManager() = default;
  // The Zigbee message layer (empty when it is gone).
  virtual std::weak_ptr<ZbMsg> getZbMsg() = 0;
  // The application's configuration reader the manager was initialised with.
  virtual std::weak_ptr<iConfigRead> getConfig() = 0;
  // The property store; empty when there is none.
  virtual std::shared_ptr<DatabaseAccessInterface> getDatabase() = 0;
  // The configuration of a device type, loaded on first use; empty when there is none.
  virtual std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string& type) = 0;

  // The loop every device callback runs on; empty when it is gone.
  virtual std::shared_ptr<event_cpp::Loop> getLoop() { return nullptr; }
  // The sender of hub messages; empty when there is none.
  virtual std::shared_ptr<ISender> getSender() { return nullptr; }

  // Uploads of Zigbee 1.2 devices, passed on to the device reports; `noLog` keeps them out of
  // the device log (heartbeats).
  virtual void reportZ12Props(const std::string& /*did*/, const std::string& /*model*/, const std::string& /*name*/,
                              const Value& /*value*/, bool /*noLog*/, const std::string& /*mac*/) {}
  virtual void reportZ12Event(const std::string& /*did*/, const std::string& /*model*/, const std::string& /*name*/,
                              const nlohmann::json& /*args*/, bool /*noLog*/, const std::string& /*mac*/,
                              bool /*noDeviceKeys*/) {}
  virtual void reportZ12Log(const std::string& /*did*/, const std::string& /*model*/, const std::string& /*name*/,
                            const Value& /*value*/) {}
  virtual void syncZ12PropsToAutomation(const std::string& /*did*/, const std::string& /*model*/,
                                        const std::string& /*name*/, const Value& /*value*/) {}
  // A device's answer to one property of a cloud write request.
  virtual void respondZ12SetProp(int /*reqId*/, const std::string& /*did*/, const std::string& /*name*/,
                                 int /*code*/) {}

  // Link flags of the Zigbee controller and of the cloud.
  virtual bool isSdkConnected() const { return false; }
  virtual bool isCloudConnected() const { return false; }
  // Answers of Zigbee 3.0 devices to the entries of a pending cloud request, by cloud did.
  virtual void respondZ30GetProp(int /*reqId*/, const std::string& /*cloudDid*/, int /*siid*/, int /*piid*/,
                                 int /*code*/, const nlohmann::json& /*value*/) {}
  virtual void respondZ30SetProp(int /*reqId*/, const std::string& /*cloudDid*/, int /*siid*/, int /*piid*/,
                                 int /*code*/) {}
  virtual void respondZ30Action(int /*reqId*/, const std::string& /*cloudDid*/, int /*siid*/, int /*aiid*/,
                                int /*code*/, const nlohmann::json& /*out*/) {}
  // Reports of Zigbee 3.0 devices to the cloud, by cloud did.
  virtual void reportZ30Props(const std::string& /*cloudDid*/, const std::string& /*model*/, int /*siid*/,
                              int /*piid*/, const nlohmann::json& /*value*/) {}
  virtual void reportZ30Event(const std::string& /*cloudDid*/, const std::string& /*model*/, int /*siid*/,
                              int /*eiid*/, const nlohmann::json& /*arguments*/) {}
  virtual void reportZ30Keepalive(const std::string& /*cloudDid*/, int /*rssi*/, const std::string& /*mac*/) {}
  // The end of a Zigbee 3.0 device's authentication.
  virtual void onZ30AuthResult(std::weak_ptr<BasicDevice> /*device*/, const std::string& /*did*/, bool /*ok*/) {}
  virtual void onZ30DeviceBound(const std::string& /*cloudDid*/, const std::string& /*model*/,
                                const std::string& /*mac*/, const std::string& /*version*/) {}
  // Removal by the cloud's id of a device; also used when a device fails authentication.
  virtual void removeZ30Device(const std::string& /*cloudDid*/) {}
  virtual void removeZ12Device(const std::string& /*did*/) {}
  // A sub-device reported a button click: the indicator controller lights up.
  virtual void notifyPlovixSubDeviceClicked() {}
};

}  // namespace velk
