// Wi-Fi Direct through wpa_supplicant: runs a persistent group as owner, joins a peer's group as
// client, removes the group, and turns wpa_supplicant's events of the P2P interfaces into calls of
// a listener. Commands go through the bridge to interface kind 2; events arrive on the
// "WIFI Thread".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/wifi_link_config.h"

namespace WIFI {

class CWpaHelper;

// Link states reported by the helpers; the system governor uses further values of the same type.
enum WifiDirectState : int {
  kDirectNone = 0,
  kDirectConnected = 2,
  kDirectDisconnected = 3,
  kDirectPskIncorrect = 7,
};

class IWifiDirectListener {
 public:
  virtual ~IWifiDirectListener() = default;
  virtual void OnDeviceConnected(std::string peer_ip, std::string local_ip, std::string local_mac) = 0;
  virtual void OnDeviceDisconnected(std::string peer_ip) = 0;
  virtual void OnDevicePskIncorrect() = 0;
  virtual void OnAdvertisementStarted(std::string ssid, std::string mac, std::string passphrase, int role,
                                      int channel) = 0;
  virtual void OnAdvertisementStopped(std::string group_ifname) = 0;
  virtual void OnReserved1() {}
  virtual void OnReserved2() {}
  virtual void OnReserved3() {}
};

class WifiDirectHelper {
 public:
  static WifiDirectHelper& GetInstance();
  virtual ~WifiDirectHelper() = default;
  WifiDirectHelper(const WifiDirectHelper&) = delete;
  WifiDirectHelper& operator=(const WifiDirectHelper&) = delete;

  int Start(rux::WifiLinkConfig config, bool bCleanNetwork);
  int Stop();
  // Gives up a group-client join that is still under way (P2P_CANCEL), so that it cannot
  // complete later with nobody waiting for it.
  int CancelJoin();
  int GetStatus();
  void OnWpaEvent(std::string ifname, std::string event);

  void SetListener(IWifiDirectListener* listener) { m_pListener = listener; }
  // Test settings: the bridge to use and the pause before re-joining a group of the same SSID.
  void SetWpaHelper(CWpaHelper* helper) { m_pWpaHelper = helper; }
  void SetSameSsidPauseMs(int ms) { m_nSameSsidPauseMs = ms; }
  // Forgets everything kept between calls (groups, clients, reported events).
  void Reset();

 private:
  WifiDirectHelper();

  int _StartGO();
  int _StartGC();
  int _AddNetwork();
  int _SetNetworkPsk(int id);
  int _StopP2P();
  int _GetP2PInterfaceNum();
  int _GetInterfaceStatus();
  bool _IsSameSSID();
  void _GetNetWorkMap(std::map<std::string, int>& map);
  void _CleanOldP2PNetwork();
  void _EventGroupStartHandle(const std::string& text);
  void _EventGroupRemoveHandle();
  void _EventStationConnectedHandle(const std::string& text);
  void _EventStationDisConnectedHandle(const std::string& text);
  void _EventPskMismatchHandle();
  void _PskCheck();
  rux::WifiLinkConfig Config();
  std::string GroupName();
  IWifiDirectListener* Listener() { return m_pListener.load(); }

  std::atomic<IWifiDirectListener*> m_pListener{nullptr};
  std::atomic<CWpaHelper*> m_pWpaHelper;
  std::mutex m_mutex;  // the members below; never held while the listener runs
  std::map<std::string, std::string> m_clientMap;
  std::set<int> m_eventSet;
  int m_nInterfaceId = 2;
  rux::WifiLinkConfig m_config;
  std::string m_strGOIp;
  std::string m_strGroupName;
  bool m_bCleanNetwork = true;
  std::atomic<bool> m_bManualStop{false};
  int m_nSameSsidPauseMs = 2000;
};

}  // namespace WIFI
