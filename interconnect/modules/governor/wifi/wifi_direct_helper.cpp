/*
 * Runs a Wi-Fi Direct link by sending text commands to wpa_supplicant and turning its event lines
 * into listener calls. Start stores the config and hands over to _StartGO or _StartGC, which work
 * on copies of it; their return value tells only how the request went, while the group itself is
 * reported later through OnWpaEvent. The group name connects the two halves: the control directory
 * scan and the group-started event both set it, and Stop and the station handlers use it. State
 * behind m_mutex is copied out before a command is sent or the listener is called. While this code
 * tears down a group for its own restart, m_bManualStop makes OnWpaEvent drop what arrives.
 */
#include "governor/wifi/wifi_direct_helper.h"

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "base/utils/shell_util.h"
#include "common/net_common_api.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_cli_text.h"
#include "governor/wifi/wpa_helper.h"

namespace WIFI {

namespace {

const char* const kWifiDirectHelperTag = "WifiDirectHelper";

// compare() clamps the length to what s holds, so an event shorter than the prefix gives false and
// does not throw.
bool DirectStartsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Names of the control directory's entries, "." and ".." left out; false when it cannot be read.
bool ListControlDir(const std::string& dir, std::vector<std::string>& names) {
  if (dir.empty()) {
    RUX_LOGE(kWifiDirectHelperTag, "Can not find wpa socket file path");
    return false;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Copied into a string, because the next readdir call may overwrite the entry. Names are
    // appended, so the caller passes in an empty vector.
    names.push_back(e->d_name);
  }
  closedir(d);
  return true;
}

}  // namespace

WifiDirectHelper& WifiDirectHelper::GetInstance() {
  static WifiDirectHelper instance;
  return instance;
}

// The bridge can be swapped through SetWpaHelper, so the methods load the atomic pointer when they
// run and do not cache it elsewhere.
WifiDirectHelper::WifiDirectHelper() : m_pWpaHelper(&CWpaHelper::GetInstance()) {}

// The listener, the bridge and the pause length survive a reset; only what the link itself
// gathered goes back to its defaults.
void WifiDirectHelper::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clientMap.clear();
  m_eventSet.clear();
  m_config = rux::WifiLinkConfig();
  m_strGOIp.clear();
  m_strGroupName.clear();
  m_bCleanNetwork = true;
  m_bManualStop = false;
}

// Hands out a copy, so commands can be built without the lock. m_mutex is not recursive: calling
// this or GroupName while holding it would deadlock.
rux::WifiLinkConfig WifiDirectHelper::Config() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_config;
}

std::string WifiDirectHelper::GroupName() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_strGroupName;
}

// Returns 4 when the SSID or passphrase is empty, and -1 for a refused value, an unsuitable link
// state or an unknown role. Otherwise the result of the last command is passed on.
int WifiDirectHelper::Start(rux::WifiLinkConfig config, bool bCleanNetwork) {
  RUX_LOGI(kWifiDirectHelperTag, "handle Start");
  // Values below 1000 are channel numbers, larger ones are already MHz: 5180 stays as it is, while
  // a channel that converts to 0 becomes 2442. From here on config.channel is a frequency, which
  // the freq= arguments and the comparison in _EventGroupStartHandle rely on.
  if (config.channel < 1000) {
    int freq = ChannelToFrequency(config.channel);
    config.channel = freq != 0 ? freq : 2442;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    m_bCleanNetwork = bCleanNetwork;
    // A wrong-passphrase report is given once per attempt; without this, one left from the
    // previous attempt would silence the next.
    m_eventSet.clear();
  }
  // The SSID and passphrase of a join come from peers: they are checked before any command is
  // built, so none of their bytes can add or change a command's arguments.
  bool group_role = config.role == 0 || config.role == 1 || config.role == 4;
  // Empty values pass this test on purpose of the flow below: _StartGO and _StartGC answer them
  // with 4 instead of -1.
  if (group_role && !config.ssid.empty() && !config.pwd.empty() &&
      (!IsSafeSsid(config.ssid) || !IsSafePassphrase(config.pwd))) {
    RUX_LOGW(kWifiDirectHelperTag, "refused %s for the group: not usable as a command argument",
             IsSafeSsid(config.ssid) ? "passphrase" : "ssid");
    return -1;
  }
  if (bCleanNetwork) _CleanOldP2PNetwork();
  if (config.role == 0) {
    int r = _StartGO();
    if (r == 0) return 0;
    // The second attempt begins from a bare state: groups are removed and stored networks deleted,
    // even when bCleanNetwork is false. The flag covers just the teardown, so the listener does
    // not take it for the end of a group, and it must be down again before _StartGO, or the new
    // group's events would be lost.
    m_bManualStop = true;
    _StopP2P();
    _CleanOldP2PNetwork();
    m_bManualStop = false;
    return _StartGO();
  }
  if (config.role == 1 || config.role == 4) return _StartGC();
  RUX_LOGE(kWifiDirectHelperTag, "Incorrect role %d", config.role);
  return -1;
}

