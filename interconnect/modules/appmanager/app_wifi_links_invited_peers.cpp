// The Wi-Fi side's invited peers: a peer that joined the soft access point of an initial or a
// designated invitation is read (its server version and the apps that accept invitations) and
// handed to a remote app server of the client, or refused; a peer that leaves ends its invitation.
#include "appmanager/app_wifi_links.h"

#include "appmanager/accept_invitation_apps.h"
#include "appmanager/app_wifi_links_internal.h"
#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "common/app_base.h"
#include "identity/endpoint.h"
#include "ipc/rux_constants.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

using namespace wifi_links;

std::shared_ptr<Endpoint> AppWifiLinks::MakeTemporaryEndpoint() {
  auto endpoint = std::make_shared<Endpoint>();
  BonjourServiceInfo record;
  record.texts[3] = peer_ip_;
  record.texts[4] = std::to_string(kCoapPort);
  endpoint->setBonjourService(record);
  endpoint->foundByGovernor = owner_->JoinedPeerGovernor();
  return endpoint;
}

// On a disconnect the server is told and released first, and only then is the invitation reset and
// the access point stopped.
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

// Moves the initial invitation from INVITE_SENT through INVITE_WIFI_CONNECTED to INVITE_ACCEPTED.
// The peer is read in between, and a failed read resets the invitation and reports
// kResInviteError. `status` is a reference, so each assignment changes invite_info itself.
void AppWifiLinks::HandleWifiConnectedResultForInitialInvite() {
  int& status = invite_info.initial.invite_status;
  // A repeated connected event for a peer already being read or already accepted must not start a
  // second round of reads.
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
  // Set before the reads begin, so a further connected event ends at the check above.
  status = INVITE_WIFI_CONNECTED;
  // The inviter hears of the peer only if the invitation has a context and its letter was sent;
  // the reading goes on either way.
  if (invite_info.context && invite_info.initial.letter_sent) invites_->NotifyInvited(invite_info.context);

  const std::shared_ptr<Endpoint> temp = MakeTemporaryEndpoint();
  WifiLinkServerPtr server;
  bool accepted = false;
  bool mirror = false;
  bool failed = true;
  // Runs once; `break` serves as a jump to the common failure branch. `failed` starts as true and
  // is cleared only after the last step, so a new step that breaks out is handled as a failure
  // without further code.
  do {
    if (owner_->ConnectService(temp) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "connectService on p2p connection for initial invite failed!");
      break;
    }
    // Only the mirror app needs the version first: a peer at exactly 1.2 leaves for the V1 step,
    // without its accept-apps attribute being read. A peer at 1.3 goes on to that read like a peer
    // of any other app.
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
  // The invitation is reset before the result is reported, so OnInviteResult runs after the
  // cleanup.
  if (failed) {
    ResetInvitationAndStopSoftAp();
    RUX_LOGI(kAppWifiLinksTag, "OnInviteResult, report INVITE_CONNECTION_ERROR.");
    OnInviteResult(kResInviteError, std::string());
    return;
  }
  status = INVITE_ACCEPTED;
  wifi_client_app_ = server;
  // The peer sent an empty app list, which marks a V1 mirror. It gets the V1 status callback and
  // skips the advanced connection set up below.
  if (mirror && appId() == kMirrorAppId) {
    owner_->NotifyInvitationAccepted(server);
    server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, true, kCommSoftAp);
    return;
  }
  server->HandleWifiConnectResultForAdvancedConnection(true, local_ip_, peer_ip_, true);
  invite_info.designated_endpoint = server->getEndpoint();
  // Keyed by the peer's IP, so a later peer at the same address replaces the earlier entry.
  if (invite_info.designated_endpoint) {
    invited_endpoints_[invite_info.designated_endpoint->getBonjourIp()] = invite_info.designated_endpoint;
  }
  RUX_LOGI(kAppWifiLinksTag, "waiting invite request connection ...");
  // Here the side that invited waits for the peer's connection request, whereas the designated
  // path sends the request itself. The flag is raised before the accepted notification, so code
  // run from that notification already finds it set.
  initial_invite_pending_ = true;
  owner_->NotifyInvitationAccepted(server);
}

