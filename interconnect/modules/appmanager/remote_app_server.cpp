// The remote app server's life and queries: construction, the endpoint and its three level
// machines, the session queries, the app's accept, reject and disconnect, the endpoint and
// connection information reported to the app, and the choice of the communication setting from the
// peer's and the app's settings.
#include "appmanager/remote_app_server.h"

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_server_internal.h"
#include "appmanager/remote_server_runtime_port.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/app_types.h"

namespace rux {

using namespace remote_server;

const char kKeyResultCode[] = "MsgParam.ResultCode";
const char kKeyConnLevel[] = "MsgParam.ConnLevel";
const char kKeySecurityType[] = "MsgParam.ServiceSecurityType";
const char kKeyCommType[] = "MsgParam.CommType";
const char kKeyConnResult[] = "MsgParam.ConnResult";

// The three pointers are kept but not owned, so they must outlive the server. owner and wifi may
// be null and are tested before use; port is called without a test and must be set.
RemoteAppServer::RemoteAppServer(uint16_t appId, IRemoteServerPort* port, IRemoteServerOwner* owner,
                                 IClientWifiLink* wifi)
    : AppTaskRunner(base::threading::kAppThread), port_(port), owner_(owner), wifi_(wifi) {
  appId_ = appId;
}

// Runs on the process-wide port with neither owner nor Wi-Fi link: connection results are then
// only logged, and the link role is reported as 0.
RemoteAppServer::RemoteAppServer(uint16_t appId)
    : RemoteAppServer(appId, &RuntimeRemoteServerPort::GetInstance(), nullptr, nullptr) {}

RemoteAppServer::~RemoteAppServer() = default;

// Works only while the server is held by a shared_ptr; otherwise shared_from_this throws.
std::shared_ptr<RemoteAppServer> RemoteAppServer::self() {
  return std::static_pointer_cast<RemoteAppServer>(shared_from_this());
}

// Runs fn on the given thread. The captured pointer keeps the server alive until the task has run,
// so fn may use the reference it is given, but must not keep it.
void RemoteAppServer::Post(int thread, std::function<void(RemoteAppServer&)> fn) {
  auto me = self();
  base::threading::CThreadManager::GetInstance().PostCaught(thread, kRemoteAppServerTag, [me, fn] { fn(*me); });
}

// Starts over for a new endpoint: the status goes back to disconnected and three new machines
// replace the old ones along with their states. The index is the connection level used throughout:
// 0 AUTO, 1 BASIC, 2 ADVANCED. A null endpoint is allowed and gives the machines an empty id.
void RemoteAppServer::setEndPoint(const std::shared_ptr<Endpoint>& endpoint) {
  connStatus_ = kConnStatusDisconnected;
  endPoint_ = endpoint;
  const std::string id = endpoint ? endpoint->getShortIdHash() : std::string();
  static const char* const kNames[] = {"AUTO", "BASIC", "ADVANCED"};
  for (int level = 0; level < 3; ++level) {
    machines_[level] = std::make_shared<AppStateMachine>(level, kNames[level], id);
    machines_[level]->BuildTransitions();
    machines_[level]->SetCallback(this);
  }
  updateEndPoint();
}

// Chooses the form in which the peer's settings are parsed; without an endpoint it is the older
// one.
bool RemoteAppServer::UseProtobuf() const { return endPoint_ && IsVersionAtLeast14(endPoint_); }

// Gives stamps that strictly increase, even within one millisecond. If the clock reads 1000 twice,
// the results are 1000 and then max(1000, 1001) = 1001; at 1005 the clock leads again.
int64_t RemoteAppServer::NextStamp() {
  last_sent_ts_ = std::max(GetSteadyTimeMs(), last_sent_ts_ + 1);
  return last_sent_ts_;
}

// Replaces null data by an empty map, so the machine gets a valid one. The level is not checked
// here: callers must know that its machine exists, as acceptConnection and rejectConnection do
// from GetCurrentState.
void RemoteAppServer::Send(int level, int msg, const MsgData& data) {
  machines_[level]->sendMessage(msg, data ? data : std::make_shared<FlexMap>());
}

// ---- session queries ----

int RemoteAppServer::GetCurrentState(int level) const {
  // -1 stands for a level out of range or for a machine that setEndPoint has not made yet. It
  // matches none of the states the app's answers are tested against, so those answers are dropped.
  if (level < 0 || level > 2 || !machines_[level]) return -1;
  return machines_[level]->GetCurrentState();
}

// One of three signs is enough: the BASIC machine has left DISCONNECTED, the physical link has a
// state above 0, or the control channel is up. A session thus still counts while its machine is
// back in DISCONNECTED but a link remains.
bool RemoteAppServer::IsInBasicConnectSession() const {
  if (!MachineIs(1, kStateDisconnected)) return true;
  if (basic_phy_state_ > 0) return true;
  return basic_ctrl_up_;
}

bool RemoteAppServer::IsInAdvancedConnectSession() const { return adv_link_on_ || !MachineIs(2, kStateDisconnected); }

// Narrower than IsInAdvancedConnectSession: the link itself must be up, and a connection still
// being negotiated does not count.
bool RemoteAppServer::IsAdvancedConnected() const { return adv_link_on_; }

// Levels other than BASIC and ADVANCED, AUTO included, give 0.
int RemoteAppServer::getCommTypeForLevel(int level) const {
  int type = level == 1 ? basic_comm_type_ : level == 2 ? adv_comm_type_ : 0;
  RUX_LOGI(kRemoteAppServerTag, "%s, conn_level = %d, comm_type = %d", "getCommTypeForLevel", level, type);
  return type;
}

// ---- the app's answers ----

void RemoteAppServer::acceptConnection(bool trusted, int level) {
  // Stored ahead of the level and state tests, so the endpoint takes the value even if no accept
  // is sent.
  if (endPoint_) endPoint_->trusted = trusted;
  if (level < 0 || level > 2) return;
  // Only the two states in which the local answer is still open let an accept through; a second
  // accept, or one after the connection is up, does nothing.
  int s = GetCurrentState(level);
  if (s == kStateConnectionInitiated || s == kStateConnectionRemoteAccepted)
    Send(level, MSG_CON_LOCAL_ACCEPT_CONNECTION);
}

// Unlike an accept, a reject is also let through in LOCAL ACCEPTED, so the app can withdraw its
// accept until the peer has answered.
void RemoteAppServer::rejectConnection(int level) {
  if (level < 0 || level > 2) return;
  int s = GetCurrentState(level);
  if (s == kStateConnectionInitiated || s == kStateConnectionLocalAccepted || s == kStateConnectionRemoteAccepted)
    Send(level, MSG_CON_LOCAL_REJECT_CONNECTION);
}

void RemoteAppServer::disconnect() {
  if (!machines_[0]) return;
  // The quiet form needs all three conditions: AUTO is connected, the setting includes SoftAP, and
  // the default governor is the CoAP one. Every other case takes the ordinary local disconnect.
  if (MachineIs(0, kStateConnected) && (commSetting_ & kSoftAp) && DefaultGovernor() == port_->Coap()) {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnect quietly", appId_, endpointId());
    machines_[0]->processMessage(MSG_DATA_LOCAL_DISCONNECT_QUIETLY, std::make_shared<FlexMap>());
  } else {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnect", appId_, endpointId());
    machines_[0]->processMessage(MSG_CON_LOCAL_DISCONNECT, std::make_shared<FlexMap>());
  }
}

void RemoteAppServer::clearAccountTrust() {
  // Also refuses the store of an account handshake of this endpoint still in flight on the
  // BasicConn Thread: what it agrees belongs to the account that was.
  if (endPoint_ && endPoint_->withdrawAccountTrust())
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, account trust withdrawn", appId_, endpointId());
}

void RemoteAppServer::MarkAdvancedRequest(bool inviteAbility) {
  adv_request_state_ = 1;
  if (endPoint_) endPoint_->inviteAbility = inviteAbility;
}

// ---- reports ----

void RemoteAppServer::connectionResultCallback(int level, int commType, int result) {
  if (!owner_) {
    RUX_LOGE(kRemoteAppServerTag, "%s: client is null", "connectionResultCallback");
    return;
  }
  AppEndPointInfo info = BuildEndpointInfo();
  // Level 1 reports the basic connection type; other levels report the advanced one.
  AppConnectionInfo conn = BuildConnectionInfo(level, commType, level == 1 ? basic_conn_type_ : adv_conn_type_);
  RUX_LOGI(kRemoteAppServerTag, "%s: ", "connectionResultCallback");
  // Both structures live on this stack frame, so the owner has to copy whatever it wants to keep
  // after the call.
  owner_->ConnectionResultCallback(endpointId(), &info, level, &conn, result);
}

// Describes the link of one level. BASIC gets at most a Bluetooth address and returns early; other
// levels get both IP addresses and, for SoftAP or P2P, the details of the Wi-Fi network.
AppConnectionInfo RemoteAppServer::BuildConnectionInfo(int level, int commType, int connType) const {
  AppConnectionInfo c;
  c.commType = commType;
  c.connType = connType;
  if (level == 1) {
    if (commType & kBt)
      c.btAddr = endPoint_ && !endPoint_->linkAddr.btAddr.empty() ? endPoint_->linkAddr.btAddr : "00:00:00:00:00:00";
    return c;
  }
  c.localIp = local_ip_;
  c.peerIp = peer_ip_;
  // commType is tested as a bit mask, and SoftAP comes first: if both bits were set, the P2P
  // branch would be skipped.
  if (commType & kSoftAp) {
    c.linkRole = wifi_ ? wifi_->linkRole() : 0;
    if (!currSetting_) {
      RUX_LOGW(kRemoteAppServerTag, "curr settings is null");
      return c;
    }
    c.ssid = Item(currSetting_->setting, WIFI_SOFTAP_SSID);
    // atoi turns an empty or non-numeric text into 0, so a missing channel shows up as channel 0.
    c.channel = atoi(Item(currSetting_->setting, WIFI_SOFTAP_CHANNEL).c_str());
    c.is5G = Item(currSetting_->setting, WIFI_SOFTAP_5G) == "true";
  } else if (commType & kP2p) {
    c.linkRole = wifi_ ? wifi_->linkRole() : 0;
    // Here the group was described by the endpoint's wireless service, so name, channel and MAC
    // come from there. Otherwise the agreed setting is the source, and the MAC keeps its default.
    if (level == 2 && wifi_ && wifi_->startedRole() == 1 && endPoint_ && endPoint_->wirelessService.type == "GO" &&
        !endPoint_->wirelessService.ssid.empty()) {
      c.ssid = "TVGO:" + endPoint_->wirelessService.ssid;
      c.channel = atoi(endPoint_->wirelessService.channel.c_str());
      // Derived from the channel number, as channels up to 14 belong to the 2.4 GHz band: 11 gives
      // false, 36 gives true.
      c.is5G = c.channel > 14;
      c.mac = endPoint_->wirelessService.mac;
    } else if (currSetting_) {
      c.ssid = Item(currSetting_->setting, WIFI_P2P_SSID);
      c.channel = atoi(Item(currSetting_->setting, WIFI_P2P_CHANNEL).c_str());
      c.is5G = Item(currSetting_->setting, WIFI_P2P_5G) == "true";
    }
  }
  return c;
}

// Builds the level-independent description. Without an endpoint it returns the defaults, so
// callers get a structure in any case.
AppEndPointInfo RemoteAppServer::BuildEndpointInfo() const {
  AppEndPointInfo info;
  if (!endPoint_) return info;
  info.version = (endPoint_->verMajor << 16) | endPoint_->verMinor;
  info.sdkVersion = endPoint_->sdkVersion;
  info.name = endPoint_->name;
  info.commType = 0;
  info.discType = endPoint_->discType;
  info.shortIdHash = endPoint_->getShortIdHash();
  info.verifyStatus = port_->VerifyStatus(info.shortIdHash);
  info.ltk = endPoint_->getLtk();
  info.devType = endPoint_->devType;
  info.btAddr = endPoint_->linkAddr.btAddr.empty() ? "00:00:00:00:00:00" : endPoint_->linkAddr.btAddr;
  info.connLevel = 0;
  // The address learned from the connection takes precedence over the one announced through
  // Bonjour.
  info.bonjourIp = !peer_ip_.empty() ? peer_ip_ : endPoint_->getBonjourIp();
  info.mac = endPoint_->wirelessService.mac;
  return info;
}

// Starts from the general description and overrides the level, the MAC and the address for an
// advanced connection. The MAC taken from the wireless service is replaced by the zero address.
AppEndPointInfo RemoteAppServer::BuildEndpointInfo(const std::string& ipv4, const std::string& ipv6) const {
  AppEndPointInfo info = BuildEndpointInfo();
  if (!endPoint_) return info;
  const std::string bonjour = endPoint_->getBonjourIp();
  RUX_LOGI(kRemoteAppServerTag, "ipv4:%s, ipv6:%s, Bonjour ip:%s", ipv4.c_str(), ipv6.c_str(), bonjour.c_str());
  info.connLevel = 2;
  info.mac = "00:00:00:00:00:00";
  if (!ipv4.empty() && ipv4 != "0.0.0.0") {
    info.bonjourIp = ipv4;
  } else if (!ipv6.empty()) {
    info.bonjourIp = ipv4.empty() ? ipv6 : ipv4;
  } else {
    info.bonjourIp = !bonjour.empty() ? bonjour : ipv4;
  }
  return info;
}

// ---- settings ----

std::shared_ptr<AppSuppSetting> RemoteAppServer::getRemoteSuppSetting() {
  // The setting is read from the peer once and then kept. An empty read stores nothing, so the
  // next call asks the peer again. IsSupportGo and updateWirelessService look only at the kept
  // copy and do not trigger a read.
  if (suppSetting_) return suppSetting_;
  Bytes b = port_->Read(appId_, APP_ATTRIBUTE_ID_SUPP_SETTING, endPoint_, -1);
  if (b.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "get remoteSuppSetting: NULL");
    return nullptr;
  }
  RUX_LOGI(kRemoteAppServerTag, "get remoteSuppSetting: success, with size: %d", static_cast<int>(b.size()));
  suppSetting_ = AppSuppSetting::Parse(UseProtobuf(), std::string(b.begin(), b.end()));
  return suppSetting_;
}

