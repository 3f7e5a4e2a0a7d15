#include "appmanager/app_wifi_links.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "appmanager/accept_invitation_apps.h"
#include "appmanager/app_base.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/string_utils.h"
#include "common/net_common_api.h"
#include "discovery/zeb_connect_adv_data.h"
#include "governor/ble/ble_governor.h"
#include "identity/endpoint.h"
#include "runtime/rux_constants.h"

namespace rux {

namespace {

const char kAppWifiLinksTag[] = "LocalAppClient";

using base::threading::CThreadManager;

constexpr uint32_t kCommP2p = AppCommType::QUV_COMM_TYPE_WIFI_P2P;
constexpr uint32_t kCommSoftAp = AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP;

class InviteManagerService : public IInviteService {
 public:
  int InviteConnection(const std::shared_ptr<InviteContext>& context, InviteManagerCallback* cb) override {
    InviteManager& m = InviteManager::GetInstance();
    m.inviteCallback = cb;
    return m.InviteConnection(context);
  }
  int AbortInvitation(const std::shared_ptr<InviteContext>& context) override {
    return InviteManager::GetInstance().AbortInvitation(context);
  }
  int NotifyInvited(const std::shared_ptr<InviteContext>& context) override {
    return InviteManager::GetInstance().NotifyInvited(context);
  }
  void Forget(InviteManagerCallback* cb) override {
    InviteManager& m = InviteManager::GetInstance();
    if (m.inviteCallback == cb) m.inviteCallback = nullptr;
  }
};

// An item of a peer's setting without adding it: the setting is shared with its server.
std::string Item(const SettingItems& items, AppCommSubTypeEnum key) {
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}

WifiLinkConfig Config(int role, int channel) {
  WifiLinkConfig c;
  c.role = role;
  c.channel = channel;
  return c;
}

}  // namespace

IInviteService& DefaultInviteService() {
  static InviteManagerService service;
  return service;
}

void RegisterInviteManagerForInvitationAdverts() {
  BleGovernor::GetInstance()->SetInvitationCallback(&InviteManager::GetInstance());
}

AppWifiLinks::AppWifiLinks(IWifiLinkOwner* owner, IConnection* connection, IInviteService* invites,
                           WifiRequestState* shared)
    : request_(shared != nullptr ? *shared : own_request_), owner_(owner), connection_(connection), invites_(invites) {
  if (connection_ != nullptr) link_handle_ = connection_->Register(this);
  // Invitation adverts found by discovery reach the invitation manager from the first client on.
  static std::once_flag registered;
  std::call_once(registered, RegisterInviteManagerForInvitationAdverts);
}

AppWifiLinks::~AppWifiLinks() { Shutdown(); }

void AppWifiLinks::Shutdown() {
  SoftBusObject* handle = link_handle_.exchange(nullptr);
  if (connection_ != nullptr && handle != nullptr) connection_->Unregister(handle);
  if (invites_ != nullptr) {
    if (invite_info.context) invites_->AbortInvitation(invite_info.context);
    invite_info.context.reset();
    invites_->Forget(this);
  }
}

bool AppWifiLinks::Valid(unsigned softBusId) const {
  SoftBusObject* handle = link_handle_;
  return connection_ != nullptr && handle != nullptr && connection_->IsValidSoftBusId(handle, softBusId);
}

bool AppWifiLinks::PostToApp(std::function<void(AppWifiLinks&)> fn) {
  std::shared_ptr<AppWifiLinks> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    RUX_LOGE(kAppWifiLinksTag, "link event dropped: client not shared");
    return false;
  }
  // The owner's reference too: the task reaches the owner, which must still be there.
  std::shared_ptr<void> keep;
  if (keep_owner_) {
    keep = keep_owner_();
    if (!keep) {
      RUX_LOGW(kAppWifiLinksTag, "client going away, link event dropped");
      return false;
    }
  }
  const bool ok = CThreadManager::GetInstance().PostCaught(base::threading::kAppThread, kAppWifiLinksTag,
                                                           [self, keep, fn] { fn(*self); });
  if (!ok) RUX_LOGW(kAppWifiLinksTag, "App Thread not available, link event dropped");
  return ok;
}

uint16_t AppWifiLinks::appId() { return owner_->LinkApp().appId_; }
uint32_t AppWifiLinks::commSetting() { return owner_->LinkApp().commSetting_; }

int AppWifiLinks::MapSoftApCode(int code) {
  switch (code) {
    case -4: return kResWifiPassword;
    case -3: return kResWifiRejected;
    case -2: return kResBusy;
    case -5: return kResWifiDenied;
    default: return kResSoftApFailed;
  }
}

int AppWifiLinks::MapStationCode(int code) {
  switch (code) {
    case -3: return kResWifiRejected;
    case -2: return kResBusy;
    case 106: return kResWifiNotFound;
    default: return kResStationFailed;
  }
}

std::string AppWifiLinks::InitKey() const { return init_key_ ? init_key_() : WifiInitKey(); }

int AppWifiLinks::ReadLinkInfo(ConnectionInfo* info) {
  if (link_info_reader_) return link_info_reader_(info);
  return ConnectionManager::GetConnectionInfoAsyncAndWait(connection_, link_handle_, info);
}

// ---------------------------------------------------------------------------------------------
// The link.

int AppWifiLinks::DostartWlan(const CreateOption& opt) {
  const int role = opt.config.role;
  const int refused = (role == 0 || role == 2) ? kResSoftApFailed : kResStationFailed;
  if (wlan_state_ != kWlanStateStopped) {
    RUX_LOGE(kAppWifiLinksTag, "fail, DostartWlan not kWlanStateStopped state");
    onWlanStarted(false, refused);
    return 1;
  }
  if (opt.compressed && InitKey().size() != 16) {
    // A derived passphrase without the provisioned key material would come from nothing secret.
    RUX_LOGE(kAppWifiLinksTag, "fail, DostartWlan: no provisioned init key for a derived passphrase");
    onWlanStarted(false, refused);
    return 1;
  }
  RUX_LOGI(kAppWifiLinksTag, "do startWlan begin");
  wlan_state_ = kWlanStateStarting;
  stop_pending_ = false;
  LinkCreateOption create;
  create.link_type = 1;
  create.wifi = opt;
  const int ret = connection_ != nullptr ? connection_->Create(link_handle_, create) : -1;
  wlan_state_ = kWlanStateStartEnd;
  if (ret == 0) {
    started_role_ = role;
    RUX_LOGI(kAppWifiLinksTag, "startWlan end");
    return 0;
  }
  wlan_state_ = kWlanStateStopped;
  RUX_LOGE(kAppWifiLinksTag, "fail, DostartWlan fail ret:%d", ret);
  onWlanStarted(false, refused);
  return 1;
}

int AppWifiLinks::DostartWlan(int linkRole, const std::string& localIdHash) {
  return DostartWlan(CreateOption(false, localIdHash, Config(linkRole, 0)));
}

void AppWifiLinks::DostopWlan() {
  if (wlan_state_ == kWlanStateStartEnd) {
    // The creation's outcome is still on its way to this thread: stop once it arrives.
    RUX_LOGW(kAppWifiLinksTag, "DostopWlan StartEnd but not Started, stop when the link is created");
    stop_pending_ = true;
    return;
  }
  if (wlan_state_ != kWlanStateStarted) {
    RUX_LOGW(kAppWifiLinksTag, "stopWlan wlan_state %d is not started, skip stop softAp", wlan_state_);
    return;
  }
  wlan_state_ = kWlanStateStopping;
  RUX_LOGI(kAppWifiLinksTag, "DostopWlan begin");
  const int ret = connection_ != nullptr ? connection_->Destory(link_handle_) : -1;
  if (ret != 0) RUX_LOGE(kAppWifiLinksTag, "fail, connection destory ret:%d", ret);
}

int AppWifiLinks::onLinkCreate(const ConnectionInfo& info, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkCreate info:%s", ToString(info).c_str());
  if (!Valid(softBusId)) return -1;
  PostToApp([info](AppWifiLinks& c) {
    if (info.link_type != 1) return;
    c.wlan_state_ = kWlanStateStarted;
    if (c.stop_pending_) {
      c.stop_pending_ = false;
      c.DostopWlan();
      return;
    }
    c.UpdateSettingsWithLinkInfo(info.wifi.wifisys_info);
    c.onWlanStarted(true, 0);
  });
  return 0;
}

int AppWifiLinks::onLinkDestory(const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkDestory reason:%s", ToString(reason).c_str());
  if (!Valid(softBusId)) return -1;
  PostToApp([](AppWifiLinks& c) {
    c.wlan_state_ = kWlanStateStopped;
    c.HandleWlanStopped();
  });
  return 0;
}

