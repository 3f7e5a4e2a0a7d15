// The registry of local peers on the hub that want to hear about the gateway's Zigbee devices:
// the HomeKit peer (8) by product id, the automation engine (16) and the bridge (32) by device id,
// the central service (128) for all devices. Device events reach exactly the peers registered for
// them, in one message with one "_to" mask; the peers' registrations and device-list requests are
// answered here; after every hub connection the peers are asked what they had registered. The
// registrations survive reconnections. Loop thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/zeb/local/ilocal_modules.h"
#include "components/event_cpp/loop.h"

namespace velk {

class BasicDevice;
class DeviceManager;
class ISender;
class iConfigRead;

class LocalModules : public iLocalModules, public std::enable_shared_from_this<LocalModules> {
 public:
  static constexpr size_t kDevicesPerPage = 10;
  static constexpr int kQueryTimeout = 5;
  static constexpr int kCentralQueryTimeout = 1;

  LocalModules(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<iConfigRead> config);

  void reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                       const std::string& zbVersion, const std::string& fwVersion) override;
  void reportDeleteDevice(const std::string& did, const std::string& model) override;
  void reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                       const std::string& zbVersion, bool alive) override;
  void onReport(const std::string& did, const std::string& model, const nlohmann::json& msg, bool flag) override;
  void queryAll() override;

  // Loads "model_to_pid.conf" from the configuration directory.
  void initialize() override;
  int pid(const std::string& model) override;
  int isRegistered(const std::string& did, const std::string& model, int kind) override;

  void registerDevice(int id, int address, const nlohmann::json& params) override;
  void unregisterDevice(int id, int address, const nlohmann::json& params) override;
  void getDeviceList(int id, int address) override;

  // The peers interested in a device, as a "_to" mask.
  int addressMask(const std::string& did, const std::string& model);
  // The device model whose devices the peers are told about; set when the application is wired.
  void setDeviceManager(std::weak_ptr<DeviceManager> manager) { deviceManager_ = std::move(manager); }

 private:
  void reportAdd(const std::string& did, const std::string& model, const std::string& mac,
                 const std::string& zbVersion, const std::string& fwVersion, bool alive);
  void answer(int id, int address, const nlohmann::json& result);
  void registerPid(int id, int address, const nlohmann::json& params, bool add);
  void registerDid(int id, int address, const nlohmann::json& params, bool add);
  void subscribeAll(int id, int address, const nlohmann::json& params, bool subscribe);
  void queryPid();
  void queryDid(int address);
  void queryCentralStatus();
  void handleQueryPidRsp(int code, const nlohmann::json& reply);
  void handleQueryDidRsp(int code, const nlohmann::json& reply);
  void handleQueryCentralStatusRsp(int code, const nlohmann::json& reply);
  // Adds a device's entry to a page and posts its "local.add_dev"; false when it is skipped.
  bool appendDeviceInfo(nlohmann::json& page, const std::weak_ptr<BasicDevice>& device, int address);
  std::shared_ptr<DeviceManager> deviceManager() const { return deviceManager_.lock(); }

  std::set<int> pids_;
  std::map<std::string, int> modelToPid_;
  std::set<std::string> automationDids_;
  std::set<std::string> bridgeDids_;
  std::weak_ptr<ISender> sender_;
  bool centralSubscribed_ = false;
  std::weak_ptr<event_cpp::Loop> loop_;
  std::weak_ptr<iConfigRead> config_;
  std::weak_ptr<DeviceManager> deviceManager_;
};

}  // namespace velk