std::shared_ptr<AppCurrSetting> RemoteAppServer::getRemoteCurrSetting() {
  // Callers share the kept object and do not get a copy. If it is passed to selectCommSetting as
  // rc, the choice is written into it, and BuildConnectionInfo reports from it later.
  if (currSetting_) return currSetting_;
  Bytes b = port_->Read(appId_, APP_ATTRIBUTE_ID_CURR_SETTING, endPoint_, -1);
  if (b.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "get remoteCurrSetting: NULL");
    return nullptr;
  }
  RUX_LOGI(kRemoteAppServerTag, "get remoteCurrSetting: success, with size: %d", static_cast<int>(b.size()));
  currSetting_ = AppCurrSetting::Parse(UseProtobuf(), b);
  return currSetting_;
}

// Picks the transport both sides support and writes it, with its items, into both current
// settings. rs and rc are the peer's supported and current settings, ls and lc the local ones. rc
// is returned as the result, while lc changes as a side effect. Null means that a setting is
// missing, nothing is shared or the data type is not handled; data type 0 returns rc unchanged.
std::shared_ptr<AppCurrSetting> RemoteAppServer::selectCommSetting(const std::shared_ptr<AppSuppSetting>& rs,
                                                                   const std::shared_ptr<AppCurrSetting>& rc,
                                                                   const std::shared_ptr<AppSuppSetting>& ls,
                                                                   const std::shared_ptr<AppCurrSetting>& lc,
                                                                   uint32_t dataType) {
  if (!rs || !rc || !ls || !lc) {
    RUX_LOGE(kRemoteAppServerTag, "settings is nullptr.");
    return nullptr;
  }
  auto both = [&](uint32_t t) { return rs->settings.count(t) && ls->settings.count(t); };
  uint32_t chosen = 0;
  if (dataType == 0) return rc;
  if (dataType == 4) {
    if (rs->settings.empty() || ls->settings.empty()) {
      RUX_LOGE(kRemoteAppServerTag, "connSettings is empty.");
      return nullptr;
    }
    // The first shared transport in this order wins, as chosen blocks the later ones. If both
    // sides support just Bluetooth and P2P, Bluetooth is taken here, whereas data types 1 and 2
    // take P2P.
    for (uint32_t t : {kIp, kBt, kSoftAp, kP2p})
      if (!chosen && both(t)) chosen = t;
    if (!chosen) {
      RUX_LOGE(kRemoteAppServerTag, "selectShortComm: nullptr");
      return nullptr;
    }
  } else if (dataType == 1 || dataType == 2) {
    if (rs->settings.empty() || ls->settings.empty()) {
      RUX_LOGE(kRemoteAppServerTag, "connSettings is nullptr.");
      return nullptr;
    }
    // An existing IP link goes first only if both sides state TDLS; otherwise IP comes after the
    // two Wi-Fi modes. both(kIp) must be tested first, because operator[] would add an empty entry
    // to a map that lacks the key.
    if (both(kIp) && Item(rs->settings[kIp], IP_TDLS) == "true" && Item(ls->settings[kIp], IP_TDLS) == "true") {
      chosen = kIp;
    } else {
      for (uint32_t t : {kSoftAp, kP2p, kIp, kBt})
        if (!chosen && both(t)) chosen = t;
    }
    if (!chosen) {
      RUX_LOGE(kRemoteAppServerTag, "selectLongDataComm: nullptr");
      return nullptr;
    }
  } else {
    return nullptr;
  }
  // Both entries exist, since chosen was only set after both() had confirmed it.
  const SettingItems& remote = rs->settings[chosen];
  const SettingItems& local = ls->settings[chosen];
  rc->commType = chosen;
  lc->commType = chosen;
  if (chosen == kBt || chosen == kIp) {
    // These transports need no common network parameters, so each side simply keeps its own items.
    rc->setting = remote;
    lc->setting = local;
    return rc;
  }
  // A feature is on only if both sides say "true"; a missing or different value on either side
  // turns it off for both.
  auto agree = [&](AppCommSubTypeEnum k) {
    return Item(remote, k) == "true" && Item(local, k) == "true" ? std::string("true") : std::string("false");
  };
  // The changes are made on copies, so the supported settings stay as they were and can serve
  // another selection.
  SettingItems copy = remote;
  SettingItems own = local;
  std::vector<AppCommSubTypeEnum> fromLocal;
  AppCommSubTypeEnum g5, dbs;
  if (chosen == kSoftAp) {
    fromLocal = {WIFI_SOFTAP_SSID,     WIFI_SOFTAP_PWD,       WIFI_SOFTAP_CHANNEL,
                 WIFI_SOFTAP_MAC_ADDR, WIFI_SOFTAP_IPV4_ADDR, WIFI_IS_AP};
    g5 = WIFI_SOFTAP_5G;
    dbs = WIFI_SOFTAP_DBS;
  } else {
    fromLocal = {WIFI_P2P_SSID,        WIFI_P2P_PWD,       WIFI_P2P_CHANNEL, WIFI_P2P_MAC_ADDR,
                 WIFI_P2P_GO_MAC_ADDR, WIFI_P2P_IPV4_ADDR, WIFI_P2P_IS_GO};
    g5 = WIFI_P2P_5G;
    dbs = WIFI_P2P_DBS;
  }
  // The network is described by the local side: its name, password, channel and addresses replace
  // the peer's values, while the peer's remaining items are kept.
  for (auto k : fromLocal) copy[k] = Item(local, k);
  // Written into both copies so the two sides cannot differ: remote "true" and local "false"
  // become "false" in both.
  copy[g5] = own[g5] = agree(g5);
  copy[dbs] = own[dbs] = agree(dbs);
  rc->setting = copy;
  lc->setting = own;
  return rc;
}

