// A Zigbee 3.0 device: it speaks the cloud's property model itself (service, property, event and
// action numbers), so cloud requests pass through as spec commands and its spec reports go up
// unchanged, addressed by its cloud did. Before it may talk to the cloud it authenticates through
// its Authenticator; reports and events that arrive meanwhile are held back in one bounded queue
// and replayed in order once it is bound, so nothing reaches the cloud without a cloud did.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/basic_device.h"
#include "device/idevice_adapter.h"
#include "device/iz30_device.h"
#include "device/z30_device_auth.h"

namespace velk {

class Z30Device : public BasicDevice, public iZ30DeviceUpload, public iZ30DeviceControl, public iDeviceAdapter {
 public:
  // Held-back reports beyond this many are dropped.
  static constexpr size_t kPendingLimit = 201;
  static constexpr int64_t kKeepaliveSeconds = 360;
  static constexpr uint16_t kSpecTimeoutSeconds = 10;
  static constexpr uint16_t kDidReadTimeoutSeconds = 5;

  explicit Z30Device(std::weak_ptr<iDeviceManager> manager) : BasicDevice(std::move(manager)) {}
  ~Z30Device() override;

  // iDevice
  bool init(const std::string& did, const std::string& model, const std::string& mac, const std::string& version,
            bool isNewJoin) override;
  bool start() override;
  void setKorvexDid(const std::string& did) override { korvexDid_ = did; }
  std::string getDid() override { return did_; }
  std::string getKorvexDid() override { return korvexDid_; }
  std::string getModel() override { return model_; }
  int getProtocolType() override { return kProtocolZ30; }
  void dumpDeviceInfo(nlohmann::json& out) override;
  bool isAlive() override { return alive_; }
  void setAlive(bool alive) override { BasicDevice::setAlive(alive); }
  bool updateProperty(const std::string& name, const Value& value, bool flag) override;

  // iZ30DeviceUpload
  void onReport(const nlohmann::json& specList, int rssi) override;
  void onResourceReport(const ResValueMap&, int, bool) override {}
  void onSpecialResource(const std::string& resName, const std::string& value) override;
  // A link coming up resumes an authentication that stopped to wait for it.
  void onSdkConnected() override;
  void onSdkDisconnected() override {}
  void onCloudConnected() override;
  void onCloudDisconnected() override {}
  bool isAuthenticating() override { return authStatus_ != "AuthDone"; }

  // iZ30DeviceControl
  int getPropRequest(int requestId, int siid, int piid, bool direct) override;
  int setPropRequest(int requestId, int siid, int piid, const nlohmann::json& value) override;
  int doActionRequest(int requestId, int siid, int aiid, const nlohmann::json& in) override;
  int getRssi() override { return rssi_; }
  int64_t getLastKeepalive() override { return lastKeepalive_; }
  bool getProperty(const std::string& name, Value& out) override { return BasicDevice::getProperty(name, out); }

  // iDeviceAdapter
  void setAuthStatus(const std::string& name) override;
  bool isSdkConnected() override;
  bool isCloudConnected() override;
  std::string deviceDid() override { return did_; }
  std::string deviceKorvexDid() override { return korvexDid_; }
  std::string deviceModel() override { return model_; }
  int deviceRssi() override { return rssi_; }
  void requestKorvexDid() override;
  void onGotKorvexDid(const std::string& did, bool ok) override;
  void onRandomcode(const std::string& code) override;
  void onResult(bool ok) override;
  event_cpp::TimerEvent* newTimerEvent() override;

  // One reported property; true when the store changed.
  virtual bool handlePropReport(int siid, int piid, const nlohmann::json& value);
  // One reported event.
  virtual void handleEventReport(int siid, int eiid, const nlohmann::json& arguments);

  const std::string& authStatus() const { return authStatus_; }
  std::shared_ptr<Authenticator> authenticator() const { return authenticator_; }
  size_t pendingCount() const { return pendingReports_.size(); }

  static std::pair<int, int> parsePropKey(const std::string& key);
  static std::string makePropKey(int siid, int piid);

 protected:
  enum class RequestKind { kGet, kSet, kAction };

  void startAuth();
  void handleGetKorvexDidResponse(int code, const nlohmann::json* reply);
  void handleRequestRsp(RequestKind kind, int requestId, int siid, int number, int code, const nlohmann::json* reply);
  void replayPendingReports();
  void holdBack(bool isEvent, int siid, int number, const nlohmann::json& value);
  // Stops the authenticator and lets the loop destroy it after the current callback.
  void dropAuthenticator();

  void respondGet(int requestId, int siid, int piid, int code, const nlohmann::json& value);
  void respondSet(int requestId, int siid, int piid, int code);
  void respondAction(int requestId, int siid, int aiid, int code, const nlohmann::json& out);
  void reportEvent(int siid, int eiid, const nlohmann::json& arguments);
  void reportProps(int siid, int piid, const nlohmann::json& value);
  void sendKeepalive();

  struct PendingReport {
    bool isEvent;
    nlohmann::json value;  // the property value, or the event's arguments
    int number;            // piid, or eiid for an event
    int siid;
  };

  std::string korvexDid_;
  int64_t lastKeepalive_ = 0;
  int rssi_ = 0;
  std::deque<PendingReport> pendingReports_;
  std::string authStatus_ = "Undo";
  std::shared_ptr<Authenticator> authenticator_;
};

}  // namespace velk