// Starts a persistent group: looks for a stored network with the configured SSID, creates one if
// there is none, then starts the group from its id. Start calls it a second time after a failure,
// so it has to work from whatever state the first run left.
int WifiDirectHelper::_StartGO() {
  std::map<std::string, int> networks;
  _GetNetWorkMap(networks);
  rux::WifiLinkConfig c = Config();
  if (c.ssid.empty() || c.pwd.empty()) {
    RUX_LOGW(kWifiDirectHelperTag, "have no ssid or pwd config");
    return 4;
  }
  // This call also rescans the control directory and may update m_strGroupName, so m_mutex must
  // not be held here.
  if (_GetInterfaceStatus() != kDirectDisconnected) {
    RUX_LOGW(kWifiDirectHelperTag, "p2p under incorrect state when start GO");
    return -1;
  }
  int id;
  auto it = networks.find(c.ssid);
  // A stored network with the same SSID is used again and only its passphrase is refreshed, so
  // repeated starts do not pile up entries in wpa_supplicant.
  if (it != networks.end()) {
    id = _SetNetworkPsk(it->second);
  } else {
    id = _AddNetwork();
    if (id >= 0) networks[c.ssid] = id;
  }
  if (id == -1) {
    RUX_LOGE(kWifiDirectHelperTag, "can not find network id for [%s]", c.ssid.c_str());
    return -1;
  }
  char cmd[512];
  // With id 3 and 2442 MHz the finished command is "p2p_group_add vht persistent=3 freq=2442".
  // Each part is written at offset n, over the terminator of the part before it.
  int n = snprintf(cmd, sizeof(cmd), "p2p_group_add vht");
  n += snprintf(cmd + n, sizeof(cmd) - n, " persistent=%d", id);
  if (c.channel != 0) snprintf(cmd + n, sizeof(cmd) - n, " freq=%d", c.channel);
  char reply[kWpaReplySize];
  return m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, cmd, reply);
}

// add_network answers with the new id as text, and the set_network commands then fill that entry
// in. A refused set_network is logged and the id is still returned, so -1 from the first check
// stands for a failed add_network.
int WifiDirectHelper::_AddNetwork() {
  CWpaHelper* wpa = m_pWpaHelper.load();
  rux::WifiLinkConfig c = Config();
  char reply[kWpaReplySize];
  if (wpa->SendCommand(m_nInterfaceId, "add_network", reply) != kCmdOk) return -1;
  int id = LeadingInt(reply);
  char cmd[512];
  snprintf(cmd, sizeof(cmd), "set_network %d ssid \"%s\"", id, c.ssid.c_str());
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk)
    RUX_LOGE(kWifiDirectHelperTag, "Set ssid failed, id:%d\n", id);
  snprintf(cmd, sizeof(cmd), "set_network %d psk \"%s\"", id, c.pwd.c_str());
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk)
    RUX_LOGE(kWifiDirectHelperTag, "Set psk failed\n");
  // Mode 3 is the P2P group owner in wpa_supplicant, and disabled 2 below marks the entry as a
  // persistent group. p2p_group_add with persistent= accepts only entries marked that way.
  snprintf(cmd, sizeof(cmd), "set_network %d mode 3", id);
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk)
    RUX_LOGE(kWifiDirectHelperTag, "Set mode failed\n");
  snprintf(cmd, sizeof(cmd), "set_network %d disabled 2", id);
  if (wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk)
    RUX_LOGE(kWifiDirectHelperTag, "Set disabled failed\n");
  return id;
}

