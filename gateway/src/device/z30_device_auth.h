// The authentication of one Zigbee 3.0 device with the cloud: read the cloud did from the device,
// ask the cloud for a random code, write it to the device, take the device's confirmation, and
// bind the device at the cloud. Nine states with fixed names and codes, four ten-second watch
// timers, retry counters for the did read and the confirmation. The device owns it, stores every
// state name and does the Zigbee side through iDeviceAdapter; the cloud side goes through the
// sender. The random code and the confirmation stay in memory and are never logged. Loop thread
// only; every timer and answer callback holds a weak reference and does nothing once it is gone.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "contracts/isender.h"
#include "device/idevice_adapter.h"

namespace velk {

enum AuthStatus : int {
  kAuthUndo = 1001,
  kAuthReadingDid = 1002,
  kAuthGotDid = 1003,
  kAuthRequestingRandomCode = 1004,
  kAuthWaitingConfirm = 1005,
  kAuthGotConfirm = 1006,
  kAuthBinding = 1007,
  kAuthDone = 1008,
  kAuthFailed = 1009,
};

class Authenticator : public std::enable_shared_from_this<Authenticator> {
 public:
  static constexpr int kWatchSeconds = 10;
  static constexpr int kRequestTimeoutSeconds = 5;
  static constexpr int kDidFailureLimit = 4;
  static constexpr int kDidTimeoutLimit = 3;
  static constexpr int kConfirmRetryLimit = 3;

  // State name to code: the nine states and no others.
  static const std::map<std::string, int>& statusMap();
  // The name of a code; "" for a code that is not a state.
  static std::string statusName(int code);

  // The device must be alive: the four timers come from it.
  Authenticator(std::weak_ptr<iDeviceAdapter> adapter, std::shared_ptr<ISender> sender);
  ~Authenticator();

  // Arms the four timers' callbacks; needs a shared owner.
  bool initialize();
  // Enters the named state and runs its entry action; false for a name that is not a state.
  bool start(const std::string& name);
  // Stops every timer and returns to "Undo" without telling the device.
  void stop();
  // The result of a did read; empty when it failed.
  void onGotDid(const std::string& did);
  // The device's confirmation of the random code.
  void onConfirm(const std::string& value);
  // A link the machine may be waiting for came up: a state that stopped for a link runs again.
  void onLinkUp();

  void changeStatus(int code, bool run);
  void doStatusMachine();
  int status() const { return status_; }

 private:
  void restart(event_cpp::TimerEvent* timer);
  void onDidTimeout();
  void onConfirmTimeout();
  void requestRandomCode();
  void getRandomCallback(const nlohmann::json& answer);
  void bindWithCloud();
  void bindWithCloudCallback(int code, const nlohmann::json& answer);
  void sendKeepalive();

  std::weak_ptr<ISender> sender_;
  std::weak_ptr<iDeviceAdapter> adapter_;
  std::unique_ptr<event_cpp::TimerEvent> randomTimer_;
  std::unique_ptr<event_cpp::TimerEvent> bindTimer_;
  std::unique_ptr<event_cpp::TimerEvent> didTimer_;
  std::unique_ptr<event_cpp::TimerEvent> confirmTimer_;
  int status_ = kAuthUndo;
  std::string randomCode_;
  std::string confirm_;
  int bindRequestId_ = 0;
  int confirmRetries_ = 0;
  int didFailures_ = 0;
  int didTimeouts_ = 0;
  bool confirmTaken_ = false;
  // A confirmation was taken while the cloud link was down: binding waits for the link.
  bool bindWaitsForCloud_ = false;
};

}  // namespace velk
