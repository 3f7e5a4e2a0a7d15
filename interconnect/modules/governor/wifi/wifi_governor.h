// The runtime's one Wi-Fi link: creates it (a Wi-Fi Direct group or access point with generated
// credentials, or a recorded group-client configuration), connects and disconnects a client or
// station, destroys it, and turns the system governor's state changes into link events for the
// one registered IWifiConnectionCallback (the connection manager). A busy flag refuses a second
// request while one is in progress; a one-shot watch timer on the runtime timer reports the
// time-out of a request that no event completed.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/timer/timer.h"
#include "common/wifi_link_config.h"
#include "governor/wifi/wifi_sys_governor.h"

namespace rux {

class IWifiConnectionCallback {
 public:
  virtual ~IWifiConnectionCallback() = default;
  virtual void onCreate(const WifiLinkInfo& info, unsigned phy_bus_id) = 0;
  virtual void onDestory(const ConnectionReason& reason, unsigned phy_bus_id) = 0;
  virtual void onConnect(const WifiLinkInfo& info, unsigned phy_bus_id) = 0;
  virtual void onDisconnect(const ConnectionReason& reason, unsigned phy_bus_id) = 0;
  virtual void onExcepted(const ConnectionReason& reason, unsigned phy_bus_id) = 0;
  virtual void onTimeout(const ConnectionReason& reason, unsigned phy_bus_id) = 0;
};

// Reason codes sent upward.
enum WifiLinkReason : int {
  kReasonDisconnected = 102,
  kReasonDestroyed = 103,
  kReasonSysState5 = 104,
  kReasonSysState6 = 105,
  kReasonPskIncorrect = 106,
  kReasonSysState8 = -5,
};

// Requests the watch timer watches.
enum WifiWatchCmd : int { kCmdNone = 0, kCmdCreate = 1, kCmdDestroy = 2, kCmdConnect = 5, kCmdDisconnect = 6 };

class WifiGovernor : public IWifiGovernorCallback, public ITimerCallback {
 public:
  static WifiGovernor& GetInstance();
  ~WifiGovernor() override;

  bool Init();
  bool Enable();
  bool Disable();
  bool RegisterCallback(IWifiConnectionCallback* cb);
  bool UnregisterCallback();
  bool IsBusy();
  static unsigned GenPhyBusId(const CreateOption& options);
  WifiLinkInfo GetConnectionInfo();
  int Create(const CreateOption& options);
  int Connect(const CreateOption& options);
  int Disconnect(int link_id);
  int Destory();

  bool onWifiDirectStateChanged(const WifiSysInfo& info) override;
  bool onWifiStationStateChanged(const WifiSysInfo& info) override;
  void OnTimer(const std::string& name) override;

  // The time-out code of a watched request.
  static int TimeoutCode(int cmd);
  // The link record's Wi-Fi status for a system-state code.
  static int DirectStatus(int state);
  static int StationStatus(int state);
  // The 32-bit MurmurHash2 byte hash that GenPhyBusId uses for SSIDs.
  static uint32_t Murmur2(const std::string& bytes, uint32_t seed);
  // Tests: back to the state of a fresh governor (callback kept).
  void Reset();

 private:
  WifiGovernor();
  // With the lock held: records a watch of cmd for ms, or ends the watch. The caller then runs
  // ApplyWatch without the lock, which brings the timer in line with the recorded watch: the
  // timer's own lock is taken before the governor's on the timer path, so the timer is never
  // started or stopped with the governor's lock held.
  void startWatchTimer(int ms, int cmd);
  void stopWatchTimer();
  void ApplyWatch();
  void Update(const WifiSysInfo& s, int status);
  void EndFailedJoin();  // under mutex_
  IWifiConnectionCallback* Callback() { return callback_.load(); }

  std::mutex timer_mu_;  // mWatchTimerPtr and its starts and stops; taken before mutex_
  std::mutex mutex_;     // everything below but callback_ and enabled_
  int cmd_ = kCmdNone;
  bool on_calling_ = false;
  uint32_t link_id_ = 0;
  WifiLinkInfo info_;
  std::atomic<IWifiConnectionCallback*> callback_{nullptr};
  std::atomic<bool> enabled_{false};
  std::shared_ptr<Timer> mWatchTimerPtr;
  // Set while the watch timer runs for cmd_; every event clears it, so an expiry that races an
  // event reports nothing.
  bool watch_armed_ = false;
  int watch_ms_ = 0;
  uint64_t watch_seq_ = 0;
  uint64_t applied_seq_ = 0;  // the watch the timer runs for; under timer_mu_
};

}  // namespace rux
