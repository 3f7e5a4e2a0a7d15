/*
 * Runs the station link by sending wpa_supplicant text commands. Connect checks and records the
 * configuration, then reuses the network entry with that SSID or adds one, disables the previously
 * used entry and enables the chosen one. A successful return means the commands were accepted; the
 * outcome comes later through OnWpaEvent, which turns it into listener calls. The steps and event
 * handlers share m_config and m_nNetworkId, and hold m_mutex just to read or write them, not while
 * a command or the listener runs.
 */
#include "governor/wifi/wifi_station_helper.h"

#include <string.h>

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_cli_text.h"
#include "governor/wifi/wpa_helper.h"

namespace WIFI {

namespace {

const char* const kWifiStationHelperTag = "WifiStationHelper";

bool StationStartsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The SSID as a set_network value: quoted when its bytes are safe in a command, else in
// wpa_supplicant's unquoted hex form, which no byte of the name can break out of.
std::string SsidValue(const std::string& ssid) {
  if (IsSafeSsid(ssid)) return "\"" + ssid + "\"";
  return rux::ToHexString(ssid);
}

}  // namespace

WifiStationHelper& WifiStationHelper::GetInstance() {
  static WifiStationHelper instance;
  return instance;
}

WifiStationHelper::WifiStationHelper() : m_pWpaHelper(&CWpaHelper::GetInstance()) {}

// Forgets the local record and sends no command, so entries in wpa_supplicant stay as they are.
void WifiStationHelper::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nNetworkId = -1;
  m_config = rux::WifiLinkConfig();
}

rux::WifiLinkConfig WifiStationHelper::Config() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_config;
}

int WifiStationHelper::Connect(rux::WifiLinkConfig config) {
  RUX_LOGI(kWifiStationHelperTag, "handle Connect");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The later steps take no configuration and read this record instead. The connected and
    // disconnected handlers also go by it and ignore events unless its role is 3.
    m_config = config;
  }
  if (config.role != 3) {
    RUX_LOGE(kWifiStationHelperTag, "Incorrect role %d", config.role);
    return -1;
  }
  // An SSID has at most 32 bytes, and size() counts bytes, not characters. The passphrase is
  // placed between quotes in a command, so it is checked before any command is built.
  if (config.ssid.empty() || config.ssid.size() > 32 || !IsSafePassphrase(config.pwd)) {
    RUX_LOGW(kWifiStationHelperTag, "refused %s for the station: not usable as a command argument",
             config.ssid.empty() || config.ssid.size() > 32 ? "ssid" : "passphrase");
    return -1;
  }
  return _Connect();
}

int WifiStationHelper::_Connect() {
  std::map<std::string, int> networks;
  _GetNetWorkMap(networks);
  rux::WifiLinkConfig c = Config();
  int id;
  auto it = networks.find(c.ssid);
  // Reusing the entry keeps repeated connects from piling up networks, and rewriting its
  // passphrase lets a changed one take effect. If the list could not be read the map is empty and
  // a new entry is added.
  id = it == networks.end() ? _AddNetwork() : _SetNetworkPsk(it->second);
  if (id < 0) return -1;
  int previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    previous = m_nNetworkId;
  }
  // Must come before _EnableNetwork, because _DisableNetwork takes its id from m_nNetworkId, which
  // still holds the old one here. With previous 2 and id 5, network 2 is disabled and then 5
  // enabled. The result is not checked, so a failure here doesn't stop the connect.
  if (previous != -1 && previous != id) _DisableNetwork();
  return _EnableNetwork(id);
}

int WifiStationHelper::_AddNetwork() {
  CWpaHelper* wpa = m_pWpaHelper.load();
  rux::WifiLinkConfig c = Config();
  char reply[kWpaReplySize];
  if (wpa->SendCommand(m_nInterfaceId, "add_network", reply) != kCmdOk) return -1;
  // add_network answers with the number of the new entry, which the set_network commands below
  // address.
  int id = LeadingInt(reply);
  char cmd[512];
  snprintf(cmd, sizeof(cmd), "set_network %d ssid %s", id, SsidValue(c.ssid).c_str());
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) return -1;
  // The quotes matter: wpa_supplicant takes a quoted value as a passphrase and an unquoted one as
  // the raw key in 64 hex digits.
  snprintf(cmd, sizeof(cmd), "set_network %d psk \"%s\"", id, c.pwd.c_str());
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) return -1;
  snprintf(cmd, sizeof(cmd), "set_network %d key_mgmt WPA-PSK", id);
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) return -1;
  return id;
}

// Sends no SSID, since the entry was found by it, and returns the id it was given so that _Connect
// can treat both branches alike.
int WifiStationHelper::_SetNetworkPsk(int id) {
  CWpaHelper* wpa = m_pWpaHelper.load();
  rux::WifiLinkConfig c = Config();
  char cmd[512];
  char reply[kWpaReplySize];
  snprintf(cmd, sizeof(cmd), "set_network %d psk \"%s\"", id, c.pwd.c_str());
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) return -1;
  snprintf(cmd, sizeof(cmd), "set_network %d key_mgmt WPA-PSK", id);
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) return -1;
  return id;
}