int AppWifiLinks::onLinkConnect(const ConnectionInfo& info, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkConnect info:%s", ToString(info).c_str());
  if (!Valid(softBusId)) return -1;
  if (info.link_type == 2) {
    RUX_LOGE(kAppWifiLinksTag, "not implement bt");
    return -1;
  }
  if (info.link_type != 1) {
    RUX_LOGE(kAppWifiLinksTag, "not implement type:%d", info.link_type);
    return -1;
  }
  if (appId() == kMirrorAppId) {
    const WifiSysInfo& sys = info.wifi.wifisys_info;
    int delay = 0;
    if ((sys.channel & 0x80) != 0 && sys.role != 1 && sys.role != 3) {
      delay = 500;
      RUX_LOGI(kAppWifiLinksTag, "intel netdev delay:%d", delay);
    }
    std::weak_ptr<AppWifiLinks> weak = weak_from_this();
    const int ret = connection_->IcmpPingAsync(
        link_handle_,
        [weak, info](bool echoed) {
          RUX_LOGI(kAppWifiLinksTag, "ping peer device echoed:%d", echoed ? 1 : 0);
          if (auto c = weak.lock()) c->PostToApp([info, echoed](AppWifiLinks& l) { l.onWlanConnected(echoed, info); });
          return 0;
        },
        10000, delay);
    if (ret != 0) {
      RUX_LOGE(kAppWifiLinksTag, "fail, IcmpPingAsync ret:%d", ret);
      PostToApp([info](AppWifiLinks& c) { c.onWlanConnected(false, info); });
      return -1;
    }
    return 0;
  }
  PostToApp([info](AppWifiLinks& c) {
    if (c.started_role_ == 1) c.UpdateSettingsWithLinkInfo(info.wifi.wifisys_info);
    c.onWlanConnected(true, info);
  });
  return 0;
}

int AppWifiLinks::onLinkDisconnect(const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkDisconnect reason:%s", ToString(reason).c_str());
  if (!Valid(softBusId)) return -1;
  const int type = connection_->GetLinkType(link_handle_);
  if (type != 1) {
    RUX_LOGE(kAppWifiLinksTag, "not impl type:%d", type);
    return -1;
  }
  ConnectionInfo info;
  connection_->GetConnectionInfo(link_handle_, &info);
  PostToApp([info](AppWifiLinks& c) { c.onWlanConnected(false, info); });
  return 0;
}

int AppWifiLinks::onLinkExcepted(const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkExcepted reason:%s", ToString(reason).c_str());
  if (!Valid(softBusId)) return -1;
  const int type = connection_->GetLinkType(link_handle_);
  if (type != 1) {
    RUX_LOGE(kAppWifiLinksTag, "not impl type:%d", type);
    return -1;
  }
  const int code = reason.reason;
  PostToApp([code](AppWifiLinks& c) {
    const bool stopping = c.stop_pending_;
    c.stop_pending_ = false;
    if (c.wlan_connected_ || stopping) {
      c.wlan_state_ = kWlanStateStopped;
      c.HandleWlanStopped();
    } else {
      c.wlan_state_ = kWlanStateStopped;
      c.onWlanStarted(false, code);
    }
  });
  return 0;
}

int AppWifiLinks::onLinkTimeout(const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkTimeout reason:%s", ToString(reason).c_str());
  if (!Valid(softBusId)) return -1;
  const int code = reason.reason;
  const int type = connection_->GetLinkType(link_handle_);
  PostToApp([code, type](AppWifiLinks& c) {
    if (type != 1) return;
    if (code == ConnectionReason::kCreateTimeout) {
      c.wlan_state_ = kWlanStateStopped;
      if (c.stop_pending_) {
        c.stop_pending_ = false;
        c.HandleWlanStopped();
      } else {
        c.onWlanStarted(false, code);
      }
    } else if (code == ConnectionReason::kDestroyTimeout) {
      c.wlan_state_ = kWlanStateStopped;
      c.HandleWlanStopped();
    } else if (code == ConnectionReason::kConnectTimeout) {
      // A join (station or group client) that never completed. The connection manager has
      // already dropped the link, as after an exception: the request ends the same way, instead
      // of waiting for ever on a link that is gone.
      c.wlan_state_ = kWlanStateStopped;
      if (c.stop_pending_) {
        c.stop_pending_ = false;
        c.HandleWlanStopped();
      } else {
        c.onWlanStarted(false, code);
      }
    }
  });
  return 0;
}

void AppWifiLinks::onWlanStarted(bool started, int code) {
  RUX_LOGD(kAppWifiLinksTag, "onWlanStarted, started:%d, result_code:%d", started ? 1 : 0, code);
  RUX_LOGI(kAppWifiLinksTag, "onWlanStarted wlan purpose %d invite_type = %d", wlan_purpose_, invite_info.invite_type);
  switch (wlan_purpose_) {
    case kWlanPurposeInitialInvite: HandleSoftApStartedForInitialInvitation(started, code); break;
    case kWlanPurposeDesignatedInvite: HandleSoftApStartedForDesignatedInvitation(started, code); break;
    case kWlanPurposeAdvancedRequestSoftAp:
    case kWlanPurposeRequestSoftAp: HandleSoftApStartedForRequestConnection(started, code); break;
    case kWlanPurposeAdvancedAsClient: HandleStationStartedForAdvancedConnection(started, code); break;
    default:
      RUX_LOGI(kAppWifiLinksTag, "default case, nothing to do");
      break;
  }
}

void AppWifiLinks::onWlanConnected(bool connected, const ConnectionInfo& info) {
  RUX_LOGI(kAppWifiLinksTag, "onWlanConnected wlan purpose = %d, connected:%d", wlan_purpose_, connected ? 1 : 0);
  if (connected) {
    local_ip_ = info.wifi.wifisys_info.local_ip;
    peer_ip_ = info.wifi.wifisys_info.peer_ip;
    peer_mac_ = info.wifi.wifisys_info.peer_mac;
  }
  if (wlan_purpose_ != kWlanPurposeAdvancedAsClient) wlan_connected_ = connected;
  switch (wlan_purpose_) {
    case kWlanPurposeInitialInvite: HandleWifiConnResultForInitialInvite(); break;
    case kWlanPurposeDesignatedInvite: HandleWifiConnResultForDesignatedInvite(); break;
    case kWlanPurposeAdvancedRequestSoftAp: HandleSoftApClientForAdvancedRequest(); break;
    case kWlanPurposeRequestSoftAp: HandleSoftApClientForRequest(); break;
    case kWlanPurposeAdvancedAsClient: HandleWifiConnectedForAdvancedClient(connected, false); break;
    default:
      RUX_LOGW(kAppWifiLinksTag, "unknown wlan purpose!");
      break;
  }
}

void AppWifiLinks::HandleWlanStopped() {
  std::shared_ptr<AppWifiLinks> hold = shared_from_this();
  wlan_connected_ = false;
  RUX_LOGI(kAppWifiLinksTag, "HandleWlanStopped wlan purpose %d invite_type = %d", wlan_purpose_,
           invite_info.invite_type);
  switch (wlan_purpose_) {
    case kWlanPurposeInitialInvite:
      RUX_LOGI(kAppWifiLinksTag, "HandleWlanStopped initial invite status %d", invite_info.initial.invite_status);
      HandleSoftApStoppedForInitialInvite();
      if (invite_info.initial.invite_status == INVITE_ABORTED) {
        ResetInvitation();
        OnInviteResult(kResResourcesReleased, std::string());
        return;
      }
      break;
    case kWlanPurposeDesignatedInvite:
      RUX_LOGI(kAppWifiLinksTag, "HandleWlanStopped designated invite status %d", invite_info.designated.invite_status);
      HandleSoftApStoppedForDesignatedInvite();
      break;
    case kWlanPurposeAdvancedRequestSoftAp:
      RUX_LOGI(kAppWifiLinksTag, "handle softap stopped for requested advanced");
      HandleSoftApClientForAdvancedRequest();
      break;
    case kWlanPurposeAdvancedAsClient:
      RUX_LOGI(kAppWifiLinksTag, "handle softap stopped for advanced connect as station");
      HandleWifiConnectedForAdvancedClient(false, true);
      break;
    default:
      RUX_LOGI(kAppWifiLinksTag, "default case, nothing to do");
      break;
  }
  // The report names the endpoint that was checked.
  int endpointId = last_endpoint_id_;
  if (wifi_client_app_ && wifi_client_app_->getEndpoint()) endpointId = wifi_client_app_->getEndpoint()->endpointId;
  if (endpointId == 0) {
    RUX_LOGI(kAppWifiLinksTag, "last endpoint id is invalid, skip reporting CONNECTION_RESOURCES_RELEASED");
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "reporting CONNECTION_RESOURCES_RELEASED");
  owner_->ConnectionResult(endpointId, 2, 0, kResResourcesReleased);
}