// Builds the endpoint of a V1 mirror peer from its version and general server info, with an empty
// app list because the accept-apps attribute is not read for it. The address, governor and
// discovery type are carried over from the temporary endpoint.
void AppWifiLinks::MirrorV1FoundStep(const std::shared_ptr<Endpoint>& temp, int major, int minor) {
  PeerServerInfo info;
  // A failed read is logged but does not stop the step; the advertised data is then built from
  // whatever `info` holds.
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
  // The endpoint has to be handed over before ServerOf is asked for it, as the lookup depends on
  // the server being known to the owner.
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

// Sends the link-down by the same kind of callback that announced the link: the V1 status change
// for a V1 mirror, the advanced connection result for others. `store` reaches only the V1
// callback; the other call passes a fixed true.
void AppWifiLinks::TellInvitedServerLinkDown(bool store) {
  if (!wifi_client_app_) {
    RUX_LOGE(kAppWifiLinksTag, "fail, RMSVR wifi_client_app_ nullptr");
    return;
  }
  if (IsMirrorV1(wifi_client_app_->getEndpoint())) {
    wifi_client_app_->OnV1SoftApClientStatusChanged(false, local_ip_, peer_ip_, store, commSetting());
  } else {
    wifi_client_app_->HandleWifiConnectResultForAdvancedConnection(false, local_ip_, peer_ip_, true);
  }
}

// The server must be told before ReleaseWifiClientApp, since TellInvitedServerLinkDown works
// through wifi_client_app_. The invitation is not reset here; HandleWifiConnResultForInitialInvite
// does that after this call.
void AppWifiLinks::HandleWifiDisconnectedResultForInitialInvite() {
  TellInvitedServerLinkDown(true);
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

// Needs a sent invitation with a context; otherwise the peer is refused with kResLetterRefused. A
// V1 mirror is recognised from the designated endpoint before any read, while another peer is read
// first and then asked for an advanced connection.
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
    // Stored so that a later disconnect finds the server it has to tell.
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
    // Only an empty read is tried again, and only once: if the first read is empty and the second
    // brings data, the peer is still found. Data that arrives but cannot be turned into a server
    // ends the loop at once.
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
  // Set only for the mirror app with an empty app list, so no further app check is needed here.
  if (mirror) {
    server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, true, commSetting());
    return;
  }
  // The server first learns the link's addresses, then is marked as having an advanced request,
  // and only then is the request made over that link.
  server->HandleWifiConnectResultForAdvancedConnection(wlan_connected_, local_ip_, peer_ip_, true);
  server->MarkAdvancedRequest(true);
  RUX_LOGI(kAppWifiLinksTag, "invite request connection");
  server->RequestAdvancedConnection(kCommSoftAp, 2, owner_->AdvancedSecurityType());
}

// Unlike the initial invitation's counterpart, this one also resets the invitation, so a stopped
// access point leads to the reset as well.
void AppWifiLinks::HandleWifiDisconnectedResultForDesignatedInvite() {
  RUX_LOGD(kAppWifiLinksTag, "HandleWifiDisconnectedResultForDesignatedInvite");
  TellInvitedServerLinkDown(false);
  ReleaseWifiClientApp();
  ResetInvitationAndStopSoftAp();
}

void AppWifiLinks::HandleSoftApStoppedForDesignatedInvite() {
  RUX_LOGI(kAppWifiLinksTag, "handle softap stopped for second invite");
  HandleWifiDisconnectedResultForDesignatedInvite();
}

// Returns -1 when the endpoint is null or has no server, and 0 once the V1 callback has been made.
int AppWifiLinks::ProcessMirrorRuxV1DesignatedInvite(const std::shared_ptr<Endpoint>& endpoint) {
  RUX_LOGI(kAppWifiLinksTag, "ProcessMirrorRuxV1DesignatedInvite endPointId 0x%x", endpoint ? endpoint->endpointId : 0);
  WifiLinkServerPtr server = endpoint ? owner_->ServerOf(endpoint) : nullptr;
  if (!server) return -1;
  server->OnV1SoftApClientStatusChanged(true, local_ip_, peer_ip_, false, commSetting());
  return 0;
}

// Reads the version with one retry. `major` and `minor` are written only on success, so a caller
// that gets -1 still has its own initial values.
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
  // Two bytes are needed, the minor version first and the major second: {2, 1} is version 1.2.
  // Bytes past the second are ignored.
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

// An empty reply counts as a failure. `bytes` is overwritten in both cases.
int AppWifiLinks::ReadAcceptInvitationApps(const std::shared_ptr<Endpoint>& endpoint, std::vector<uint8_t>* bytes) {
  *bytes = owner_->ReadAttribute(kAcceptAppsUuid, endpoint);
  if (bytes->empty()) {
    RUX_LOGW(kAppWifiLinksTag, "read Accept Invitation Apps failed");
    return -1;
  }
  RUX_LOGD(kAppWifiLinksTag, "remote accept invatation apps data: %zu bytes", bytes->size());
  return 0;
}

// Turns the accept-apps data into an endpoint, hands it to the owner and returns the server found
// for it. Callers should use `server` only when the result is 0, since it can be null after a
// failure.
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
  // Only ever set to true here, so the caller must start `isAccepted` at false. A missing match
  // does not make the method fail.
  for (uint32_t id : apps.appIds) {
    if (id == app) *isAccepted = true;
  }
  // Only the low byte of the security mode is advertised: 0x102 would go out as 0x02.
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
  // A peer that lists apps is not a V1 mirror. If the owner already knows it with an sdkVersion
  // from 1 to kMirrorSdkVersion, that mark is outdated and is cleared on the known endpoint, not
  // on the new one; otherwise IsMirrorV1 could go by old data.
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
    // An empty list means a V1 mirror only for the mirror app. For any other app it is just
    // logged, and the endpoint is handed over all the same.
    if (app == kMirrorAppId) {
      *isMirror = true;
      endpoint->sdkVersion = kMirrorSdkVersion;
      RUX_LOGI(kAppWifiLinksTag, "set sdk version %d for Mirror V1, zeb connect version %d.%d appId %d",
               kMirrorSdkVersion, static_cast<int>(apps.major), static_cast<int>(apps.minor), app);
    }
  }
  // The sdkVersion changes above come before this call, so the owner receives the endpoint with
  // its final version.
  owner_->HandleRemoteAppServerFound(endpoint, adv, false);
  *server = owner_->ServerOf(endpoint);
  if (!*server) {
    RUX_LOGE(kAppWifiLinksTag, "not found app base!!");
    return -1;
  }
  return 0;
}

}  // namespace rux
