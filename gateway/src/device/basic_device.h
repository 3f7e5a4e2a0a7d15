// The common base of every sub-device object: identity (Zigbee did, model, IEEE address), the
// property store with its online flag, and the run data record, the property store as JSON kept in
// the device database under did + ".prop". A changed property is saved at once; "alive"
// synchronously, everything else through the store's write-behind cache at the device's priority.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "device/idevice.h"
#include "device/idevice_manager.h"

namespace velk {

class ZbMsg;

class BasicDevice : public iDevice, public std::enable_shared_from_this<BasicDevice> {
 public:
  explicit BasicDevice(std::weak_ptr<iDeviceManager> deviceManager);

  // False, with a warning, for an id or address that may not become a store key or file name.
  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;
  bool start() override { return true; }
  bool stop() override { return true; }
  bool removeData(bool erase) override;
  std::string getDid() override { return did_; }
  std::string getModel() override { return model_; }
  std::string getMac() override { return mac_; }
  void dumpDeviceInfo(nlohmann::json& out) override;
  bool isAlive() override { return alive_; }
  void setSavePriority(uint8_t priority) override;
  void setAlive(bool alive) override;
  bool updateProperty(const std::string& name, const Value& value, bool flag) override;
  void dumpRunDataToJson(nlohmann::json& out) override;
  bool parseRunDataFromJson(const nlohmann::json& in) override;

  std::shared_ptr<iDeviceManager> getDeviceManager();
  // Storage directory + "devices/" + mac + ".data"; "" without a configuration.
  std::string getDataFilename();
  bool loadData();
  bool saveRunData(bool async);
  bool getProperty(const std::string& name, Value& out);

 protected:
  std::string runDataKey() const { return did_ + ".prop"; }

  std::weak_ptr<iDeviceManager> deviceManager_;
  std::weak_ptr<ZbMsg> zbMsg_;
  std::string did_;
  std::string model_;
  std::string mac_;
  std::map<std::string, Value> props_;
  bool alive_ = true;
  uint8_t savePriority_ = 2;
  bool savePriorityApplied_ = false;
};

}  // namespace velk