void AppWifiLinks::ReleaseWifiClientApp() {
  if (wifi_client_app_ && wifi_client_app_->getEndpoint()) last_endpoint_id_ = wifi_client_app_->getEndpoint()->endpointId;
  wifi_client_app_.reset();
}

bool AppWifiLinks::StartSoftApBeforeRequest(int endpointId) {
  RUX_LOGI(kAppWifiLinksTag, "client:%d, start soft ap before requestConnection", appId());
  requested_endpoint_id_ = endpointId;
  wlan_purpose_ = kWlanPurposeRequestSoftAp;
  WifiLinkConfig config = Config(2, 0);
  if ((commSetting() & kCommP2p) != 0) {
    config = Config(0, ChooseGoChannel(endpointId));
    RUX_LOGD(kAppWifiLinksTag, "channel:%d", config.channel);
  }
  const int ret = DostartWlan(CreateOption(false, owner_->LocalIdHash(), config));
  if (ret == 0) return true;
  RUX_LOGE(kAppWifiLinksTag, "client:%d, ignore normal request Connection for create soft AP failed:%d", appId(), ret);
  return false;
}

void AppWifiLinks::StartSoftApBeforeAdvancedRequest(int endpointId) {
  RUX_LOGI(kAppWifiLinksTag, "client:%d, start soft ap before requestConnection of advanced level", appId());
  requested_endpoint_id_ = endpointId;
  wlan_purpose_ = kWlanPurposeAdvancedRequestSoftAp;
  WifiLinkConfig config = Config(2, 0);
  if ((commSetting() & kCommP2p) != 0) {
    config = Config(0, ChooseGoChannel(endpointId));
    RUX_LOGD(kAppWifiLinksTag, "channel:%d", config.channel);
  }
  const int ret = DostartWlan(CreateOption(false, owner_->LocalIdHash(), config));
  RUX_LOGD(kAppWifiLinksTag, "advanced conn start softap ret:%d", ret);
}

int AppWifiLinks::ChooseGoChannel(int endpointId) {
  WifiLinkServerPtr server = owner_->ServerByEndpointId(endpointId);
  if (!server) {
    RUX_LOGE(kAppWifiLinksTag, "GetRemoteAppServerByEndpointId fail endPointId:0x%x", endpointId);
    return 48;
  }
  std::shared_ptr<AppSuppSetting> supp = server->getRemoteSuppSetting();
  if (!supp) return 48;
  auto entry = supp->settings.find(kCommP2p);
  if (entry == supp->settings.end()) return 48;
  auto five = entry->second.find(WIFI_P2P_5G);
  return (five != entry->second.end() && five->second == AppSuppSetting::kTrue) ? 48 : 1;
}

void AppWifiLinks::RequestAdvancedAsGroupClient(int endpointId, uint32_t commType, uint32_t /*commDataType*/,
                                                uint16_t /*securityType*/) {
  RUX_LOGI(kAppWifiLinksTag, "client:%d, requestConnection of advanced level for client as gc", appId());
  if (!owner_->ServerByEndpointId(endpointId)) {
    owner_->ConnectionResult(endpointId, 2, static_cast<int>(commType), kResNoServer);
    return;
  }
  req_station_ep_id_ = endpointId;
  wlan_purpose_ = kWlanPurposeAdvancedAsClient;
  const int ret = DostartWlan(CreateOption(false, owner_->LocalIdHash(), Config(1, 0)));
  RUX_LOGI(kAppWifiLinksTag, "startWlan ret:%d", ret);
}

void AppWifiLinks::HandleSoftApStartedForRequestConnection(bool started, int code) {
  if (started) {
    owner_->ContinueRequestConnection();
    return;
  }
  const int result = MapSoftApCode(code);
  const int endpointId = requested_endpoint_id_;
  requested_endpoint_id_ = -1;
  RUX_LOGI(kAppWifiLinksTag, "%s: request_advanced_with_basic_ %d", "HandleSoftApStartedForRequestConnection",
           request_advanced_with_basic_ ? 1 : 0);
  if (request_advanced_with_basic_) {
    owner_->ConnectionResult(endpointId, 2, 0, result);
    return;
  }
  WifiLinkServerPtr server = owner_->ServerByEndpointId(endpointId);
  const int id = server && server->getEndpoint() ? server->getEndpoint()->endpointId : -1;
  owner_->ConnectionResult(id, 0, 0, result);
  if (server) server->DisconnectRequestService();
}

void AppWifiLinks::HandleSoftApClientForRequest() {
  const uint16_t app = appId();
  if (wlan_connected_) {
    if (!waiting_client_) {
      RUX_LOGW(kAppWifiLinksTag, "appId:0x%x, ignore client ip:%s for not waiting status", app, peer_ip_.c_str());
      return;
    }
    waiting_client_ = false;
    RUX_LOGI(kAppWifiLinksTag, "new client ip:%s, local soft ap ip:%s", peer_ip_.c_str(), local_ip_.c_str());
    WifiLinkServerPtr server = owner_->ServerByEndpointId(requested_endpoint_id_);
    if (!server) {
      RUX_LOGW(kAppWifiLinksTag, "app:%d, ignore request Connection for invalid endpoint:0x%x", app,
               requested_endpoint_id_);
      owner_->ConnectionResult(-1, 0, 0, kResNoServer);
      return;
    }
    server->OnSoftApClientConnectionChanged(true, peer_mac_, peer_ip_);
    return;
  }
  if (waiting_client_) {
    RUX_LOGW(kAppWifiLinksTag, "appId:0x%x, ignore client ip:%s for still waiting", app, peer_ip_.c_str());
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "appId:0x%x,, client ip:%s disconnected, local soft ap ip:%s", app, peer_ip_.c_str(),
           local_ip_.c_str());
  WifiLinkServerPtr server = owner_->ServerByEndpointId(requested_endpoint_id_);
  if (!server) {
    RUX_LOGW(kAppWifiLinksTag, "appId:0x%x, ignored for invalid endpoint:%d", app, requested_endpoint_id_);
    return;
  }
  server->OnSoftApClientConnectionChanged(false, peer_mac_, peer_ip_);
}

void AppWifiLinks::HandleSoftApClientForAdvancedRequest() {
  if (wlan_connected_ && !waiting_client_) return;
  RUX_LOGI(kAppWifiLinksTag, "waiting client %d ep_id x%x new client ip:%s, local soft ap ip:%s",
           waiting_client_ ? 1 : 0, requested_endpoint_id_, peer_ip_.c_str(), local_ip_.c_str());
  waiting_client_ = false;
  if (wlan_connected_) {
    wifi_client_app_ = owner_->ServerByEndpointId(requested_endpoint_id_);
    if (wifi_client_app_) {
      wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(true, local_ip_, peer_ip_, false);
    } else {
      RUX_LOGW(kAppWifiLinksTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", appId(),
               requested_endpoint_id_);
      owner_->ConnectionResult(requested_endpoint_id_, 2, 0, kResNoServer);
    }
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "client ip:%s disconnected, local soft ap ip:%s", peer_ip_.c_str(), local_ip_.c_str());
  if (!wifi_client_app_) wifi_client_app_ = owner_->ServerByEndpointId(requested_endpoint_id_);
  if (wifi_client_app_) {
    wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(false, local_ip_, peer_ip_, false);
    ReleaseWifiClientApp();
  } else {
    last_endpoint_id_ = requested_endpoint_id_;
  }
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) DostopWlan();
}