// Returns the id it was given, so _StartGO can treat a reused network and a new one alike.
int WifiDirectHelper::_SetNetworkPsk(int id) {
  rux::WifiLinkConfig c = Config();
  char cmd[512];
  char reply[kWpaReplySize];
  snprintf(cmd, sizeof(cmd), "set_network %d psk \"%s\"", id, c.pwd.c_str());
  if (m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, cmd, reply) != kCmdOk) {
    RUX_LOGE(kWifiDirectHelperTag, "Set psk failed\n");
  }
  return id;
}

// Joins a group with SSID and passphrase. An existing link is taken down first; a state that is
// neither connected nor disconnected ends the attempt with -1.
int WifiDirectHelper::_StartGC() {
  rux::WifiLinkConfig c = Config();
  if (c.ssid.empty() || c.pwd.empty()) {
    RUX_LOGW(kWifiDirectHelperTag, "have no ssid or pwd config");
    return 4;
  }
  char cmd[512];
  snprintf(cmd, sizeof(cmd), "p2p_quick_connect  ssid=%s passphrase=%s freq=%d", c.ssid.c_str(), c.pwd.c_str(),
           c.channel);
  int s = _GetInterfaceStatus();
  if (s == kDirectConnected) {
    // Has to be asked before _StopP2P: the check queries the live group interface, which is gone
    // afterwards. It reads the group name that _GetInterfaceStatus has just refreshed.
    bool same = _IsSameSSID();
    m_bManualStop = true;
    _StopP2P();
    // The pause applies only when the group being left has the SSID about to be joined.
    // m_bManualStop stays set during it, so late events of the old group are dropped as well.
    if (same) std::this_thread::sleep_for(std::chrono::milliseconds(m_nSameSsidPauseMs));
    m_bManualStop = false;
  } else if (s != kDirectDisconnected) {
    RUX_LOGW(kWifiDirectHelperTag, "p2p under incorrect state when start GC");
    return -1;
  }
  char reply[kWpaReplySize];
  return m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, cmd, reply);
}

// m_bManualStop is left alone here, so the removal event still reaches the listener through
// _EventGroupRemoveHandle, which also clears m_strGroupName.
int WifiDirectHelper::Stop() {
  RUX_LOGI(kWifiDirectHelperTag, "handle Stop");
  std::string group;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventSet.clear();
    group = m_strGroupName;
  }
  // Without a usable name it falls back to _StopP2P, which disconnects and tries the P2P entries
  // of the control directory one by one.
  if (!group.empty() && IsSafeIfname(group)) {
    char cmd[512];
    char reply[kWpaReplySize];
    snprintf(cmd, sizeof(cmd), "p2p_group_remove %s", group.c_str());
    return m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, cmd, reply);
  }
  RUX_LOGW(kWifiDirectHelperTag, "p2p under incorrect state when stop group");
  return _StopP2P();
}

int WifiDirectHelper::CancelJoin() {
  RUX_LOGI(kWifiDirectHelperTag, "handle CancelJoin");
  char reply[kWpaReplySize];
  const int r = m_pWpaHelper.load()->SendCommandExpectOk(m_nInterfaceId, "p2p_cancel", reply);
  if (r != kCmdOk) RUX_LOGW(kWifiDirectHelperTag, "p2p_cancel not taken: %d", r);
  return r;
}

