// The layer between the Wi-Fi governor and the Wi-Fi Direct and station helpers: starts and stops
// groups, connects and disconnects, answers status queries, keeps one state record for the
// Wi-Fi Direct side and one for the station side, and forwards every helper event with a copy of
// the updated record to the registered governor callback. Building it starts the command client.
#pragma once

#include <atomic>
#include <mutex>

#include "common/wifi_link_config.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_station_helper.h"

namespace rux {

// Direct-state codes of WifiSysInfo.state on the Wi-Fi Direct side.
enum WifiSysDirectState : int {
  kSysInitial = 0,
  kSysStarted = 1,
  kSysPeerConnected = 2,
  kSysPeerDisconnected = 3,
  kSysStopped = 4,
  kSysStoppedNoPeer = 6,
  kSysPskIncorrect = 7,
};
// Station-state codes.
enum WifiSysStationState : int { kStaDisconnected = 0, kStaConnected = 1, kStaConnecting = 2, kStaFailed = 3 };

class IWifiGovernorCallback {
 public:
  virtual ~IWifiGovernorCallback() = default;
  virtual bool onWifiDirectStateChanged(const WifiSysInfo& info) = 0;
  virtual bool onWifiStationStateChanged(const WifiSysInfo& info) = 0;
};

class WifiSysGovernor : public WIFI::IWifiDirectListener, public WIFI::IWifiStationListener {
 public:
  static WifiSysGovernor& GetInstance();
  ~WifiSysGovernor() override;

  bool RegisterCallback(IWifiGovernorCallback* cb);
  bool UnregisterCallback();
  int Start(const WifiLinkConfig& config);
  int Stop(const WifiLinkConfig& config);
  int GetStatus(const WifiLinkConfig& config);
  int Connect(const WifiLinkConfig& config);
  // Ends a join of this configuration that timed out; Wi-Fi Direct client roles only.
  void CancelJoin(const WifiLinkConfig& config);
  int Disconnect();

  void OnDeviceConnected(std::string peer_ip, std::string local_ip, std::string local_mac) override;
  void OnDeviceDisconnected(std::string peer_ip) override;
  void OnDevicePskIncorrect() override;
  void OnAdvertisementStarted(std::string ssid, std::string mac, std::string passphrase, int role,
                              int channel) override;
  void OnAdvertisementStopped(std::string group_ifname) override;
  void OnWifiNativeConnectResult(WIFI::WifiStationInfo info, bool success) override;
  void OnWifiNativeDisconnected(WIFI::WifiStationInfo info) override;

  // Tests: forget both records.
  void Reset();

 private:
  WifiSysGovernor();
  void ReportDirect(const WifiSysInfo& copy, const char* missing);
  void ReportStation(const WifiSysInfo& copy);

  WIFI::WifiDirectHelper* direct_;
  WIFI::WifiStationHelper* station_;
  std::atomic<IWifiGovernorCallback*> callback_{nullptr};
  std::mutex mutex_;  // helper calls of Start and Connect, and the records below
  WifiSysInfo direct_state_;
  WifiSysInfo station_state_;
  bool peer_joined_ = false;
};

}  // namespace rux
