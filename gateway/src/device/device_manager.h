// The owner of every Zigbee device object: the registry by Zigbee did (and by cloud did for
// Zigbee 3.0 devices), rebuilt from the property store at start-up and stored back whenever it
// changes; the model-to-type map; the per-type configurations; the link flags of the Zigbee
// controller and the cloud. It is the message handler of the Zigbee message layer and the one
// place through which devices reach the store, the loop and the Zigbee messages. Everything runs
// on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/device_cmd/device_reports.h"
#include "cloud/zeb/sender/isender.h"
#include "components/event_cpp/loop.h"
#include "device/basic_device.h"
#include "device/device_config_box.h"
#include "device/idevice_manager.h"
#include "device/iz12_device.h"
#include "device/z30_device.h"
#include "main/config_read.h"
#include "storage/database_access_interface.h"
#include "zigbee_msg/zb_msg.h"
#include "zigbee_msg/zb_msg_handler.h"

namespace velk {

class DeviceManager : public ZbMsgHandler,
                      public iDeviceManager,
                      public ZbLinkObserver,
                      public std::enable_shared_from_this<DeviceManager> {
 public:
  // Sets the system clock to whole seconds; true on success.
  using ClockSetter = std::function<bool(int64_t seconds)>;
  // Builds the property store for a storage directory (tests give a store of their own).
  using StoreFactory =
      std::function<std::shared_ptr<DatabaseAccessInterface>(std::weak_ptr<event_cpp::Loop>, const std::string&)>;

  DeviceManager();
  ~DeviceManager() override;

  bool initialize(std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<ZbMsg> zbMsg, std::weak_ptr<iConfigRead> config);
  bool start();
  bool stop();
  void cleanup();

  // Messages of the Zigbee controller about devices.
  void onNewDeviceJoin(const NewDeviceInfo& info) override;
  void onDeviceLeave(const std::string& did) override;
  void onDeviceHeartbeat(const std::string& did, const ResValueMap& values, int rssi) override;
  void onDeviceReport(const std::string& did, const ResValueMap& values, int rssi, const std::string& devSrc) override;
  void onSpecReport(const std::string& did, const nlohmann::json& specList, int rssi) override;
  void onTemplateRequest(const std::string& value) override;
  void onInstallCodeRequest(const std::string& value) override;

  // iDeviceManager
  std::weak_ptr<ZbMsg> getZbMsg() override { return wp_zb_msg_; }
  std::weak_ptr<iConfigRead> getConfig() override { return wp_config_; }
  std::shared_ptr<DatabaseAccessInterface> getDatabase() override { return database_; }
  std::shared_ptr<Z12DeviceConfig> getZ12DeviceConfig(const std::string& type) override;
  std::shared_ptr<event_cpp::Loop> getLoop() override { return wp_loop_.lock(); }
  std::shared_ptr<ISender> getSender() override { return wp_sender_.lock(); }
  void reportZ12Props(const std::string& did, const std::string& model, const std::string& name, const Value& value,
                      bool noLog, const std::string& mac) override;
  void reportZ12Event(const std::string& did, const std::string& model, const std::string& name,
                      const nlohmann::json& args, bool noLog, const std::string& mac, bool noDeviceKeys) override;
  void reportZ12Log(const std::string& did, const std::string& model, const std::string& name,
                    const Value& value) override;
  void syncZ12PropsToAutomation(const std::string& did, const std::string& model, const std::string& name,
                                const Value& value) override;
  void respondZ12SetProp(int reqId, const std::string& did, const std::string& name, int code) override;

  // Cloud commands for Zigbee 1.2 devices; `from` is the asking hub address (-1 for the cloud).
  // A code of -1 means the answer follows later.
  int cloudRpcInvoke(int from, int id, const std::string& did, const std::string& method,
                     const nlohmann::json& params, nlohmann::json& result);
  int setZ12DeviceProps(int id, const std::string& did, const PropValueMap& props, nlohmann::json& result);
  // The answer always comes back through respondZ12SetProp.
  void setZ12PropRequest(int id, const std::string& did, const std::string& name, const Value& value);
  int getZ12DeviceProps(int id, const std::string& did, const std::vector<std::string>& names,
                        nlohmann::json& result, bool refresh);
  void identifyDevice(const std::string& did);

  // The device reports (hub messages about devices); made with the sender.
  std::shared_ptr<DeviceReports> getDeviceReports() { return reports_; }
  // Runs on the loop every maintenance tick while the cloud is connected.
  void setHeartbeat(std::function<void()> heartbeat) { heartbeat_ = std::move(heartbeat); }
  void setOtaProgressCallback(std::function<void(int)> cb) { ota_progress_cb_ = std::move(cb); }
  void setOtaResultCallback(std::function<void(int)> cb) { ota_result_cb_ = std::move(cb); }

  // Link state of the Zigbee controller (ZbLinkObserver) and of the cloud.
  void onSdkConnected() override;
  void onSdkDisconnected() override;
  // Connected: asks the cloud side for the time ("local.query_time"), then tells the coordinator.
  void onCloudConnected();
  void onCloudDisconnected();
  // Every outgoing hub message leaves through the sender; nothing is sent without one.
  void setSender(std::weak_ptr<ISender> sender);
  // The 300-second maintenance: while the cloud is connected, asks for the time again.
  void onMaintenanceTick();
  static constexpr int kMaintenanceSeconds = 300;
  bool isSdkConnected() const { return sdk_connected_; }
  bool isCloudConnected() const { return cloud_connected_; }

  // The time the cloud client tells; applied only when it is plausible.
  void onTimeUpdated(int64_t seconds);
  void setClockSetter(ClockSetter setter) { clockSetter_ = std::move(setter); }
  void setStoreFactory(StoreFactory factory) { storeFactory_ = std::move(factory); }

  std::shared_ptr<BasicDevice> getDevice(const std::string& did);
  std::vector<std::weak_ptr<BasicDevice>> getAllDevices();
  std::string getTypeNameByModel(const std::string& model);
  std::string getModelByDid(const std::string& did);
  std::string getModelByCloudDid(const std::string& cloudDid);
  std::string getDidByCloudDid(const std::string& cloudDid);
  bool hasZ30Device(const std::string& cloudDid);
  std::string getDeviceMac(const std::string& id);
  void dumpStatus(nlohmann::json& out);

  void loadModelsToTypeMap();
  void loadDeviceConfig();
  void loadDevice(const std::string& did, const std::string& mac, const std::string& model, const std::string& version,
                  const std::string& cloudDid);
  std::shared_ptr<BasicDevice> createAndInitZ12DeviceByModeid(const std::string& model, const std::string& did,
                                                              const std::string& mac, const std::string& joinVersion,
                                                              bool isNewJoin);
  void updateDeviceListToDatabase();

  // A report of the online resource: marks the device alive or not and tells the local programs;
  // 0 when consumed, 1 when the report goes on.
  int onDeviceOnline(const std::string& did, const Value& value);
  // Reads the online resource of a device; the answer is routed like a report.
  void readOnlineState(const std::string& did);
  void handleReadOnlineStateResponse(int code, const nlohmann::json* reply);

 private:
  using GatewayResHandler = std::function<int(const std::string& did, const std::string& res, const Value& value)>;

  void writeCloudLinkState(bool connected);
  bool handleSpecialResValues(const std::string& did, const ResValueMap& values);
  bool onBacNetToSpecReport(const std::string& did, const ResValueMap& values, int rssi, bool heartbeat);
  void reportOnlineState(const std::string& did, bool online, bool isZ30);
  std::shared_ptr<iZ12DeviceUpload> z12Upload(const std::string& did);
  void addDevice(const std::shared_ptr<BasicDevice>& device);
  void sendQueryTime();

  std::weak_ptr<iConfigRead> wp_config_;
  std::weak_ptr<ZbMsg> wp_zb_msg_;
  std::weak_ptr<event_cpp::Loop> wp_loop_;
  std::weak_ptr<ISender> wp_sender_;
  std::unique_ptr<event_cpp::TimerEvent> maintenance_timer_;
  std::map<std::string, std::shared_ptr<BasicDevice>> devices_;
  std::map<std::string, std::weak_ptr<iZ12DeviceUpload>> z12_devices_upload_;
  std::map<std::string, std::weak_ptr<iZ12DeviceControl>> z12_devices_control_;
  std::map<std::string, std::weak_ptr<Z30Device>> z30_devices_upload_;      // by Zigbee did
  std::map<std::string, std::weak_ptr<BasicDevice>> z30_devices_control_;  // by cloud did
  std::map<std::string, GatewayResHandler> gateway_res_handlers_;
  std::shared_ptr<DeviceReports> reports_;
  std::function<void()> heartbeat_;
  std::function<void(int)> ota_progress_cb_;
  std::function<void(int)> ota_result_cb_;
  std::shared_ptr<DeviceConfigBox> device_config_box_;
  std::map<std::string, std::string> models_to_type_map_;
  bool sdk_connected_ = false;
  bool cloud_connected_ = false;
  std::shared_ptr<DatabaseAccessInterface> database_;
  ClockSetter clockSetter_;
  StoreFactory storeFactory_;
};

}  // namespace velk