// Returns 0 once a control directory entry with "p2p" in its name was found, whatever the removal
// commands answered, and -1 when there was none or the directory could not be read.
int WifiDirectHelper::_StopP2P() {
  RUX_LOGI(kWifiDirectHelperTag, "handle _StopP2P");
  CWpaHelper* wpa = m_pWpaHelper.load();
  char reply[kWpaReplySize];
  wpa->SendCommandExpectOk(m_nInterfaceId, "disconnect", reply);
  std::vector<std::string> names;
  if (!ListControlDir(wpa->ControlDir(), names)) return -1;
  bool any = false;
  for (const std::string& name : names) {
    RUX_LOGD(kWifiDirectHelperTag, "interface: %s", name.c_str());
    // Matches the device interface as well as group interfaces, for example both "p2p0" and
    // "p2p-p2p0-3".
    if (name.find("p2p") == std::string::npos) continue;
    any = true;
    if (!IsSafeIfname(name)) continue;  // never put an odd name into a command
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "p2p_group_remove %s", name.c_str());
    wpa->SendCommandExpectOk(m_nInterfaceId, cmd, reply);
    RUX_LOGD(kWifiDirectHelperTag, "stop group %s", name.c_str());
  }
  return any ? 0 : -1;
}

// Counts the P2P control sockets and, as a side effect, records the group interface. With "p2p0"
// and "p2p-p2p0-3" present it returns 2 and sets m_strGroupName to the second. If several names
// contain "p2p-", the last one read stays; if none does, the old name is kept.
int WifiDirectHelper::_GetP2PInterfaceNum() {
  std::vector<std::string> names;
  if (!ListControlDir(m_pWpaHelper.load()->ControlDir(), names)) return 0;
  int count = 0;
  for (const std::string& name : names) {
    if (name.find("p2p") == std::string::npos) continue;
    count++;
    if (name.find("p2p-") != std::string::npos) {
      RUX_LOGI(kWifiDirectHelperTag, "Gruop name %s", name.c_str());
      // Locked for the single assignment, so the directory is read without holding up other
      // threads.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_strGroupName = name;
    }
  }
  return count;
}

// Derives the link state from the number of P2P sockets first and from the "status" reply second.
// A group interface next to the device interface makes two, which counts as connected without
// asking wpa_supplicant.
int WifiDirectHelper::_GetInterfaceStatus() {
  if (_GetP2PInterfaceNum() != 1) return kDirectConnected;
  char reply[kWpaReplySize];
  if (m_pWpaHelper.load()->SendCommand(m_nInterfaceId, "status", reply) != kCmdOk) {
    RUX_LOGE(kWifiDirectHelperTag, "Get status failed");
    return kDirectNone;
  }
  std::string r = reply;
  if (r.find("wpa_state=DISCONNECTED") != std::string::npos) return kDirectDisconnected;
  if (r.find("wpa_state=COMPLETED") != std::string::npos) return kDirectConnected;
  // Other states, such as SCANNING, end up as kDirectNone. _StartGO and _StartGC both answer that
  // with -1, so a start during such a phase is refused and not queued.
  size_t p = r.find("wpa_state=");
  if (p != std::string::npos && r.find('\n', p) != std::string::npos) {
    RUX_LOGW(kWifiDirectHelperTag, "current status is %s", StatusState(r).c_str());
  } else if (p == std::string::npos) {
    RUX_LOGE(kWifiDirectHelperTag, "cannot get current status. %s", r.c_str());
  }
  return kDirectNone;
}

int WifiDirectHelper::GetStatus() { return _GetInterfaceStatus(); }