void AppWifiLinks::HandleStationStartedForAdvancedConnection(bool started, int code) {
  static const char kFn[] = "HandleStationStartedForAdvancedConnection";
  RUX_LOGI(kAppWifiLinksTag, "%s, started %d, wifi result code %d", kFn, started ? 1 : 0, code);
  const int endpointId = req_station_ep_id_;
  WifiLinkServerPtr server = owner_->ServerByEndpointId(endpointId);
  if (!started) {
    const int result = MapStationCode(code);
    req_station_ep_id_ = -1;
    owner_->ConnectionResult(endpointId, 2, 0, result);
    if (started_role_ == 1) {
      RUX_LOGI(kAppWifiLinksTag, "reporting CONNECTION_RESOURCES_RELEASED");
      owner_->ConnectionResult(endpointId, 2, 0, kResResourcesReleased);
    }
    if (server) server->LocalDisconnectAdvancedConnection(0);
    return;
  }
  if (!server) {
    RUX_LOGE(kAppWifiLinksTag, "%s, start station success, but remote server is null", kFn);
    owner_->ConnectionResult(endpointId, 2, 0, kResNoServer);
    return;
  }
  WifiLinkConfig config;
  std::string channelText = "0";
  if (started_role_ == 3) {
    std::shared_ptr<const AppCurrSetting> curr = server->getRemoteCurrSetting();
    if (!curr) {
      RUX_LOGE(kAppWifiLinksTag, "%s, remoteCurrSetting is null", kFn);
      return;
    }
    RUX_LOGD(kAppWifiLinksTag, "remoteCurrSetting: %s", curr->ToJson().c_str());
    config.ssid = Item(curr->setting, WIFI_SOFTAP_SSID);
    config.pwd = Item(curr->setting, WIFI_SOFTAP_PWD);
    channelText = Item(curr->setting, WIFI_SOFTAP_CHANNEL);
    config.role = 3;
  } else if (started_role_ == 1) {
    std::shared_ptr<const AppSuppSetting> supp = server->getRemoteSuppSetting();
    if (!supp) {
      RUX_LOGE(kAppWifiLinksTag, "%s, remoteSuppSetting is null", kFn);
      std::shared_ptr<Endpoint> ep = server->getEndpoint();
      if (!ep || ep->wirelessService.type != "GO") return;
      config.ssid = ep->wirelessService.ssid;
      config.pwd = ep->wirelessService.pwd;
      channelText = ep->wirelessService.channel;
      config.role = 1;
    } else {
      const std::string json = supp->ToJson();  // password items left out
      if (json.size() <= 400) {
        RUX_LOGD(kAppWifiLinksTag, "remoteSuppSetting: %s\n", json.c_str());
      } else {
        RUX_LOGI(kAppWifiLinksTag, "get remoteSuppSetting part1: %s\n", json.substr(0, 400).c_str());
        RUX_LOGI(kAppWifiLinksTag, "get remoteSuppSetting part2: %s\n", json.substr(400).c_str());
      }
      const auto entry = supp->settings.find(kCommP2p);
      if (entry != supp->settings.end()) {
        config.ssid = Item(entry->second, WIFI_P2P_SSID);
        config.pwd = Item(entry->second, WIFI_P2P_PWD);
        channelText = Item(entry->second, WIFI_P2P_CHANNEL);
        config.role = 1;
      }
    }
  }
  char* end = nullptr;
  const long channel = std::strtol(channelText.c_str(), &end, 10);
  if (channelText.empty() || end == channelText.c_str() || channel < 0 || channel > 0xFFFF) {
    RUX_LOGE(kAppWifiLinksTag, "%s, invalid wifi channel", kFn);
    config.channel = 0;
  } else {
    config.channel = static_cast<int32_t>(channel);
  }
  LinkCreateOption attach;
  attach.link_type = 1;
  attach.wifi = CreateOption(false, owner_->LocalIdHash(), config);
  JoinAsClient(attach, config.role == 3 && config.channel == 1);
}

void AppWifiLinks::JoinAsClient(const LinkCreateOption& attach, bool settle) {
  SoftBusObject* handle = link_handle_;
  if (handle == nullptr) return;
  handle->attachOpt = attach;
  if (!settle) {
    connection_->Connect(handle);
    return;
  }
  // A station join on channel 1 lets the peer's access point settle for a second first; the wait
  // runs on the Connection Thread so the App Thread keeps serving every app.
  IConnection* connection = connection_;
  std::function<void(int)> sleep = sleep_;
  std::weak_ptr<AppWifiLinks> weak = weak_from_this();
  const bool posted = CThreadManager::GetInstance().PostCaught(base::threading::kConnectionThread, kAppWifiLinksTag,
                                                               [weak, connection, handle, sleep] {
                                                                 if (sleep) {
                                                                   sleep(1000);
                                                                 } else {
                                                                   std::this_thread::sleep_for(std::chrono::seconds(1));
                                                                 }
                                                                 // Only while the client and its registration are still
                                                                 // there.
                                                                 auto self = weak.lock();
                                                                 if (self && self->linkHandle() == handle)
                                                                   connection->Connect(handle);
                                                               });
  if (!posted) RUX_LOGE(kAppWifiLinksTag, "Connection Thread not available, station join dropped");
}

void AppWifiLinks::HandleWifiConnectedForAdvancedClient(bool connected, bool clear) {
  WifiLinkServerPtr server = owner_->ServerByEndpointId(req_station_ep_id_);
  if (!server) {
    RUX_LOGW(kAppWifiLinksTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", appId(),
             req_station_ep_id_);
    return;
  }
  server->HandleWifiConnectResultForAdvancedConnection(connected, local_ip_, peer_ip_, false);
  if (connected) {
    wifi_client_app_ = server;
    return;
  }
  if (wifi_client_app_) {
    ReleaseWifiClientApp();
  } else {
    last_endpoint_id_ = req_station_ep_id_;
    if (clear) req_station_ep_id_ = -1;
  }
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) DostopWlan();
}

void AppWifiLinks::UpdateSettingsWithLinkInfo(const WifiSysInfo& info) {
  AppBase& app = owner_->LinkApp();
  uint32_t type = 0;
  SettingItems items;
  const std::string isOwner = link_role_ == 1 ? AppSuppSetting::kFalse : AppSuppSetting::kTrue;
  switch (info.role) {
    case 0:
      type = kCommP2p;
      items[WIFI_P2P_SSID] = info.ssid;
      items[WIFI_P2P_PWD] = info.pwd;
      items[WIFI_P2P_CHANNEL] = std::to_string(ChannelToFrequency(info.channel));
      items[WIFI_P2P_MAC_ADDR] = info.local_mac;
      items[WIFI_P2P_GO_MAC_ADDR] = info.local_mac;
      items[WIFI_P2P_IPV4_ADDR] = info.local_ip;
      items[WIFI_P2P_IS_GO] = isOwner;
      break;
    case 2:
      type = kCommSoftAp;
      items[WIFI_SOFTAP_SSID] = info.ssid;
      items[WIFI_SOFTAP_PWD] = info.pwd;
      items[WIFI_SOFTAP_CHANNEL] = std::to_string(info.channel);
      items[WIFI_SOFTAP_MAC_ADDR] = info.local_mac;
      items[WIFI_SOFTAP_IPV4_ADDR] = info.local_ip;
      items[WIFI_IS_AP] = isOwner;
      break;
    case 1:
      type = kCommP2p;
      items[WIFI_P2P_MAC_ADDR] = info.local_mac;
      items[WIFI_P2P_IPV4_ADDR] = info.local_ip;
      items[WIFI_P2P_IS_GO] = AppSuppSetting::kFalse;
      break;
    default: return;
  }
  // Settings are replaced whole: other holders keep the copy they took.
  auto supp = app.suppSetting_ ? std::make_shared<AppSuppSetting>(*app.suppSetting_)
                               : std::make_shared<AppSuppSetting>(std::string(), std::map<uint32_t, SettingItems>());
  for (const auto& item : items) supp->settings[type][item.first] = item.second;
  app.suppSetting_ = supp;
  if (app.currSetting_) {
    auto curr = std::make_shared<AppCurrSetting>(*app.currSetting_);
    for (const auto& item : items) curr->setting[item.first] = item.second;
    app.currSetting_ = curr;
  }
}

// ---------------------------------------------------------------------------------------------
// Invitations.

void AppWifiLinks::OnInviteResult(int code, const std::string& description) {
  RUX_LOGI(kAppWifiLinksTag, "OnInviteResult appId %d code %d", appId(), code);
  owner_->InviteResult(code, description);
}

bool AppWifiLinks::IsMacFlow(uint32_t inviteType, uint32_t connectType, uint32_t discType) const {
  return inviteType == 1 && connectType == 32 && discType == 2;
}

bool AppWifiLinks::IsMirrorV1(const std::shared_ptr<Endpoint>& endpoint) const {
  if (!endpoint) return false;
  const bool v1 = endpoint->sdkVersion == kMirrorSdkVersion;
  const bool quv = endpoint->verMajor == 1 && endpoint->verMinor == 2;
  const bool mirror = owner_->LinkApp().appId_ == kMirrorAppId && (v1 || quv);
  RUX_LOGI(kAppWifiLinksTag, "IsMirrorV1 AppId %d endPointId 0x%x sdk_v1 %d quv_v1 %d mirror %d",
           owner_->LinkApp().appId_, endpoint->endpointId, v1 ? 1 : 0, quv ? 1 : 0, mirror ? 1 : 0);
  return mirror;
}

