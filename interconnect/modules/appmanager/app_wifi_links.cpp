// The Wi-Fi side's own link: its start and stop through the connection manager, the manager's
// callbacks checked against the registration and posted to the App Thread, and what the link means
// for the client's connection requests (a soft access point before a request, a station or
// group-client join for an ADVANCED request) and for the app's settings.
#include "appmanager/app_wifi_links.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "appmanager/app_wifi_links_internal.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/app_base.h"
#include "common/net_common_api.h"
#include "governor/ble/ble_governor.h"
#include "identity/endpoint.h"
#include "ipc/rux_constants.h"

namespace rux {

using namespace wifi_links;
using base::threading::CThreadManager;

namespace {

// Adapts the process-wide InviteManager to the interface a client is given, so AppWifiLinks itself
// can work with another implementation.
class InviteManagerService : public IInviteService {
 public:
  // The callback is set before the call, so a result reported from inside InviteConnection already
  // finds it. The manager has a single slot: a later client's invitation replaces an earlier
  // client's callback.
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
  // Clears the slot just when it still holds this caller; otherwise a client going away would cut
  // off the one that took the slot over.
  void Forget(InviteManagerCallback* cb) override {
    InviteManager& m = InviteManager::GetInstance();
    if (m.inviteCallback == cb) m.inviteCallback = nullptr;
  }
};

}  // namespace

// Created on first use and kept until the process ends, so clients may hold the reference for
// their whole life.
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
  // Registration happens before a shared_ptr owns this object. An event that arrives during
  // construction therefore fails in PostToApp and is dropped.
  if (connection_ != nullptr) link_handle_ = connection_->Register(this);
  // Invitation adverts found by discovery reach the invitation manager from the first client on.
  static std::once_flag registered;
  std::call_once(registered, RegisterInviteManagerForInvitationAdverts);
}

AppWifiLinks::~AppWifiLinks() { Shutdown(); }

// Can run twice, once by an explicit call and once from the destructor. The exchange leaves a null
// handle, so the second run unregisters nothing, and callbacks that arrive from then on fail
// Valid. The invitation context is reset after its abort for the same reason.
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
  // Read once into a local, so the null check and the lookup use the same handle even if Shutdown
  // swaps it out in between.
  SoftBusObject* handle = link_handle_;
  return connection_ != nullptr && handle != nullptr && connection_->IsValidSoftBusId(handle, softBusId);
}

// Moves an event from the connection manager's thread to the App Thread, where the state of the
// link is changed. Returns false when the event is dropped: this object is not shared, its owner
// is going away, or the thread takes no task.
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
  // The task holds self and keep by value, so client and owner both outlive the wait in the queue;
  // fn alone would protect neither.
  const bool ok = CThreadManager::GetInstance().PostCaught(base::threading::kAppThread, kAppWifiLinksTag,
                                                           [self, keep, fn] { fn(*self); });
  if (!ok) RUX_LOGW(kAppWifiLinksTag, "App Thread not available, link event dropped");
  return ok;
}

uint16_t AppWifiLinks::appId() { return owner_->LinkApp().appId_; }
uint32_t AppWifiLinks::commSetting() { return owner_->LinkApp().commSetting_; }

// Turns a link failure code into the result the app receives. The refusal value kResSoftApFailed
// from DostartWlan passes through here as well and relies on the default branch, so it must not
// equal one of the listed cases.
int AppWifiLinks::MapSoftApCode(int code) {
  switch (code) {
    case -4: return kResWifiPassword;
    case -3: return kResWifiRejected;
    case -2: return kResBusy;
    case -5: return kResWifiDenied;
    default: return kResSoftApFailed;
  }
}

// Differs from the soft access point mapping: -4 and -5 have no case here and become
// kResStationFailed. The refusal value from DostartWlan again relies on the default.
int AppWifiLinks::MapStationCode(int code) {
  switch (code) {
    case -3: return kResWifiRejected;
    case -2: return kResBusy;
    case 106: return kResWifiNotFound;
    default: return kResStationFailed;
  }
}