// Tells whether the current group carries the configured SSID, from iw when the group interface is
// known and from the "status" reply otherwise. The answer only decides whether _StartGC pauses, so
// a failed query returns false and the join goes on without the wait.
bool WifiDirectHelper::_IsSameSSID() {
  std::string group = GroupName();
  rux::WifiLinkConfig c = Config();
  if (!group.empty()) {
    if (!IsSafeIfname(group)) return false;
    std::vector<std::string> argv;
    std::string iw = m_pWpaHelper.load()->root() + "/usr/sbin/iw";
    // The iw below the bridge's root is preferred; if it is not executable, the bare name is
    // passed and finding it is left to exe_popen.
    if (access(iw.c_str(), X_OK) == 0) {
      argv = {iw, group, "info"};
    } else {
      RUX_LOGW(kWifiDirectHelperTag, "can not find iw location");
      argv = {"iw", group, "info"};
    }
    return rux::ShellUtil::exe_popen(argv).find(c.ssid) != std::string::npos;
  }
  char reply[kWpaReplySize];
  if (m_pWpaHelper.load()->SendCommand(m_nInterfaceId, "status", reply) != kCmdOk) {
    RUX_LOGE(kWifiDirectHelperTag, "Get status failed");
    return false;
  }
  char line[37];
  snprintf(line, sizeof(line), "ssid=%s\n", c.ssid.c_str());
  return strstr(reply, line) != nullptr;
}

// Maps SSID to network id. For an SSID stored twice the later id wins. If the list cannot be read
// the map stays as passed in, so _StartGO finds no match and adds a network.
void WifiDirectHelper::_GetNetWorkMap(std::map<std::string, int>& map) {
  char reply[kWpaReplySize];
  if (m_pWpaHelper.load()->SendCommand(m_nInterfaceId, "list_networks", reply) != kCmdOk) {
    RUX_LOGE(kWifiDirectHelperTag, "Get network list failed");
    return;
  }
  for (const auto& n : ParseDirectNetworks(reply)) {
    RUX_LOGD(kWifiDirectHelperTag, "find network: %d  %s", n.second, n.first.c_str());
    map[n.first] = n.second;
  }
}

void WifiDirectHelper::_CleanOldP2PNetwork() {
  CWpaHelper* wpa = m_pWpaHelper.load();
  char reply[kWpaReplySize];
  if (wpa->SendCommand(m_nInterfaceId, "list_networks", reply) != kCmdOk) {
    RUX_LOGE(kWifiDirectHelperTag, "Get network list failed when clean");
    return;
  }
  // The list is parsed once, before the first removal reuses reply for its own answer.
  for (const auto& n : ParseDirectNetworks(reply)) {
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "remove_network %d", n.second);
    wpa->SendCommand(m_nInterfaceId, cmd, reply);
    RUX_LOGD(kWifiDirectHelperTag, "clean network: %d  %s", n.second, n.first.c_str());
  }
}

// Picks the handler by the event's prefix. The substr offsets are the prefix lengths with their
// trailing space, 18 for "P2P-GROUP-STARTED ", so a changed prefix needs a changed offset. ifname
// is not used; the group's name comes from the event text.
void WifiDirectHelper::OnWpaEvent(std::string ifname, std::string event) {
  (void)ifname;
  // Events dropped here are not replayed once the flag is cleared.
  if (m_bManualStop.load()) {
    RUX_LOGI(kWifiDirectHelperTag, "Manual stop, skip callback");
    return;
  }
  if (DirectStartsWith(event, "P2P-GROUP-STARTED ")) {
    _EventGroupStartHandle(event.substr(18));
  } else if (DirectStartsWith(event, "P2P-GROUP-REMOVED ")) {
    // Runs before the removal is handled, so the listener learns of the wrong passphrase before it
    // is told that the link is gone.
    if (event.find("reason=PSK_FAILURE") != std::string::npos) _PskCheck();
    _EventGroupRemoveHandle();
  } else if (DirectStartsWith(event, "AP-STA-CONNECTED ")) {
    _EventStationConnectedHandle(event.substr(17));
  } else if (DirectStartsWith(event, "AP-STA-DISCONNECTED ")) {
    _EventStationDisConnectedHandle(event.substr(20));
  } else if (DirectStartsWith(event, "CTRL-EVENT-CONNECTED ")) {
    // Only logged: a client's connection is reported from the group-started event, once addresses
    // have been looked up.
    RUX_LOGD(kWifiDirectHelperTag, "connected to the group owner");
  } else if (DirectStartsWith(event, "CTRL-EVENT-DISCONNECTED ")) {
    // The first disconnect is remembered in m_eventSet and repeats are skipped until Start, Stop
    // or Reset empties the set.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_eventSet.count(kDirectDisconnected) == 0) {
      m_eventSet.insert(kDirectDisconnected);
      lock.unlock();
      RUX_LOGD(kWifiDirectHelperTag, "disconnected from the group owner");
    } else {
      lock.unlock();
      RUX_LOGI(kWifiDirectHelperTag, "Skip same disconnect event");
    }
  } else if (event.find("P2P-PERSISTENT-PSK-FAIL") != std::string::npos) {
    _PskCheck();
  }
}

