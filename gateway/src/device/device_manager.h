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
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "contracts/config_read.h"
#include "contracts/device_reports.h"
#include "contracts/isender.h"
#include "contracts/join_commands.h"
#include "device/arming_list.h"
#include "device/basic_device.h"
#include "device/device_config_box.h"
#include "device/idevice_manager.h"
#include "device/iz12_device.h"
#include "device/z30_device.h"
#include "ota/run_after.h"
#include "storage/database_access_interface.h"
#include "zigbee_msg/zb_msg.h"
#include "zigbee_msg/zb_msg_handler.h"

namespace velk {

class DeviceManager : public ZbMsgHandler,
                      public iDeviceManager,
                      public ZbLinkObserver,
                      public iJoinCommands,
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
  // Flushes the property store; false when changes could not be written (said by the store).
  bool cleanup();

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
  // `from`: the bind address of the local program that asked, -1 for the cloud.
  void setZ12PropRequest(int id, const std::string& did, const std::string& name, const Value& value, int from = -1);
  int getZ12DeviceProps(int id, const std::string& did, const std::vector<std::string>& names,
                        nlohmann::json& result, bool refresh);
  void identifyDevice(const std::string& did) override;

  // Joining and leaving. A join window of a non-zero duration tells the indicator controller
  // (bind address 1) "scan_dev_join" and runs the join timer; its end without a join tells it
  // "dev_join_fail" once.
  void startDeviceJoin(int duration, int joinType, int joinMethod, const std::string& model, const std::string& mac,
                       const std::string& installCode) override;
  void stopDeviceJoin() override;
  // -1 without the Zigbee message layer, else 0.
  int closeDeviceJoin();
  void startAuthZ30Device(const std::string& did, const std::string& model, const std::string& mac,
                          const std::string& joinVersion);
  void onZ30AuthResult(std::weak_ptr<BasicDevice> device, const std::string& did, bool ok) override;
  void onZ30DeviceBound(const std::string& cloudDid, const std::string& model, const std::string& mac,
                        const std::string& version) override;
  void removeZ12Device(const std::string& did) override;
  void removeZ30Device(const std::string& cloudDid) override;
  void cleanDeviceList() override;
  void notifyPlovixStartDevJoin(uint16_t duration);
  void notifyPlovixDevJoinFail();
  void notifyPlovixDeleteDev();
  void notifyPlovixSubDeviceClicked() override;
  // Adds the firmware generation to a two-part model id; throws std::invalid_argument when the
  // join version's number does not begin with a digit.
  static std::string modelIdAmend(const std::string& model, const std::string& joinVersion);
  // Whether `did` is the firmware upgrade's target; if so the upgrade ends with result 12.
  bool isOtaDeviceRemoved(const std::string& did);
  // The models that announce Zigbee 3.0 but are handled as Zigbee 1.2 devices (configuration
  // file kForcedZ12ModelsFile, a JSON array of model ids).
  static constexpr const char* kForcedZ12ModelsFile = "z30_as_z12_models.conf";
  void loadForcedZ12Models();

  // Coordinator and network settings; each answers request `id` itself.
  void getZigbeeChannel(int id) override;
  void getZigbeeVersion(int id) override;
  void getCoordinatorInfo(int id) override;
  void setTransmitPower(double power, int id) override;
  void getTransmitPower(int id) override;
  void setSubdevDowngrade(int id, const std::string& did, bool allow) override;
  void setDevicePolling(int id, const std::string& did, int seconds) override;
  void setSubdevPreventAccidentalDeletion(const nlohmann::json& list, int id) override;
  void getSubdevPreventAccidentalDeletion(const nlohmann::json& list, int id) override;
  // The Wi-Fi router's signal strength, written to the coordinator.
  void routerSignal(int64_t rssi);
  // The firmware upgrade's target: a cloud did (the Zigbee 3.0 device holding it), a Zigbee did
  // as given, or "" for none.
  void setOtaDevice(const std::string& id);
  const std::string& otaDevice() const { return ota_device_did_; }
  // Writes a resource; cb gets the device's error code, or -5033 on a time-out.
  void writeResource(const std::string& did, const std::string& resource, const nlohmann::json& value,
                     std::function<void(int code)> cb);
  static constexpr const char* kCoordinatorInfoFile = "/data/zigbee/coordinator.info";
  void setCoordinatorInfoPath(const std::string& path) { coordinator_info_path_ = path; }