bool AppWifiLinks::IsInvitationRequired(const std::shared_ptr<Endpoint>& endpoint) const {
  const bool required = endpoint && endpoint->inviteAbility;
  RUX_LOGI(kAppWifiLinksTag, "IsInvitationRequired invite_ability %d", required ? 1 : 0);
  return required;
}

void AppWifiLinks::inviteConnection(const InviteRequest& param) {
  RUX_LOGI(kAppWifiLinksTag, "inviteConnection, appid = %d", appId());
  RUX_LOGI(kAppWifiLinksTag, "invite_info.initial.invite_status:%d", invite_info.initial.invite_status);
  if (invite_info.initial.invite_status != INVITE_IDLE && invite_info.initial.invite_status != INVITE_ABORTED) {
    RUX_LOGW(kAppWifiLinksTag, "inviteConnection OnInviteResult, report INVITE_BUSY.");
    OnInviteResult(kResInviteBusy, std::string());
    return;
  }
  invite_info.invite_type = static_cast<int32_t>(param.invite_type);
  invite_info.connect_type = static_cast<int32_t>(param.connect_type);
  invite_info.disc_type = static_cast<int32_t>(param.disc_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param invite_type = %d", invite_info.invite_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param connect_type = %d", invite_info.connect_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param disc_type = %d", invite_info.disc_type);
  if (IsMacFlow(param.invite_type, param.connect_type, param.disc_type)) {
    RUX_LOGI(kAppWifiLinksTag, "start Mac invite connection");
    owner_->StartDiscovery(2, 2, 2);
    invite_info.initial.letter_sent = false;
    invite_info.initial.invite_status = INVITE_STARTING;
    const int ret = CreateLetterForInitialInvite();
    if (ret != kResInviteStarted) {
      ResetInvitationAndStopSoftAp();
      RUX_LOGI(kAppWifiLinksTag,
               "HandleSoftApStartedForInitialInvitation OnInviteResult 2, report INVITE_CONNECTION_ERROR.");
      OnInviteResult(ret, std::string());
    }
  } else if (param.invite_type == 1 && param.connect_type == 2) {
    invite_info.disc_type = 1;
    if (owner_->AnyServerInAdvancedSession()) {
      RUX_LOGW(kAppWifiLinksTag, "inviteConnection OnInviteResult, server in session, report INVITE_BUSY.");
      OnInviteResult(kResInviteBusy, std::string());
      return;
    }
    RUX_LOGI(kAppWifiLinksTag, "start invite connection");
    invite_info.initial.letter_sent = false;
    invite_info.initial.invite_status = INVITE_STARTING;
    AppBase& app = owner_->LinkApp();
    app.commSetting_ = kCommSoftAp;
    app.linkRole_ = 2;
    app.initSuppSetting(std::string());
    app.initCurrSetting(std::string());
    wlan_purpose_ = kWlanPurposeInitialInvite;
    const int ret = DostartWlan(CreateOption(false, owner_->LocalIdHash(), Config(2, 0)));
    RUX_LOGI(kAppWifiLinksTag, "inviteConnection wlan_state_ = %d", wlan_state_);
    RUX_LOGI(kAppWifiLinksTag, "start softap for initial invitation, bret = %d", ret);
  }
  RUX_LOGI(kAppWifiLinksTag, "inviteConnection end");
}

void AppWifiLinks::FillInviteTypes(InviteContext& context) const {
  context.coapPort = kCoapPort;
  context.invite_type = static_cast<uint32_t>(invite_info.invite_type);
  context.connect_type = static_cast<uint32_t>(invite_info.connect_type);
  context.disc_type = static_cast<uint32_t>(invite_info.disc_type);
}

// Hands an initial invitation's letter to the invitation manager; `flow` prefixes its log lines.
int AppWifiLinks::SendInitialLetter(const std::shared_ptr<InviteContext>& context, const char* flow) {
  context->kind = InviteContext::kLetter;
  context->timeout = kInviteTimeoutMs;
  const int ret = invites_->InviteConnection(context, this);
  if (ret != kResInviteStarted) {
    RUX_LOGE(kAppWifiLinksTag, "%sOnInviteConnection result = %d", flow, ret);
    return ret;
  }
  invite_info.initial.letter_sent = true;
  invite_info.initial.invite_status = INVITE_SENT;
  RUX_LOGI(kAppWifiLinksTag, "%sCreateLetterForInitialInvite OnInviteResult, report INVITE_CONNECTION_SUCCESS.", flow);
  OnInviteResult(kResInviteStarted, context->letter);
  return kResInviteStarted;
}

int AppWifiLinks::CreateLetterForInitialInvite() {
  if (invite_info.connect_type == 2) {
    ConnectionInfo info;
    if (ReadLinkInfo(&info) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "fail, GetConnectionInfo");
      return kResInviteError;
    }
    auto context = std::make_shared<InviteContext>();
    invite_info.context = context;
    const WifiSysInfo& sys = info.wifi.wifisys_info;
    context->appIds = {appId()};
    context->channel = sys.channel;
    context->mac = sys.local_mac;
    context->pwd = sys.pwd;
    context->ssid = sys.ssid;
    context->randomKey = 0;
    FillInviteTypes(*context);
    RUX_LOGD(kAppWifiLinksTag, "invite data: channel %d mac %s ssid %s", context->channel, context->mac.c_str(),
             context->ssid.c_str());
    return SendInitialLetter(context, "");
  }
  if (IsMacFlow(static_cast<uint32_t>(invite_info.invite_type), static_cast<uint32_t>(invite_info.connect_type),
                static_cast<uint32_t>(invite_info.disc_type))) {
    auto context = std::make_shared<InviteContext>();
    invite_info.context = context;
    static thread_local std::mt19937 rng{std::random_device{}()};
    invite_info.randomKey = static_cast<int32_t>(std::uniform_int_distribution<int>(0, 254)(rng));
    context->appIds = {appId()};
    context->channel = 0;
    context->randomKey = static_cast<uint8_t>(invite_info.randomKey);
    FillInviteTypes(*context);
    RUX_LOGD(kAppWifiLinksTag, "Mac invite data: channel %d mac %s ssid %s", context->channel, context->mac.c_str(),
             context->ssid.c_str());
    RUX_LOGD(kAppWifiLinksTag, "Mac invite data: invite_type %u connect_type %u disc_type %u", context->invite_type,
             context->connect_type, context->disc_type);
    return SendInitialLetter(context, "Mac ");
  }
  RUX_LOGE(kAppWifiLinksTag, "unknow invite flow, can't create letter.");
  return -1;
}

void AppWifiLinks::HandleSoftApStartedForInitialInvitation(bool started, int code) {
  RUX_LOGI(kAppWifiLinksTag, "handle softap started for initial invite");
  if (started) {
    const int ret = CreateLetterForInitialInvite();
    if (ret != kResInviteStarted) {
      ResetInvitationAndStopSoftAp();
      RUX_LOGI(kAppWifiLinksTag,
               "HandleSoftApStartedForInitialInvitation OnInviteResult 2, report INVITE_CONNECTION_ERROR.");
      OnInviteResult(ret, std::string());
    }
    return;
  }
  RUX_LOGE(kAppWifiLinksTag, "client:%d, soft ap started error", appId());
  ResetInvitationAndStopSoftAp();
  RUX_LOGI(kAppWifiLinksTag,
           "HandleSoftApStartedForInitialInvitation OnInviteResult 1, report INVITE_CONNECTION_ERROR.");
  OnInviteResult(MapSoftApCode(code), std::string());
}

int AppWifiLinks::StartDesignatedInvite(const std::shared_ptr<Endpoint>& endpoint) {
  const int endpointId = endpoint ? endpoint->endpointId : -1;
  if (invite_info.designated.invite_status != INVITE_IDLE) {
    RUX_LOGE(kAppWifiLinksTag, "fail, designated invition is going status %d", invite_info.designated.invite_status);
    owner_->ConnectionResult(endpointId, 2, static_cast<int>(kCommSoftAp), kResBusy);
    return kResBusy;
  }
  invite_info.designated_endpoint = endpoint;
  invite_info.invite_type = INVITE_TYPE_DESIGNATED;
  wlan_purpose_ = kWlanPurposeDesignatedInvite;
  invite_info.designated.invite_status = INVITE_STARTING;
  // The passphrase is derived from the provisioned key material; without it DostartWlan refuses
  // and the refusal takes the soft access point's failure path.
  const int ret = DostartWlan(CreateOption(true, owner_->LocalIdHash(), Config(2, 0)));
  RUX_LOGI(kAppWifiLinksTag, "startWlan ret:%d", ret);
  return ret == 0 ? 0 : kResSoftApFailed;
}