// A set init_key_ takes the place of the device's key; link_info_reader_ below replaces the
// connection manager's answer in the same way.
std::string AppWifiLinks::InitKey() const { return init_key_ ? init_key_() : WifiInitKey(); }

int AppWifiLinks::ReadLinkInfo(ConnectionInfo* info) {
  if (link_info_reader_) return link_info_reader_(info);
  return ConnectionManager::GetConnectionInfoAsyncAndWait(connection_, link_handle_, info);
}

// ---------------------------------------------------------------------------------------------
// The link.

int AppWifiLinks::DostartWlan(const CreateOption& opt) {
  // Roles 0 and 2 host the link and fail as a soft access point; the others join one and fail as a
  // station. Each failure here is reported through onWlanStarted before the return of 1. Callers
  // therefore set wlan_purpose_ and the endpoint id first, and do not report the failure again.
  const int role = opt.config.role;
  const int refused = (role == 0 || role == 2) ? kResSoftApFailed : kResStationFailed;
  // A second start is refused without touching wlan_state_, so the link that is running or
  // stopping carries on undisturbed.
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
  // Drops a stop left over from an earlier link; it would otherwise end the new one as soon as it
  // was created.
  stop_pending_ = false;
  LinkCreateOption create;
  create.link_type = 1;
  create.wifi = opt;
  const int ret = connection_ != nullptr ? connection_->Create(link_handle_, create) : -1;
  // Create returning 0 means the creation was accepted, not that the link is up. onLinkCreate sets
  // kWlanStateStarted from a posted task, so on the App Thread this assignment comes before it and
  // cannot overwrite it.
  wlan_state_ = kWlanStateStartEnd;
  if (ret == 0) {
    started_role_ = role;
    RUX_LOGI(kAppWifiLinksTag, "startWlan end");
    return 0;
  }
  // Back to stopped before the report, so a handler that starts another link from inside
  // onWlanStarted is not refused.
  wlan_state_ = kWlanStateStopped;
  RUX_LOGE(kAppWifiLinksTag, "fail, DostartWlan fail ret:%d", ret);
  onWlanStarted(false, refused);
  return 1;
}

int AppWifiLinks::DostartWlan(int linkRole, const std::string& localIdHash) {
  return DostartWlan(CreateOption(false, localIdHash, Config(linkRole, 0)));
}

// Acts on a started link and puts off the stop of one still being created; in the other states it
// does nothing. Handlers can therefore call it even when the link has already gone.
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
  // kWlanStateStopping lasts until onLinkDestory or a destroy timeout arrives; until then a new
  // start is refused and a second stop is skipped.
  wlan_state_ = kWlanStateStopping;
  RUX_LOGI(kAppWifiLinksTag, "DostopWlan begin");
  const int ret = connection_ != nullptr ? connection_->Destory(link_handle_) : -1;
  if (ret != 0) RUX_LOGE(kAppWifiLinksTag, "fail, connection destory ret:%d", ret);
}

// Checks the event on the caller's thread and changes state on the App Thread, as the other link
// callbacks do. The info is captured by value because the reference ends with the call. A return
// of 0 means the event was ours, not that the task was queued.
int AppWifiLinks::onLinkCreate(const ConnectionInfo& info, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkCreate info:%s", ToString(info).c_str());
  if (!Valid(softBusId)) return -1;
  PostToApp([info](AppWifiLinks& c) {
    if (info.link_type != 1) return;
    c.wlan_state_ = kWlanStateStarted;
    // A stop asked for during creation is carried out now: the state has just become started, so
    // DostopWlan goes through. The purpose's handler is not told of a start; the flow ends in
    // HandleWlanStopped.
    if (c.stop_pending_) {
      c.stop_pending_ = false;
      c.DostopWlan();
      return;
    }
    // The settings come first because onWlanStarted may continue the waiting request, which can
    // then see the new link's name, password and address.
    c.UpdateSettingsWithLinkInfo(info.wifi.wifisys_info);
    c.onWlanStarted(true, 0);
  });
  return 0;
}