  // Zigbee 3.0 devices' answers and reports, passed on by cloud did.
  void respondZ30GetProp(int reqId, const std::string& cloudDid, int siid, int piid, int code,
                         const nlohmann::json& value) override;
  void respondZ30SetProp(int reqId, const std::string& cloudDid, int siid, int piid, int code) override;
  void respondZ30Action(int reqId, const std::string& cloudDid, int siid, int aiid, int code,
                        const nlohmann::json& out) override;
  void reportZ30Props(const std::string& cloudDid, const std::string& model, int siid, int piid,
                      const nlohmann::json& value) override;
  void reportZ30Event(const std::string& cloudDid, const std::string& model, int siid, int eiid,
                      const nlohmann::json& arguments) override;
  void reportZ30Keepalive(const std::string& cloudDid, int rssi, const std::string& mac) override;
  // Cloud spec commands for a Zigbee 3.0 device by cloud did; a code other than 0 means no device
  // took the command and the caller answers it.
  int getZ30Prop(int reqId, const std::string& cloudDid, int siid, int piid, bool direct);
  int setZ30Prop(int reqId, const std::string& cloudDid, int siid, int piid, const nlohmann::json& value);
  int doZ30Action(int reqId, const std::string& cloudDid, int siid, int aiid, const nlohmann::json& in);

  // The gateway heartbeat ("event.gw.heartbeat"), filled on a worker of the thread pool and sent
  // from the loop; nothing is sent without a thread pool or a sender.
  void sendHeartbeat();
  void setThreadPool(std::weak_ptr<thread_pool::ThreadPool> pool) { wp_thread_pool_ = std::move(pool); }

  // The arming lists of the security devices; made by initialize.
  std::shared_ptr<ArmingLists> getArmingLists() { return arming_lists_; }
  // The device reports (hub messages about devices); nothing is reported without them or without
  // a sender.
  std::shared_ptr<iDeviceReports> getDeviceReports() { return reports_; }
  void setDeviceReports(std::shared_ptr<iDeviceReports> reports) { reports_ = std::move(reports); }
  // Runs on the loop every maintenance tick while the cloud is connected; sendHeartbeat when unset.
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
  bool isSdkConnected() const override { return sdk_connected_; }
  bool isCloudConnected() const override { return cloud_connected_; }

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
  void onJoinWindowTimeout();
  void sendIndicatorWord(const char* word);
  void storeBackupFlagLater(const std::string& did);
  void runAfterSeconds(unsigned seconds, std::function<void()> fn);
  // The leave report of `id`, delayed when `did` is the firmware upgrade's target.
  void reportLeave(const std::string& id, const std::string& model, bool removedByRequest, const std::string& did);
  void eraseFromArmingLists(const std::string& id);
  void storeArmingLists();
  void sendAnswer(int code, int id);
  void sendObject(const nlohmann::json& answer);
  std::string toZigbeeDid(const std::string& did);
  void responseGetZigbeeChannel(int id, int code, const nlohmann::json* reply);
  // The code an answer to a setting carries: `timeoutCode` without an answer, the "error_code" of
  // the first (or last) result, -4004 when the answer cannot be read.
  int settingAnswerCode(int code, const nlohmann::json* reply, bool lastResult, int timeoutCode);
  bool isBacnetSwitch(const std::string& cloudDid);
  std::shared_ptr<Z30Device> z30Control(const std::string& cloudDid);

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
  std::shared_ptr<iDeviceReports> reports_;
  std::shared_ptr<ArmingLists> arming_lists_;
  std::function<void()> heartbeat_;
  std::function<void(int)> ota_progress_cb_;
  std::function<void(int)> ota_result_cb_;
  std::shared_ptr<DeviceConfigBox> device_config_box_;
  std::map<std::string, std::string> models_to_type_map_;
  std::unique_ptr<event_cpp::TimerEvent> join_timer_;
  int join_type_ = 0;
  int join_method_ = 0;
  std::string join_model_;
  std::string join_mac_;
  bool join_fail_notified_ = false;
  bool join_succeeded_ = false;
  std::string ota_device_did_;
  std::set<std::string> forced_z12_models_;
  std::string coordinator_info_path_ = kCoordinatorInfoFile;
  std::shared_ptr<DelayedCalls> delayed_;
  std::weak_ptr<thread_pool::ThreadPool> wp_thread_pool_;
  bool sdk_connected_ = false;
  bool cloud_connected_ = false;
  std::shared_ptr<DatabaseAccessInterface> database_;
  ClockSetter clockSetter_;
  StoreFactory storeFactory_;
};

}  // namespace velk