void AppWifiLinks::HandleSoftApStartedForDesignatedInvitation(bool started, int code) {
  RUX_LOGD(kAppWifiLinksTag, "client:%d, HandleSoftApStartedForDesignatedInvitation, invite_type:%d started %d",
           appId(), invite_info.invite_type, started ? 1 : 0);
  if (started) {
    invite_info.designated.invite_status = INVITE_SENT;
    if (!startDesignatedInvition()) RUX_LOGE(kAppWifiLinksTag, "fail, startDesignatedInvition");
    return;
  }
  RUX_LOGE(kAppWifiLinksTag, "client:%d, softap started error, wifi result %d", appId(), code);
  ReportDesignatedInviteResult(MapSoftApCode(code), true);
}

bool AppWifiLinks::startDesignatedInvition() {
  ConnectionInfo info;
  if (ReadLinkInfo(&info) != 0) {
    RUX_LOGE(kAppWifiLinksTag, "fail, GetConnectionInfo");
    ReportDesignatedInviteResult(kResLinkInfo, true);
    return false;
  }
  auto context = std::make_shared<InviteContext>();
  const WifiSysInfo& sys = info.wifi.wifisys_info;
  context->appIds = {appId()};
  context->channel = sys.channel;
  context->mac = sys.local_mac;
  context->ssid = sys.ssid;
  context->randomKey = info.wifi.random_key;
  RUX_LOGD(kAppWifiLinksTag, "designated invite data: channel %d mac %s ssid %s", context->channel,
           context->mac.c_str(), context->ssid.c_str());
  context->kind = InviteContext::kBle;
  context->endpoint = invite_info.designated_endpoint;
  context->timeout = kInviteTimeoutMs;
  invite_info.context = context;
  const int ret = invites_->InviteConnection(context, this);
  if (ret != kResInviteStarted) {
    RUX_LOGE(kAppWifiLinksTag, "InviteConnection result = %d", ret);
    ReportDesignatedInviteResult(kResLetterRefused, true);
    return false;
  }
  return true;
}

void AppWifiLinks::ReportDesignatedInviteResult(int code, bool reset) {
  if (invite_info.designated_endpoint) {
    owner_->ConnectionResult(invite_info.designated_endpoint->endpointId, 2, static_cast<int>(kCommSoftAp), code);
  } else {
    RUX_LOGE(kAppWifiLinksTag, "ConnectionResultCallback fail, endpoint nullptr");
  }
  if (reset) ResetInvitationAndStopSoftAp();
}

void AppWifiLinks::OnInviteTimeout(int /*code*/, std::shared_ptr<InviteContext> context) {
  // The invitation record belongs to the App Thread: only the manager's context is read here.
  RUX_LOGI(kAppWifiLinksTag, "LocalAppClient OnInviteTimeout invite_type = %d",
           context ? static_cast<int>(context->kind) : INVITE_TYPE_NONE);
  PostToApp([](AppWifiLinks& c) {
    RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout: reset initail invitation and report result. invite_type = %d",
             c.invite_info.invite_type);
    if (c.invite_info.invite_type == INVITE_TYPE_INITIAL) {
      RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout OnInviteResult 1, report INVITE_CONNECTION_ERROR.");
      c.OnInviteResult(kResInviteTimeout, std::string());
    } else if (c.invite_info.invite_type == INVITE_TYPE_DESIGNATED) {
      RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout OnInviteResult 2, report INVITE_CONNECTION_ERROR.");
      c.ReportDesignatedInviteResult(kResServiceFailed, false);
    } else {
      RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout, nothing to do.");
    }
    c.ResetInvitationAndStopSoftAp();
  });
}

void AppWifiLinks::OnInvitationReceived(int code, std::shared_ptr<InviteContext> /*context*/) {
  RUX_LOGI(kAppWifiLinksTag, "OnInvitationReceived result = %d", code);
}

void AppWifiLinks::abortInvitation(const InviteRequest& param) {
  const int status = invite_info.initial.invite_status;
  RUX_LOGI(kAppWifiLinksTag, "LocalAppClient abortInvitation, invite_status = %d", status);
  RUX_LOGI(kAppWifiLinksTag, "invite_status = %d", status);
  if (status == INVITE_STARTING || status == INVITE_SENT) {
    if (IsMacFlow(param.invite_type, param.connect_type, param.disc_type)) {
      owner_->StopDiscovery();
      ResetInvitation();
    } else {
      DostopWlan();
    }
    invite_info.initial.invite_status = INVITE_ABORTED;
    OnInviteResult(kResInviteAborted, std::string());
  } else if (status == INVITE_WIFI_CONNECTED || status == INVITE_ACCEPTED) {
    RUX_LOGI(kAppWifiLinksTag, "abortInvitation, report invitation busy, initial invite status %d", status);
    RUX_LOGD(kAppWifiLinksTag, "abortInvitation OnInviteResult, report NOT_IN_INVITING.");
    OnInviteResult(kResNotInInviting, std::string());
  } else {
    RUX_LOGI(kAppWifiLinksTag, "there is no situation");
  }
}

void AppWifiLinks::ResetInvitation() {
  RUX_LOGI(kAppWifiLinksTag, "***reset invitation status");
  if (invite_info.context) invites_->AbortInvitation(invite_info.context);
  invite_info.designated_endpoint.reset();
  invite_info.initial.invite_status = INVITE_IDLE;
  invite_info.designated.invite_status = INVITE_IDLE;
  invite_info.initial.letter_sent = false;
  invite_info.invite_type = INVITE_TYPE_NONE;
  invite_info.context.reset();
}

void AppWifiLinks::ResetInvitationAndStopSoftAp() {
  ResetInvitation();
  if ((commSetting() & kCommSoftAp) != 0) DostopWlan();
}

void AppWifiLinks::OnRequestConnectDisconnected(const WifiLinkServerPtr& /*server*/) {
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) {
    RUX_LOGI(kAppWifiLinksTag, "OnRequestConnectDisconnected, close softAp, clear data.");
    DostopWlan();
  }
  RUX_LOGI(kAppWifiLinksTag, "OnRequestConnectDisconnected initial invite_status = %d",
           invite_info.initial.invite_status);
  if (invite_info.initial.invite_status != INVITE_IDLE || invite_info.designated.invite_status != INVITE_IDLE) {
    ResetInvitation();
  }
}

bool AppWifiLinks::HoldsAdvancedRequest(const WifiLinkServerPtr& server) const {
  const int designated = invite_info.designated.invite_status;
  return (wlan_purpose_ == kWlanPurposeDesignatedInvite && (designated == INVITE_STARTING || designated == INVITE_SENT)) ||
         (wlan_purpose_ == kWlanPurposeAdvancedRequestSoftAp &&
          (wlan_state_ == kWlanStateStarting || wlan_state_ == kWlanStateStartEnd)) ||
         (server && IsMirrorV1(server->getEndpoint())) ||
         IsMacFlow(static_cast<uint32_t>(invite_info.invite_type), static_cast<uint32_t>(invite_info.connect_type),
                   static_cast<uint32_t>(invite_info.disc_type));
}

