// The station link through wpa_supplicant: connects the station interface to a WPA-PSK network,
// disconnects it, and reports the outcome and later link loss to a listener. Commands go through
// the bridge to interface kind 0; events arrive on the "WIFI Thread".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/wifi_link_config.h"

namespace WIFI {

class CWpaHelper;

struct WifiStationInfo {
  std::string ssid;
  std::string local_ip;
  std::string local_mac;
  std::string peer_ip;
  std::string peer_mac;
};

class IWifiStationListener {
 public:
  virtual ~IWifiStationListener() = default;
  virtual void OnWifiNativeConnectResult(WifiStationInfo info, bool success) = 0;
  virtual void OnWifiNativeDisconnected(WifiStationInfo info) = 0;
};

class WifiStationHelper {
 public:
  static WifiStationHelper& GetInstance();
  virtual ~WifiStationHelper() = default;
  WifiStationHelper(const WifiStationHelper&) = delete;
  WifiStationHelper& operator=(const WifiStationHelper&) = delete;

  int Connect(rux::WifiLinkConfig config);
  int Disconnect();
  int GetStatus();
  void OnWpaEvent(std::string ifname, std::string event);

  void SetListener(IWifiStationListener* listener) { m_pListener = listener; }
  void SetWpaHelper(CWpaHelper* helper) { m_pWpaHelper = helper; }
  void Reset();

 private:
  WifiStationHelper();

  int _Connect();
  int _AddNetwork();
  int _SetNetworkPsk(int id);
  int _EnableNetwork(int id);
  int _DisableNetwork();
  void _GetNetWorkMap(std::map<std::string, int>& map);
  int _GetInterfaceStatus();
  void _EventConnectedHandle(const std::string& ifname);
  void _EventDisconnectedHandle();
  void _EventPskFailHandle();
  rux::WifiLinkConfig Config();

  std::atomic<IWifiStationListener*> m_pListener{nullptr};
  std::atomic<CWpaHelper*> m_pWpaHelper;
  std::mutex m_mutex;  // m_config and m_nNetworkId; never held while the listener runs
  int m_nInterfaceId = 0;
  int m_nNetworkId = -1;
  rux::WifiLinkConfig m_config;
};

}  // namespace WIFI