int AppWifiLinks::onLinkDestory(const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "onLinkDestory reason:%s", ToString(reason).c_str());
  if (!Valid(softBusId)) return -1;
  PostToApp([](AppWifiLinks& c) {
    // Set before the handlers run: their calls to DostopWlan then do nothing, and a new start is
    // accepted.
    c.wlan_state_ = kWlanStateStopped;
    c.HandleWlanStopped();
  });
  return 0;
}

// Reports a peer on the link. For most apps that is enough to count as connected; the mirror app
// must first get a ping answered, and its onWlanConnected runs when the ping ends.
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
    // The extra wait applies when this side hosts and the channel number has bit 0x80 set. Channel
    // 149 is 0x95 and gives 500 with role 0 or 2; channel 48 is 0x30 and gives 0, as does channel
    // 149 with role 1 or 3.
    if ((sys.channel & 0x80) != 0 && sys.role != 1 && sys.role != 3) {
      delay = 500;
      RUX_LOGI(kAppWifiLinksTag, "intel netdev delay:%d", delay);
    }
    // Weak, so an outstanding ping does not keep a closed client alive; its result is then
    // ignored.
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
      // A ping that cannot be started counts as not connected, so the handler still hears an
      // outcome for this join.
      PostToApp([info](AppWifiLinks& c) { c.onWlanConnected(false, info); });
      return -1;
    }
    return 0;
  }
  PostToApp([info](AppWifiLinks& c) {
    // For role 1 the join can bring a new local address, so the settings written at creation are
    // refreshed before the handler runs.
    if (c.started_role_ == 1) c.UpdateSettingsWithLinkInfo(info.wifi.wifisys_info);
    c.onWlanConnected(true, info);
  });
  return 0;
}

// Common filter of the disconnect and exception callbacks. Validity is checked before the handle
// is used to ask for the type, and just type 1, the Wi-Fi link, passes.
bool AppWifiLinks::IsOwnWifiLinkEvent(const char* event, const ConnectionReason& reason, unsigned softBusId) {
  RUX_LOGD(kAppWifiLinksTag, "%s reason:%s", event, ToString(reason).c_str());
  if (!Valid(softBusId)) return false;
  const int type = connection_->GetLinkType(link_handle_);
  if (type != 1) {
    RUX_LOGE(kAppWifiLinksTag, "not impl type:%d", type);
    return false;
  }
  return true;
}

int AppWifiLinks::onLinkDisconnect(const ConnectionReason& reason, unsigned softBusId) {
  if (!IsOwnWifiLinkEvent("onLinkDisconnect", reason, softBusId)) return -1;
  ConnectionInfo info;
  connection_->GetConnectionInfo(link_handle_, &info);
  PostToApp([info](AppWifiLinks& c) { c.onWlanConnected(false, info); });
  return 0;
}