void AppWifiLinks::DisconnectAdvancedLevel(const WifiLinkServerPtr& server, int reason) {
  RUX_LOGI(kAppWifiLinksTag, "disconnectFromEndPoint designated invite_status %d wlan_state %d",
           invite_info.designated.invite_status, wlan_state_);
  const int designated = invite_info.designated.invite_status;
  if (wlan_purpose_ == kWlanPurposeDesignatedInvite && (designated == INVITE_STARTING || designated == INVITE_SENT)) {
    RUX_LOGI(kAppWifiLinksTag, "disconnectFromEndPoint designated invite statemachine not started");
    OnRequestConnectDisconnected(nullptr);
  } else if (wlan_purpose_ == kWlanPurposeAdvancedRequestSoftAp &&
             (wlan_state_ == kWlanStateStarting || wlan_state_ == kWlanStateStartEnd)) {
    OnRequestConnectDisconnected(wifi_client_app_);
  } else if (server && IsMirrorV1(server->getEndpoint())) {
    OnRequestConnectDisconnected(wifi_client_app_);
  } else if (server) {
    server->LocalDisconnectAdvancedConnection(reason);
  }
  if (IsMacFlow(static_cast<uint32_t>(invite_info.invite_type), static_cast<uint32_t>(invite_info.connect_type),
                static_cast<uint32_t>(invite_info.disc_type))) {
    owner_->StopDiscovery();
    ResetInvitation();
    RUX_LOGI(kAppWifiLinksTag, "disconnect and reset Mac invite OK.\n\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Invited peers.

std::shared_ptr<Endpoint> AppWifiLinks::MakeTemporaryEndpoint() {
  auto endpoint = std::make_shared<Endpoint>();
  BonjourServiceInfo record;
  record.texts[3] = peer_ip_;
  record.texts[4] = std::to_string(kCoapPort);
  endpoint->setBonjourService(record);
  endpoint->foundByGovernor = owner_->JoinedPeerGovernor();
  return endpoint;
}

void AppWifiLinks::HandleWifiConnResultForInitialInvite() {
  RUX_LOGI(kAppWifiLinksTag, "handle wifi connected result for initial invite");
  if (wlan_connected_) {
    RUX_LOGI(kAppWifiLinksTag, "HandleWifiConnResultForInitialInvite remote(%s) connected", peer_ip_.c_str());
    HandleWifiConnectedResultForInitialInvite();
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "HandleWifiConnResultForInitialInvite remote(%s) disconnected", peer_ip_.c_str());
  HandleWifiDisconnectedResultForInitialInvite();
  ResetInvitationAndStopSoftAp();
}

void AppWifiLinks::HandleWifiConnectedResultForInitialInvite() {
  int& status = invite_info.initial.invite_status;
  if (status == INVITE_WIFI_CONNECTED || status == INVITE_ACCEPTED) {
    RUX_LOGI(kAppWifiLinksTag, "HandleWifiConnectedResultForInitialInvite remote(%s) second connected",
             peer_ip_.c_str());
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "invite_info.initial.invite_status = %d", status);
  if (status != INVITE_SENT) {
    RUX_LOGW(kAppWifiLinksTag, "invite status is not ready ignore Wifi Connected");
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "initial invitation");
  status = INVITE_WIFI_CONNECTED;
  if (invite_info.context && invite_info.initial.letter_sent) invites_->NotifyInvited(invite_info.context);

  const std::shared_ptr<Endpoint> temp = MakeTemporaryEndpoint();
  WifiLinkServerPtr server;
  bool accepted = false;
  bool mirror = false;
  bool failed = true;
  do {
    if (owner_->ConnectService(temp) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "connectService on p2p connection for initial invite failed!");
      break;
    }
    if (appId() == kMirrorAppId) {
      int major = 0;
      int minor = 0;
      if (ReadServerVersion(temp, &major, &minor) != 0) {
        RUX_LOGE(kAppWifiLinksTag, "read server version attritute failed!");
        break;
      }
      temp->verMajor = major;
      temp->verMinor = minor;
      const bool v12 = major == 1 && minor == 2;
      RUX_LOGI(kAppWifiLinksTag, "remote server mirror RUX V1 %d", v12 ? 1 : 0);
      if (v12) {
        MirrorV1FoundStep(temp, major, minor);
        return;  // stays in status 3
      }
    }
    std::vector<uint8_t> bytes;
    if (ReadAcceptInvitationApps(temp, &bytes) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "read local accept invitation apps attritute failed!");
      break;
    }
    if (HandleRemoteAppServerFoundByInvite(&server, bytes, temp->getBonjourService(), &accepted, &mirror) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "handle remote app server found by invite failed!");
      break;
    }
    failed = false;
  } while (false);
  if (failed) {
    ResetInvitationAndStopSoftAp();
    RUX_LOGI(kAppWifiLinksTag, "OnInviteResult, report INVITE_CONNECTION_ERROR.");
    OnInviteResult(kResInviteError, std::string());
    return;
  }
  status = INVITE_ACCEPTED;
  wifi_client_app_ = server;
  if (mirror && appId() == kMirrorAppId) {
    owner_->NotifyInvitationAccepted(server);
    server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, true, kCommSoftAp);
    return;
  }
  server->HandleWifiConnectResultForAdvancedConnection(true, local_ip_, peer_ip_, true);
  invite_info.designated_endpoint = server->getEndpoint();
  if (invite_info.designated_endpoint) {
    invited_endpoints_[invite_info.designated_endpoint->getBonjourIp()] = invite_info.designated_endpoint;
  }
  RUX_LOGI(kAppWifiLinksTag, "waiting invite request connection ...");
  initial_invite_pending_ = true;
  owner_->NotifyInvitationAccepted(server);
}

void AppWifiLinks::MirrorV1FoundStep(const std::shared_ptr<Endpoint>& temp, int major, int minor) {
  PeerServerInfo info;
  if (owner_->ReadRemoteServerInfo(temp, &info) != 0) RUX_LOGE(kAppWifiLinksTag, "read server general info failed!");
  auto adv = std::make_shared<ZebConnectAdvData>(
      static_cast<uint32_t>(major), static_cast<uint32_t>(minor), std::vector<uint32_t>(), std::string(), info.name,
      info.idHash, info.deviceType, 0, std::vector<std::string>(), std::vector<uint32_t>{0});
  std::shared_ptr<Endpoint> endpoint =
      Endpoint::CreateFromBonjour(adv, temp->getBonjourService(), temp->foundByGovernor, temp->discType);
  if (!endpoint) {
    RUX_LOGE(kAppWifiLinksTag, "not found app base!!");
    return;
  }
  endpoint->inviteAbility = true;
  owner_->HandleRemoteAppServerFound(endpoint, adv, false);
  WifiLinkServerPtr server = owner_->ServerOf(endpoint);
  if (!server) {
    RUX_LOGE(kAppWifiLinksTag, "not found app base!!");
    return;
  }
  owner_->NotifyInvitationAccepted(server);
  wifi_client_app_ = server;
  server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, true, kCommSoftAp);
}

void AppWifiLinks::HandleWifiDisconnectedResultForInitialInvite() {
  if (wifi_client_app_) {
    if (IsMirrorV1(wifi_client_app_->getEndpoint())) {
      wifi_client_app_->OnV1SoftApClientStatusChanged(false, local_ip_, peer_ip_, true, commSetting());
    } else {
      wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(false, local_ip_, peer_ip_, true);
    }
  } else {
    RUX_LOGE(kAppWifiLinksTag, "fail, RMSVR wifi_client_app_ nullptr");
  }
  ReleaseWifiClientApp();
  RUX_LOGI(kAppWifiLinksTag, "HandleWifiDisconnectedResultForInitialInvite ExitInvitation");
}

void AppWifiLinks::HandleSoftApStoppedForInitialInvite() {
  RUX_LOGI(kAppWifiLinksTag, "handle softap stopped for initial invite");
  HandleWifiDisconnectedResultForInitialInvite();
}

void AppWifiLinks::HandleWifiConnResultForDesignatedInvite() {
  RUX_LOGI(kAppWifiLinksTag, "handle wifi connected result for designated invite");
  if (wlan_connected_) {
    RUX_LOGI(kAppWifiLinksTag, "HandleWifiConnResultForDesignatedInvite remote(%s) connected", peer_ip_.c_str());
    HandleWifiConnectedResultForDesignatedInvite();
  } else {
    RUX_LOGI(kAppWifiLinksTag, "HandleWifiConnResultForDesignatedInvite remote(%s) disconnected", peer_ip_.c_str());
    HandleWifiDisconnectedResultForDesignatedInvite();
  }
}