// One failed attempt can show up both as a removal with PSK_FAILURE and as
// P2P-PERSISTENT-PSK-FAIL. Test and insert happen under one lock, so the listener hears of it
// once, and the lock is released before it is called.
void WifiDirectHelper::_PskCheck() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eventSet.count(kDirectPskIncorrect) != 0) {
      RUX_LOGI(kWifiDirectHelperTag, "Skip same psk incorrect event");
      return;
    }
    m_eventSet.insert(kDirectPskIncorrect);
  }
  _EventPskMismatchHandle();
}

void WifiDirectHelper::_EventPskMismatchHandle() {
  RUX_LOGD(kWifiDirectHelperTag, "psk mismatch");
  // The pointer is loaded once into l, so a SetListener(nullptr) in between cannot turn the call
  // into one on null. The listener object itself must stay alive until the call returns.
  if (IWifiDirectListener* l = Listener()) l->OnDevicePskIncorrect();
}

// Ends in one of two reports. Roles 1 and 4 get an address by DHCP and report a connection to the
// owner; other roles compare the group with the config and report the advertisement.
void WifiDirectHelper::_EventGroupStartHandle(const std::string& text) {
  GroupStarted g = ParseGroupStarted(text);
  rux::WifiLinkConfig c;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strGroupName = g.ifname;
    c = m_config;
  }
  RUX_LOGD(kWifiDirectHelperTag, "m_strGroupName %s", g.ifname.c_str());
  CWpaHelper* wpa = m_pWpaHelper.load();
  if (c.role == 1 || c.role == 4) {
    RUX_LOGD(kWifiDirectHelperTag, "report connected when gc mode");
    std::string local_ip;
    std::string go_ip;
    // DHCP and the address lookups run on the event thread without the lock, so later events wait
    // for them while Config and Stop stay usable.
    if (wpa->TriggerDhcp(g.ifname) == 0) {
      go_ip = wpa->FindGOIPFromRoute(g.ifname);
      local_ip = wpa->GetInterfaceIp(g.ifname);
      std::lock_guard<std::mutex> lock(m_mutex);
      // Kept for _EventGroupRemoveHandle, which passes it to OnDeviceDisconnected once the
      // interface can no longer be asked.
      m_strGOIp = go_ip;
    } else {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Without a lease the last known owner address is reported, with local_ip empty.
      go_ip = m_strGOIp;
    }
    std::string mac = wpa->CheckLocalMac(g.ifname);
    if (IWifiDirectListener* l = Listener()) l->OnDeviceConnected(go_ip, local_ip, mac);
    return;
  }
  int freq = LeadingInt(g.freq);
  // A difference is logged and the group is still reported. The listener gets the configured SSID,
  // but the passphrase, role and frequency wpa_supplicant announced, the last one turned back into
  // a channel number.
  if (g.role != c.role || g.ssid != c.ssid || g.passphrase != c.pwd || freq != c.channel) {
    RUX_LOGW(kWifiDirectHelperTag, "info mismath config, ssid: %s / %s, role: %d / %d, channel: %d / %d, mac: %s",
             c.ssid.c_str(), g.ssid.c_str(), c.role, g.role, c.channel, freq, g.go_dev_addr.c_str());
  }
  if (IWifiDirectListener* l = Listener()) {
    l->OnAdvertisementStarted(c.ssid, g.go_dev_addr, g.passphrase, g.role, FrequencyToChannel(freq));
  }
}