// An exception has two meanings. If a peer was connected or a stop was pending, the link counts as
// stopped; otherwise it never got going and the purpose's handler receives a failed start with the
// code.
int AppWifiLinks::onLinkExcepted(const ConnectionReason& reason, unsigned softBusId) {
  if (!IsOwnWifiLinkEvent("onLinkExcepted", reason, softBusId)) return -1;
  const int code = reason.reason;
  PostToApp([code](AppWifiLinks& c) {
    // Remembered before it is cleared, as the branch below still needs it.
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
  // Read when the event arrives rather than in the task, which runs later, when the link may have
  // changed.
  const int type = connection_->GetLinkType(link_handle_);
  PostToApp([code, type](AppWifiLinks& c) {
    if (type != 1) return;
    if (code == ConnectionReason::kCreateTimeout || code == ConnectionReason::kConnectTimeout) {
      // A creation, or a join (station or group client), that never completed. After a join the
      // connection manager has already dropped the link, as after an exception: the request ends
      // the same way, instead of waiting for ever on a link that is gone.
      c.wlan_state_ = kWlanStateStopped;
      // The caller had already asked for a stop, so the timeout is reported as that stop and not
      // as a failed start.
      if (c.stop_pending_) {
        c.stop_pending_ = false;
        c.HandleWlanStopped();
      } else {
        c.onWlanStarted(false, code);
      }
    } else if (code == ConnectionReason::kDestroyTimeout) {
      // A destroy that timed out is treated as done. Left at kWlanStateStopping, the link would
      // refuse each later start.
      c.wlan_state_ = kWlanStateStopped;
      c.HandleWlanStopped();
    }
  });
  return 0;
}

// Hands the outcome of a start to the flow that asked for it, as recorded in wlan_purpose_. On
// failure the code is either the link's own reason or the refusal value from DostartWlan; the
// flow's handler maps it.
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
  // The addresses are replaced on a connection and kept on a loss, so the handlers can still name
  // the peer that has left.
  if (connected) {
    local_ip_ = info.wifi.wifisys_info.local_ip;
    peer_ip_ = info.wifi.wifisys_info.peer_ip;
    peer_mac_ = info.wifi.wifisys_info.peer_mac;
  }
  // For an advanced client the connected value goes to its handler as an argument; the soft access
  // point and invitation flows read wlan_connected_ instead.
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

// Runs once a link is gone: first the flow behind wlan_purpose_ cleans up, then the app hears that
// the connection's resources were released.
void AppWifiLinks::HandleWlanStopped() {
  // The handlers call into the owner and the servers, which may drop their references to this
  // client; this one keeps it alive to the end of the method.
  std::shared_ptr<AppWifiLinks> hold = shared_from_this();
  // Cleared before the switch, because HandleSoftApClientForAdvancedRequest reads it and has to
  // take its disconnect path.
  wlan_connected_ = false;
  RUX_LOGI(kAppWifiLinksTag, "HandleWlanStopped wlan purpose %d invite_type = %d", wlan_purpose_,
           invite_info.invite_type);
  switch (wlan_purpose_) {
    case kWlanPurposeInitialInvite:
      RUX_LOGI(kAppWifiLinksTag, "HandleWlanStopped initial invite status %d", invite_info.initial.invite_status);
      HandleSoftApStoppedForInitialInvite();
      // An aborted invitation is answered through OnInviteResult, so the return skips the endpoint
      // report below. The reset comes first, so an invitation begun from that callback is not
      // wiped.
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
  // A server still held takes precedence; otherwise the id saved by ReleaseWifiClientApp or by a
  // disconnect handler is used. An id of 0 means there is no endpoint to report on.
  if (wifi_client_app_ && wifi_client_app_->getEndpoint()) endpointId = wifi_client_app_->getEndpoint()->endpointId;
  if (endpointId == 0) {
    RUX_LOGI(kAppWifiLinksTag, "last endpoint id is invalid, skip reporting CONNECTION_RESOURCES_RELEASED");
    return;
  }
  RUX_LOGI(kAppWifiLinksTag, "reporting CONNECTION_RESOURCES_RELEASED");
  owner_->ConnectionResult(endpointId, 2, 0, kResResourcesReleased);
}

// Saves the endpoint id before the server is let go, since the release report may come later, when
// the stop completes.
void AppWifiLinks::ReleaseWifiClientApp() {
  if (wifi_client_app_ && wifi_client_app_->getEndpoint()) last_endpoint_id_ = wifi_client_app_->getEndpoint()->endpointId;
  wifi_client_app_.reset();
}

// Puts the request on hold until the link is up. True means that ContinueRequestConnection will
// follow from the start handler, unless the creation still fails; false means onWlanStarted has
// already dealt with the failure.
bool AppWifiLinks::StartSoftApBeforeRequest(int endpointId) {
  RUX_LOGI(kAppWifiLinksTag, "client:%d, start soft ap before requestConnection", appId());
  requested_endpoint_id_ = endpointId;
  wlan_purpose_ = kWlanPurposeRequestSoftAp;
  WifiLinkConfig config = Config(2, 0);
  // P2P wins when the app's communication setting includes it: role 0 on a channel picked for the
  // peer. Otherwise a plain soft access point, role 2, with channel 0.
  if ((commSetting() & kCommP2p) != 0) {
    config = Config(0, ChooseGoChannel(endpointId));
    RUX_LOGD(kAppWifiLinksTag, "channel:%d", config.channel);
  }
  const int ret = DostartWlan(CreateOption(false, owner_->LocalIdHash(), config));
  if (ret == 0) return true;
  RUX_LOGE(kAppWifiLinksTag, "client:%d, ignore normal request Connection for create soft AP failed:%d", appId(), ret);
  return false;
}

// The same start for an ADVANCED request. The return value is just logged, because a failure has
// already reached the app through onWlanStarted.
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

// Picks 5 GHz channel 48 unless the peer is known not to offer it. A peer with a P2P entry whose
// WIFI_P2P_5G is absent or not true gets channel 1; with no server, settings or P2P entry the
// answer stays 48.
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
  // Checked before a link is created, so an unknown endpoint costs no start and is answered at
  // once.
  if (!owner_->ServerByEndpointId(endpointId)) {
    owner_->ConnectionResult(endpointId, 2, static_cast<int>(commType), kResNoServer);
    return;
  }
  // Both fields must be set before DostartWlan: a refused start calls the station handler from
  // inside it, and that handler reads the id.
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
  // Copied before the reset, as the reports below still need the id while the request is already
  // over for later events.
  const int endpointId = requested_endpoint_id_;
  requested_endpoint_id_ = -1;
  RUX_LOGI(kAppWifiLinksTag, "%s: request_advanced_with_basic_ %d", "HandleSoftApStartedForRequestConnection",
           request_advanced_with_basic_ ? 1 : 0);
  // A request that combines both levels is reported with 2 as its second argument, as other
  // advanced results are, and its server is left alone. A plain request reports 0 and has the
  // server drop its request service.
  if (request_advanced_with_basic_) {
    owner_->ConnectionResult(endpointId, 2, 0, result);
    return;
  }
  WifiLinkServerPtr server = owner_->ServerByEndpointId(endpointId);
  const int id = server && server->getEndpoint() ? server->getEndpoint()->endpointId : -1;
  owner_->ConnectionResult(id, 0, 0, result);
  if (server) server->DisconnectRequestService();
}

// Matches joins on our access point to the waiting request. waiting_client_ makes it a one-shot:
// the first join while it is set is taken as the peer, later joins are ignored, and a loss counts
// only after a join was accepted.
void AppWifiLinks::HandleSoftApClientForRequest() {
  const uint16_t app = appId();
  if (wlan_connected_) {
    if (!waiting_client_) {
      RUX_LOGW(kAppWifiLinksTag, "appId:0x%x, ignore client ip:%s for not waiting status", app, peer_ip_.c_str());
      return;
    }
    // Cleared before the server lookup, so the wait ends even when the endpoint has gone.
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

// Unlike the plain request, a loss is handled even while the client is still awaited.
// HandleWlanStopped also comes through here, possibly before anyone joined.
void AppWifiLinks::HandleSoftApClientForAdvancedRequest() {
  if (wlan_connected_ && !waiting_client_) return;
  RUX_LOGI(kAppWifiLinksTag, "waiting client %d ep_id x%x new client ip:%s, local soft ap ip:%s",
           waiting_client_ ? 1 : 0, requested_endpoint_id_, peer_ip_.c_str(), local_ip_.c_str());
  waiting_client_ = false;
  if (wlan_connected_) {
    // Held from the join on, so the later loss reaches this same server even if
    // requested_endpoint_id_ has moved to another peer by then.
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
  // Nobody had joined yet: find the server by the requested id, so that it still hears the
  // failure.
  if (!wifi_client_app_) wifi_client_app_ = owner_->ServerByEndpointId(requested_endpoint_id_);
  if (wifi_client_app_) {
    wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(false, local_ip_, peer_ip_, false);
    ReleaseWifiClientApp();
  } else {
    // With no server to take the id from, the requested id is kept for the release report in
    // HandleWlanStopped.
    last_endpoint_id_ = requested_endpoint_id_;
  }
  // Without its peer the link has no use. When this call came from HandleWlanStopped the state is
  // already stopped and DostopWlan skips.
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) DostopWlan();
}

// Second half of a join: the local side is created, so the peer's network name, password and
// channel are gathered and the join begins. A failed start ends the request instead.
void AppWifiLinks::HandleStationStartedForAdvancedConnection(bool started, int code) {
  static const char kFn[] = "HandleStationStartedForAdvancedConnection";
  RUX_LOGI(kAppWifiLinksTag, "%s, started %d, wifi result code %d", kFn, started ? 1 : 0, code);
  const int endpointId = req_station_ep_id_;
  WifiLinkServerPtr server = owner_->ServerByEndpointId(endpointId);
  if (!started) {
    const int result = MapStationCode(code);
    req_station_ep_id_ = -1;
    owner_->ConnectionResult(endpointId, 2, 0, result);
    // A failed start does not pass through HandleWlanStopped, so for role 1 the release is
    // reported here, after the result itself.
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
  // The source depends on the role: a station (3) reads the peer's current setting, a group client
  // (1) its supported settings.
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
      // Without supported settings the endpoint's own wireless data serves, provided it describes
      // a group owner (GO). Otherwise there is nothing to join and the method returns.
      if (!ep || ep->wirelessService.type != "GO") return;
      config.ssid = ep->wirelessService.ssid;
      config.pwd = ep->wirelessService.pwd;
      channelText = ep->wirelessService.channel;
      config.role = 1;
    } else {
      const std::string json = supp->ToJson();  // password items left out
      // Long text is split over two log lines: 650 characters become 400 and 250.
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
  // Text without leading digits, negative numbers and values above 65535 become channel 0, and the
  // join still goes ahead. "36" gives 36 and "70000" gives 0.
  if (channelText.empty() || end == channelText.c_str() || channel < 0 || channel > 0xFFFF) {
    RUX_LOGE(kAppWifiLinksTag, "%s, invalid wifi channel", kFn);
    config.channel = 0;
  } else {
    config.channel = static_cast<int32_t>(channel);
  }
  LinkCreateOption attach;
  attach.link_type = 1;
  attach.wifi = CreateOption(false, owner_->LocalIdHash(), config);
  // The settling wait is for a station join on channel 1 alone; role 3 on channel 6 or role 1 on
  // channel 1 connects at once.
  JoinAsClient(attach, config.role == 3 && config.channel == 1);
}

void AppWifiLinks::JoinAsClient(const LinkCreateOption& attach, bool settle) {
  SoftBusObject* handle = link_handle_;
  if (handle == nullptr) return;
  // Stored on the handle first, because Connect receives nothing but the handle.
  handle->attachOpt = attach;
  if (!settle) {
    connection_->Connect(handle);
    return;
  }
  // A station join on channel 1 lets the peer's access point settle for a second first; the wait
  // runs on the Connection Thread so the App Thread keeps serving every app.
  IConnection* connection = connection_;
  // Copied out together with the connection, since the task may run after this object has gone and
  // can use its members only once the weak pointer locks.
  std::function<void(int)> sleep = sleep_;
  std::weak_ptr<AppWifiLinks> weak = weak_from_this();
  const bool posted = CThreadManager::GetInstance().PostCaught(base::threading::kConnectionThread, kAppWifiLinksTag,
                                                               [weak, connection, handle, sleep] {
                                                                 if (sleep) {
                                                                   // A set sleep_ stands in for the real wait; its
                                                                   // argument is in milliseconds, matching the one
                                                                   // second below.
                                                                   sleep(1000);
                                                                 } else {
                                                                   std::this_thread::sleep_for(std::chrono::seconds(1));
                                                                 }
                                                                 // Only while the client and its registration are still
                                                                 // there.
                                                                 auto self = weak.lock();
                                                                 // Shutdown nulls the handle, so a client closed
                                                                 // during the wait fails this comparison and Connect
                                                                 // is not called on an unregistered handle.
                                                                 if (self && self->linkHandle() == handle)
                                                                   connection->Connect(handle);
                                                               });
  if (!posted) RUX_LOGE(kAppWifiLinksTag, "Connection Thread not available, station join dropped");
}

// Passes a join or loss on to the server and follows up. clear is true when called from
// HandleWlanStopped. A usual loss comes through twice: first with clear false, which releases the
// server and stops the link, then from the stop with clear true, which forgets the endpoint id.
void AppWifiLinks::HandleWifiConnectedForAdvancedClient(bool connected, bool clear) {
  WifiLinkServerPtr server = owner_->ServerByEndpointId(req_station_ep_id_);
  if (!server) {
    RUX_LOGW(kAppWifiLinksTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", appId(),
             req_station_ep_id_);
    return;
  }
  server->HandleWifiConnectResultForAdvancedConnection(connected, local_ip_, peer_ip_, false);
  if (connected) {
    // Keeps the server for the life of the link, so its endpoint can be named when the link is
    // released.
    wifi_client_app_ = server;
    return;
  }
  if (wifi_client_app_) {
    ReleaseWifiClientApp();
  } else {
    // Reached when no server is held. The id moves to last_endpoint_id_ for the release report; it
    // is dropped just on a stop, since that second pass needs it to find the server.
    last_endpoint_id_ = req_station_ep_id_;
    if (clear) req_station_ep_id_ = -1;
  }
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) DostopWlan();
}

// Writes the link's real name, password, channel and addresses into the app's settings, under P2P
// for roles 0 and 1 and soft access point for role 2. Other roles, such as a station (3), leave
// the settings untouched.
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
      // P2P items carry the frequency, whereas the soft access point item below carries the
      // channel number itself; a reader of the settings has to keep the two apart.
      items[WIFI_P2P_CHANNEL] = std::to_string(ChannelToFrequency(info.channel));
      items[WIFI_P2P_MAC_ADDR] = info.local_mac;
      // This side is the group owner, so its own address fills both items. The client case below
      // leaves the owner's address out.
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
      // A client records neither network name nor password: those belong to the owner's side, and
      // its own address is what is new.
      items[WIFI_P2P_MAC_ADDR] = info.local_mac;
      items[WIFI_P2P_IPV4_ADDR] = info.local_ip;
      items[WIFI_P2P_IS_GO] = AppSuppSetting::kFalse;
      break;
    default: return;
  }
  // Settings are replaced whole: other holders keep the copy they took.
  auto supp = app.suppSetting_ ? std::make_shared<AppSuppSetting>(*app.suppSetting_)
                               : std::make_shared<AppSuppSetting>(std::string(), std::map<uint32_t, SettingItems>());
  // Items are merged one by one, so other entries of the same type survive, and a missing type is
  // created. The new object is published after it is complete.
  for (const auto& item : items) supp->settings[type][item.first] = item.second;
  app.suppSetting_ = supp;
  // The current setting is refreshed if there is one but not created here. It is a flat map, so
  // the items go in without their type.
  if (app.currSetting_) {
    auto curr = std::make_shared<AppCurrSetting>(*app.currSetting_);
    for (const auto& item : items) curr->setting[item.first] = item.second;
    app.currSetting_ = curr;
  }
}

}  // namespace rux