void WifiStationHelper::_GetNetWorkMap(std::map<std::string, int>& map) {
  char reply[kWpaReplySize];
  if (m_pWpaHelper.load()->SendCommand(m_nInterfaceId, "list_networks", reply) != kCmdOk) {
    RUX_LOGE(kWifiStationHelperTag, "Get network list failed");
    return;
  }
  for (const auto& n : ParseStationNetworks(reply)) {
    RUX_LOGD(kWifiStationHelperTag, "find network: %d  %s", n.second, n.first.c_str());
    // If two entries share an SSID, the one listed later wins.
    map[n.first] = n.second;
  }
}

int WifiStationHelper::_EnableNetwork(int id) {
  RUX_LOGD(kWifiStationHelperTag, "_EnableNetwork");
  CWpaHelper* wpa = m_pWpaHelper.load();
  char cmd[512];
  char reply[kWpaReplySize];
  snprintf(cmd, sizeof(cmd), "enable_network %d", id);
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) == kCmdOk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nNetworkId = id;
  } else {
    RUX_LOGE(kWifiStationHelperTag, "_EnableNetwork failed %d", id);
  }
  // The return value is the result of this command; a failed enable_network above is logged and
  // does not end the method.
  int r = wpa->SendCommandExpectOk(m_nInterfaceId, "reconnect", reply);
  if (r != kCmdOk) {
    RUX_LOGE(kWifiStationHelperTag, "_EnableNetwork failed when reconnect %d", id);
  } else {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nNetworkId = id;
  }
  return r;
}

int WifiStationHelper::_DisableNetwork() {
  RUX_LOGD(kWifiStationHelperTag, "_DisableNetwork");
  int id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_nNetworkId;
  }
  char cmd[512];
  char reply[kWpaReplySize];
  snprintf(cmd, sizeof(cmd), "disable_network %d", id);
  int r = m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, cmd, reply);
  // The id is forgotten on success only, so a failed disconnect can be tried again on the same
  // network.
  if (r == kCmdOk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nNetworkId = -1;
  } else {
    RUX_LOGE(kWifiStationHelperTag, "_DisableNetwork failed %d", id);
  }
  return r;
}

int WifiStationHelper::Disconnect() {
  RUX_LOGI(kWifiStationHelperTag, "handle Disconnect");
  return _DisableNetwork();
}

// Gives 0 for disconnected, 1 for connected and 255 for the rest: a failed command, a reply
// without a state, or a state in between such as SCANNING. WifiGovernor::Connect takes 1 as
// "already connected".
int WifiStationHelper::_GetInterfaceStatus() {
  char reply[kWpaReplySize];
  if (m_pWpaHelper.load()->SendCommand(m_nInterfaceId, "status", reply) != kCmdOk) {
    RUX_LOGE(kWifiStationHelperTag, "Get status failed");
    return 255;
  }
  std::string r = reply;
  if (r.find("wpa_state=DISCONNECTED") != std::string::npos) return 0;
  if (r.find("wpa_state=COMPLETED") != std::string::npos) return 1;
  if (r.find("wpa_state=") != std::string::npos) {
    RUX_LOGW(kWifiStationHelperTag, "current status is %s", StatusState(r).c_str());
  } else {
    RUX_LOGE(kWifiStationHelperTag, "cannot get current status");
  }
  return 255;
}

int WifiStationHelper::GetStatus() { return _GetInterfaceStatus(); }

// The trailing space in the two prefixes makes the whole event name match. Events that fit none of
// the three tests are dropped.
void WifiStationHelper::OnWpaEvent(std::string ifname, std::string event) {
  if (StationStartsWith(event, "CTRL-EVENT-CONNECTED ")) {
    _EventConnectedHandle(ifname);
  } else if (StationStartsWith(event, "CTRL-EVENT-DISCONNECTED ")) {
    _EventDisconnectedHandle();
  } else if (event.find("P2P-PERSISTENT-PSK-FAIL") != std::string::npos) {
    _EventPskFailHandle();
  }
}

void WifiStationHelper::_EventConnectedHandle(const std::string& ifname) {
  rux::WifiLinkConfig c = Config();
  if (c.role != 3) return;
  WifiStationInfo info;
  info.ssid = c.ssid;
  CWpaHelper* wpa = m_pWpaHelper.load();
  // The event tells that the radio link is up, not that there is an address, so a failed DHCP run
  // is reported as a failed connect. The peer's address is looked up afterwards because it is read
  // from the interface's route. Of the addresses in info, peer_ip is the one filled in.
  bool ok = wpa->TriggerDhcp(ifname) == 0;
  if (ok) info.peer_ip = wpa->FindGOIPFromRoute(ifname);
  if (IWifiStationListener* l = m_pListener.load()) l->OnWifiNativeConnectResult(info, ok);
}

void WifiStationHelper::_EventDisconnectedHandle() {
  rux::WifiLinkConfig c = Config();
  if (c.role != 3) return;
  WifiStationInfo info;
  info.ssid = c.ssid;
  if (IWifiStationListener* l = m_pListener.load()) l->OnWifiNativeDisconnected(info);
}

// A rejected passphrase reaches the listener as an unsuccessful connect result that carries the
// SSID alone.
void WifiStationHelper::_EventPskFailHandle() {
  WifiStationInfo info;
  info.ssid = Config().ssid;
  if (IWifiStationListener* l = m_pListener.load()) l->OnWifiNativeConnectResult(info, false);
}

}  // namespace WIFI