// Copies the group's data and clears it in one locked step, then notifies. OnDeviceDisconnected is
// for roles other than 0, while OnAdvertisementStopped goes out for every role.
void WifiDirectHelper::_EventGroupRemoveHandle() {
  std::string go_ip;
  std::string group;
  int role;
  bool clean;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    role = m_config.role;
    go_ip = m_strGOIp;
    group = m_strGroupName;
    if (role != 0) m_strGOIp.clear();
    m_strGroupName.clear();
    clean = m_bCleanNetwork;
  }
  IWifiDirectListener* l = Listener();
  if (role != 0 && l != nullptr) l->OnDeviceDisconnected(go_ip);
  if (l != nullptr) l->OnAdvertisementStopped(group);
  // Comes after the notifications, so the listener does not wait for the network list to be read
  // and emptied.
  if (clean) _CleanOldP2PNetwork();
}

void WifiDirectHelper::_EventStationConnectedHandle(const std::string& text) {
  std::string mac = text.substr(0, text.find(' '));
  // Six hex pairs and five colons make 17 characters; only the length is checked. Without a space
  // in the text, find returns npos and the whole text is taken as the MAC.
  if (mac.size() != 17) {
    RUX_LOGE(kWifiDirectHelperTag, "Invalid client MAC %s", mac.substr(0, 32).c_str());
    return;
  }
  std::string group;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clientMap.count(mac) != 0) {
      RUX_LOGD(kWifiDirectHelperTag, "Duplicate client, MAC %s\n", mac.c_str());
      return;
    }
    // Entered with an empty address before the lookup starts, so a repeated event for the same
    // station is already seen as a duplicate.
    m_clientMap[mac] = std::string();
    group = m_strGroupName;
  }
  RUX_LOGD(kWifiDirectHelperTag, "New client, MAC %s\n", mac.c_str());
  CWpaHelper* wpa = m_pWpaHelper.load();
  std::string ip = wpa->CheckGCIP(group, mac);
  if (!ip.empty()) {
    RUX_LOGD(kWifiDirectHelperTag, "New client, IP %s\n", ip.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up again because the lock was free during CheckGCIP and Reset may have emptied the
    // map. Indexing with [] would bring a forgotten client back.
    auto it = m_clientMap.find(mac);
    if (it != m_clientMap.end()) it->second = ip;
  } else {
    RUX_LOGE(kWifiDirectHelperTag, "Can not find client IP for %s", mac.c_str());
  }
  std::string local_ip = wpa->GetInterfaceIp(group);
  std::string local_mac = wpa->CheckLocalMac(group);
  // The client is reported even if no address was found; ip is then empty.
  if (IWifiDirectListener* l = Listener()) l->OnDeviceConnected(ip, local_ip, local_mac);
}

void WifiDirectHelper::_EventStationDisConnectedHandle(const std::string& text) {
  std::string mac = text.substr(0, text.find(' '));
  if (mac.size() != 17) {
    RUX_LOGE(kWifiDirectHelperTag, "Invalid client MAC %s", mac.substr(0, 32).c_str());
    return;
  }
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clientMap.find(mac);
    if (it != m_clientMap.end()) {
      ip = it->second;
      // Erasing lets the same station be announced again when it returns. For a MAC that is not in
      // the map, the listener is still called, with an empty address.
      m_clientMap.erase(it);
    }
  }
  RUX_LOGD(kWifiDirectHelperTag, "Client disconnected, MAC:%s IP:%s\n", mac.c_str(), ip.c_str());
  if (IWifiDirectListener* l = Listener()) l->OnDeviceDisconnected(ip);
}

}  // namespace WIFI