// Once a supported setting has been read, it alone decides, even if it says no. What the endpoint
// announced is consulted only as long as there is none.
bool RemoteAppServer::IsSupportGo() {
  if (suppSetting_) {
    auto it = suppSetting_->settings.find(kP2p);
    if (it != suppSetting_->settings.end() && Item(it->second, WIFI_P2P_IS_GO) == "true") {
      RUX_LOGD(kRemoteAppServerTag, "IsSupportGo true");
      return true;
    }
    return false;
  }
  if (endPoint_ && !endPoint_->wirelessService.ssid.empty() && endPoint_->wirelessService.type == "GO") {
    RUX_LOGI(kRemoteAppServerTag, "no suppSetting, but endpoint support Go");
    return true;
  }
  return false;
}

// Copies the P2P details from the peer's supported setting to its endpoint, where
// BuildConnectionInfo and BuildEndpointInfo read them. It does nothing until getRemoteSuppSetting
// has obtained that setting, or if the setting has no P2P entry.
void RemoteAppServer::updateWirelessService() {
  if (!suppSetting_ || !endPoint_) return;
  auto it = suppSetting_->settings.find(kP2p);
  if (it == suppSetting_->settings.end()) return;
  WirelessServiceInfo w = endPoint_->wirelessService;
  w.ssid = Item(it->second, WIFI_P2P_SSID);
  w.pwd = Item(it->second, WIFI_P2P_PWD);
  w.channel = Item(it->second, WIFI_P2P_CHANNEL);
  if (Item(it->second, WIFI_P2P_IS_GO) == "true") {
    // A group owner is reached at its own MAC, so that one is taken in place of the ordinary P2P
    // address.
    w.mac = Item(it->second, WIFI_P2P_GO_MAC_ADDR);
    w.type = "GO";
  } else {
    w.mac = Item(it->second, WIFI_P2P_MAC_ADDR);
  }
  RUX_LOGI(kRemoteAppServerTag, "wireless:ssid:%s, mac:%s, channel:%s, type:%s", w.ssid.c_str(), w.mac.c_str(),
           w.channel.c_str(), w.type.c_str());
  const auto& e = endPoint_->wirelessService;
  // Compared field by field, so the endpoint is written only when something has changed.
  if (w.ssid != e.ssid || w.pwd != e.pwd || w.mac != e.mac || w.channel != e.channel || w.type != e.type) {
    RUX_LOGI(kRemoteAppServerTag, "updateWirelessService success");
    endPoint_->wirelessService = w;
  }
}

// Returns the endpoint's hash if it has at least 20 characters, and otherwise reads the long one
// from the peer. endPoint_ must be set.
std::string RemoteAppServer::getLongIdHash() {
  if (endPoint_->getIdHash().size() >= 20) {
    RUX_LOGD(kRemoteAppServerTag, "get long idhash");
    return endPoint_->getIdHash();
  }
  Bytes b = port_->ReadUuid(appId_, kLongIdHashUuid, endPoint_);
  // An empty read returns an empty string and leaves the shorter hash on the endpoint untouched.
  if (b.empty()) return std::string();
  std::string text(b.begin(), b.end());
  // Kept on the endpoint, so the next call is answered without a read, provided the text has the
  // 20 characters tested above.
  endPoint_->setIdHash(text);
  return text;
}

}  // namespace rux