void AppWifiLinks::HandleWifiConnectedResultForDesignatedInvite() {
  RUX_LOGD(kAppWifiLinksTag, "HandleWifiConnectedResultForDesignatedInvite");
  if (invite_info.designated.invite_status != INVITE_SENT || !invite_info.context) {
    RUX_LOGE(kAppWifiLinksTag, "fail, invite_status %d, context %s", invite_info.designated.invite_status,
             invite_info.context ? "value" : "nullptr");
    ReportDesignatedInviteResult(kResLetterRefused, true);
    return;
  }
  invites_->NotifyInvited(invite_info.context);
  if (IsMirrorV1(invite_info.designated_endpoint)) {
    wifi_client_app_ = owner_->ServerOf(invite_info.designated_endpoint);
    ProcessMirrorRuxV1DesignatedInvite(invite_info.designated_endpoint);
    return;
  }
  const std::shared_ptr<Endpoint> temp = MakeTemporaryEndpoint();
  WifiLinkServerPtr server;
  bool accepted = false;
  bool mirror = false;
  bool found = false;
  if (owner_->ConnectService(temp) != 0) {
    RUX_LOGE(kAppWifiLinksTag, "connectService on p2p connection for designated invite failed!");
  } else {
    for (int time = 1; time <= 2; ++time) {
      std::vector<uint8_t> bytes;
      if (ReadAcceptInvitationApps(temp, &bytes) == 0) {
        RUX_LOGI(kAppWifiLinksTag, "read local accept invitation apps attritute success, time %d", time);
        if (HandleRemoteAppServerFoundByInvite(&server, bytes, temp->getBonjourService(), &accepted, &mirror) != 0) {
          RUX_LOGE(kAppWifiLinksTag, "handle remote app server found by invite failed!");
        } else {
          found = true;
        }
        break;
      }
      RUX_LOGW(kAppWifiLinksTag, "read local accept invitation apps attritute failed! time %d", time);
      if (time == 2) RUX_LOGE(kAppWifiLinksTag, "read local accept invitation apps attritute failed!");
    }
  }
  if (!found) {
    RUX_LOGE(kAppWifiLinksTag, "handle wifi connect for designated invite failed!");
    ReportDesignatedInviteResult(kResServiceFailed, true);
    return;
  }
  invite_info.designated.invite_status = INVITE_ACCEPTED;
  wifi_client_app_ = server;
  if (mirror) {
    server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, true, commSetting());
    return;
  }
  server->HandleWifiConnectResultForAdvancedConnection(wlan_connected_, local_ip_, peer_ip_, true);
  server->MarkAdvancedRequest(true);
  RUX_LOGI(kAppWifiLinksTag, "invite request connection");
  server->RequestAdvancedConnection(kCommSoftAp, 2, owner_->AdvancedSecurityType());
}

void AppWifiLinks::HandleWifiDisconnectedResultForDesignatedInvite() {
  RUX_LOGD(kAppWifiLinksTag, "HandleWifiDisconnectedResultForDesignatedInvite");
  if (wifi_client_app_) {
    if (IsMirrorV1(wifi_client_app_->getEndpoint())) {
      wifi_client_app_->OnV1SoftApClientStatusChanged(false, local_ip_, peer_ip_, false, commSetting());
    } else {
      wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(false, local_ip_, peer_ip_, true);
    }
  } else {
    RUX_LOGE(kAppWifiLinksTag, "fail, RMSVR wifi_client_app_ nullptr");
  }
  ReleaseWifiClientApp();
  ResetInvitationAndStopSoftAp();
}

void AppWifiLinks::HandleSoftApStoppedForDesignatedInvite() {
  RUX_LOGI(kAppWifiLinksTag, "handle softap stopped for second invite");
  HandleWifiDisconnectedResultForDesignatedInvite();
}

int AppWifiLinks::ProcessMirrorRuxV1DesignatedInvite(const std::shared_ptr<Endpoint>& endpoint) {
  RUX_LOGI(kAppWifiLinksTag, "ProcessMirrorRuxV1DesignatedInvite endPointId 0x%x", endpoint ? endpoint->endpointId : 0);
  WifiLinkServerPtr server = endpoint ? owner_->ServerOf(endpoint) : nullptr;
  if (!server) return -1;
  server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, false, commSetting());
  return 0;
}

int AppWifiLinks::ReadServerVersion(const std::shared_ptr<Endpoint>& endpoint, int* major, int* minor) {
  if (!endpoint) {
    RUX_LOGE(kAppWifiLinksTag, "invalid endpoint!");
    return -1;
  }
  RUX_LOGI(kAppWifiLinksTag, "read server version attribute, appId %d endpointId 0x%x", appId(), endpoint->endpointId);
  std::vector<uint8_t> bytes;
  for (int time = 1; time <= 2; ++time) {
    bytes = owner_->ReadAttribute(kServerVersionUuid, endpoint);
    if (bytes.size() > 1) {
      RUX_LOGI(kAppWifiLinksTag, "read remote server version success, time %d", time);
      break;
    }
    RUX_LOGW(kAppWifiLinksTag, "read remote server version failed! time %d", time);
  }
  if (bytes.size() < 2) {
    RUX_LOGE(kAppWifiLinksTag, "read remote server version failed! Unknown server!");
    return -1;
  }
  *major = bytes[1];
  *minor = bytes[0];
  RUX_LOGI(kAppWifiLinksTag, "remote zeb_connect version is major %u minor %u", static_cast<unsigned>(bytes[1]),
           static_cast<unsigned>(bytes[0]));
  return 0;
}

int AppWifiLinks::ReadAcceptInvitationApps(const std::shared_ptr<Endpoint>& endpoint, std::vector<uint8_t>* bytes) {
  *bytes = owner_->ReadAttribute(kAcceptAppsUuid, endpoint);
  if (bytes->empty()) {
    RUX_LOGW(kAppWifiLinksTag, "read Accept Invitation Apps failed");
    return -1;
  }
  RUX_LOGD(kAppWifiLinksTag, "remote accept invatation apps data: %zu bytes", bytes->size());
  return 0;
}

int AppWifiLinks::HandleRemoteAppServerFoundByInvite(WifiLinkServerPtr* server, const std::vector<uint8_t>& bytes,
                                                     const BonjourServiceInfo& record, bool* isAccepted,
                                                     bool* isMirror) {
  AcceptedApps apps;
  if (!ParseAcceptInvitationApps(bytes.data(), bytes.size(), &apps)) {
    RUX_LOGE(kAppWifiLinksTag, "parse accept invitation apps error!");
    return -1;
  }
  if (apps.btAddr.empty()) RUX_LOGW(kAppWifiLinksTag, "bt_addr_str length is not 6");
  RUX_LOGD(kAppWifiLinksTag,
           "quv_major_version=%d, quv_minor_version=%d, id_hash=%s, device_type=%d, security_mode=%d, bt_addr:%s",
           static_cast<int>(apps.major), static_cast<int>(apps.minor), ToHexString(apps.idHash).c_str(),
           static_cast<int>(apps.deviceType), apps.securityMode, apps.btAddr.c_str());
  const uint16_t app = appId();
  for (uint32_t id : apps.appIds) {
    if (id == app) *isAccepted = true;
  }
  auto adv = std::make_shared<ZebConnectAdvData>(apps.major, apps.minor, apps.appIds, std::string(), apps.name,
                                                 apps.idHash, apps.deviceType,
                                                 static_cast<uint8_t>(apps.securityMode & 0xFF), apps.appData,
                                                 std::vector<uint32_t>{0});
  std::shared_ptr<Endpoint> endpoint = Endpoint::CreateFromBonjour(adv, record, owner_->JoinedPeerGovernor(),
                                                                   AppDiscType::QUV_DISC_TYPE_IP_BONJOUR);
  if (!endpoint) {
    RUX_LOGE(kAppWifiLinksTag, "not found app base!!");
    return -1;
  }
  endpoint->linkAddr.value1 = -1;
  endpoint->linkAddr.value2 = -1;
  endpoint->linkAddr.btAddr = apps.btAddr;
  endpoint->inviteAbility = true;
  if (!apps.appIds.empty()) {
    WifiLinkServerPtr existing = owner_->ServerOf(endpoint);
    std::shared_ptr<Endpoint> known = existing ? existing->getEndpoint() : nullptr;
    if (known && known->sdkVersion >= 1 && known->sdkVersion <= kMirrorSdkVersion) {
      RUX_LOGI(kAppWifiLinksTag, "set sdk version from %d to %d for Non-Mirror-V1, zeb connect version %d.%d appId %d",
               known->sdkVersion, 0, static_cast<int>(apps.major), static_cast<int>(apps.minor), app);
      known->sdkVersion = 0;
    }
  } else {
    RUX_LOGW(kAppWifiLinksTag, "apps list is empty");
    if (app == kMirrorAppId) {
      *isMirror = true;
      endpoint->sdkVersion = kMirrorSdkVersion;
      RUX_LOGI(kAppWifiLinksTag, "set sdk version %d for Mirror V1, zeb connect version %d.%d appId %d",
               kMirrorSdkVersion, static_cast<int>(apps.major), static_cast<int>(apps.minor), app);
    }
  }
  owner_->HandleRemoteAppServerFound(endpoint, adv, false);
  *server = owner_->ServerOf(endpoint);
  if (!*server) {
    RUX_LOGE(kAppWifiLinksTag, "not found app base!!");
    return -1;
  }
  return 0;
}

}  // namespace rux
