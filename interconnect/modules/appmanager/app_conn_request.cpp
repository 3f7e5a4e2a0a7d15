/*
 * Routes a client app's connection requests to the remote server object, choosing the way by
 * connection level, link role and the state of the basic and Wi-Fi links. A request first resolves
 * its server, then stores the app's settings, and either goes out at once, waits for a soft access
 * point to start, or is refused with a result code reported through the host. The access point's
 * outcome comes back to HandleSoftApStartedForRequestConnection, which resumes or fails the
 * waiting request. That second half relies on what the first left behind: the requested endpoint,
 * the flag for an existing basic link, and the settings kept in the client app.
 */
#include "appmanager/app_conn_request.h"

#include "appmanager/remote_app_server.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {
const char kAppConnRequestTag[] = "LocalAppClient";
// Bits of commType, tested with a mask, so one request may carry both.
constexpr uint32_t kRequestP2p = 4, kRequestSoftAp = 8;
}  // namespace

// Codes without a case of their own, -1 among them, become -132; HaveWifiLink passes -1 to get
// exactly that result.
int MapSoftApStartCode(int code) {
  switch (code) {
    case -2:
      return -141;
    case -3:
      return -143;
    case -4:
      return -146;
    case -5:
      return -153;
    default:
      return -132;
  }
}

// Returns 1 only if the peer listed P2P settings and these lack the 5G entry or hold anything but
// the exact text "true". With no settings or no P2P entry the answer is 48.
int ChooseGoChannelFor(const std::shared_ptr<AppSuppSetting>& supp) {
  if (!supp) return 48;
  auto it = supp->settings.find(kRequestP2p);
  if (it == supp->settings.end()) return 48;
  auto g5 = it->second.find(WIFI_P2P_5G);
  return g5 != it->second.end() && g5->second == "true" ? 48 : 1;
}

int ConnRequestRouter::ChooseGoChannel(int endpointId) {
  auto server = host_->GetRemoteAppServerByEndpointId(endpointId);
  if (!server) {
    RUX_LOGE(kAppConnRequestTag, "GetRemoteAppServerByEndpointId fail endPointId:0x%x", endpointId);
    return 48;
  }
  return ChooseGoChannelFor(server->getRemoteSuppSetting());
}

void ConnRequestRouter::requestConnection(int endpointId, uint32_t commType, uint32_t commDataType,
                                          const std::vector<uint8_t>& prv) {
  AppBase& app = host_->ClientApp();
  const std::string text(prv.begin(), prv.end());
  // The first request builds both settings from the text. Later ones replace just the private
  // part, and an empty text keeps the earlier one. This happens before the server lookup, so the
  // change stays even if the request is then refused.
  if (!app.currSetting_) {
    RUX_LOGW(kAppConnRequestTag, "curr_setting is null, init it!");
    app.initSuppSetting(text);
    app.initCurrSetting(text);
  } else if (!text.empty()) {
    RUX_LOGI(kAppConnRequestTag, "update app private setting size %d str: %s", static_cast<int>(text.size()),
             "(private)");
    app.currSetting_->appPrivSetting = text;
  }
  auto server = host_->GetRemoteAppServerByEndpointId(endpointId);
  if (!server) {
    RUX_LOGW(kAppConnRequestTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", appId_, endpointId);
    host_->reportConnectionResult(nullptr, kReqNoServer);
    return;
  }
  RUX_LOGI(kAppConnRequestTag, "client:%d, request connection of 0x%x:%s", appId_, endpointId,
           server->getEndpoint() ? server->getEndpoint()->name.c_str() : "");
  // Must be cleared before the request starts: continueRequestConnection drops a request without a
  // basic link whose server is idle by the time the access point is up.
  server->setIdle(false);
  server->RequestConnection(commType, commDataType, 0);
}

void ConnRequestRouter::requestConnectionOfLevel(int endpointId, uint32_t commType, uint32_t commDataType,
                                                 int connLevel, int role, const std::vector<uint8_t>& commData,
                                                 uint16_t securityType) {
  AppBase& app = host_->ClientApp();
  const LevelRequest req{endpointId, commType, commDataType, role, std::string(commData.begin(), commData.end()),
                         securityType};
  auto server = ServerForRequest(endpointId, connLevel, commType);
  // ServerForRequest has already reported the refusal, so reporting again here would give the app
  // two results.
  if (!server) return;
  server->setIdle(false);
  const EndpointPtr ep = server->getEndpoint();
  // Level 0 builds the settings anew on each request, unlike requestConnection, and returns before
  // the trust check, which concerns levels 1 and 2.
  if (connLevel == 0) {
    app.commSetting_ = commType;
    app.commDataType_ = commDataType;
    app.initSuppSetting(req.data);
    app.initCurrSetting(req.data);
    server->RequestConnection(commType, commDataType, securityType);
    return;
  }
  if (connLevel != 1 && connLevel != 2) {
    RUX_LOGE(kAppConnRequestTag,
             "request connection failed, connection level 0x%x is invalid! client:%d endPointId 0x%x", connLevel,
             appId_, endpointId);
    return;
  }
  // A server without an endpoint counts as not trusted. The key's validity is just logged; the
  // decision below rests on this flag.
  const bool trusted = ep && ep->trusted;
  RUX_LOGI(kAppConnRequestTag, "client:%d, request connection of 0x%x:%s trusted %d ltkValid %d", appId_, endpointId,
           ep ? ep->name.c_str() : "", trusted, ep && ep->isLtkValid(0));
  // Applies to app id 3 alone. A pending initial invite lifts the demand for trust, since
  // RequestAdvanced then checks the invite's own status; a level 1 request passes here without
  // using up the pending flag.
  if (!trusted && !initial_invite_pending_ && appId_ == 3) {
    RUX_LOGE(kAppConnRequestTag, "request connection failed, ltk is invalid! client:%d endPointId 0x%x", appId_,
             endpointId);
    host_->reportConnectionResultOfLevel(endpointId, connLevel, commType, kReqLtkInvalid, ep);
    return;
  }
  if (connLevel == 1) {
    app.initBasicSuppSetting(req.data);
    app.initBasicCurrSetting(req.data);
    server->RequestBasicConnection(commType, commDataType, securityType);
    return;
  }
  RequestAdvanced(req, server, ep);
}

// The server of a request: the one discovered, or for a basic or advanced request the one stored
// from an earlier link, on that level's governor; null, with the refusal reported, when neither.
std::shared_ptr<RemoteAppServer> ConnRequestRouter::ServerForRequest(int endpointId, int connLevel,
                                                                     uint32_t commType) {
  auto server = host_->GetRemoteAppServerByEndpointId(endpointId);
  if (server) return server;
  RUX_LOGI(kAppConnRequestTag, "client:%d, request Connection for undiscovered endpoint:%d", appId_, endpointId);
  // Level 0 never falls back to storage, so its endpoint must have been discovered. A stored
  // server's endpoint gets the governor of the requested level: Bluetooth for 1, CoAP for 2.
  if (connLevel == 1 || connLevel == 2) {
    server = host_->LoadServerFromStorage(endpointId);
    if (server && server->getEndpoint())
      server->getEndpoint()->SetGovernor(static_cast<uint32_t>(connLevel),
                                         connLevel == 1 ? host_->BtGovernor() : host_->CoapGovernor());
  }
  if (!server) host_->reportConnectionResultOfLevel(endpointId, connLevel, commType, kReqNoServer, nullptr);
  return server;
}

void ConnRequestRouter::RequestAdvanced(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server,
                                        const EndpointPtr& ep) {
  AppBase& app = host_->ClientApp();
  // The pending invite is used up here, before its status is checked, so a later request takes the
  // ordinary path even if this one stops at the status test.
  if (initial_invite_pending_) {
    request_advanced_with_basic_ = false;
    initial_invite_pending_ = false;
    link_role_ = req.role;
    RUX_LOGI(kAppConnRequestTag, "continue intial invite scenario");
    if (host_->initialInviteStatus() != 4) {
      RUX_LOGE(kAppConnRequestTag, "but intial invite status is not INVITE_ACCEPTED");
      return;
    }
    if (app.currSetting_) app.currSetting_->appPrivSetting = req.data;
    server->MarkAdvancedRequest(true);
    server->RequestAdvancedConnection(req.commType, req.commDataType, req.securityType);
    return;
  }
  const bool adv = server->IsInAdvancedConnectSession();
  // A missing Wi-Fi link counts as stopped, so the request gets past the busy test; the branches
  // that need the link refuse it later through HaveWifiLink.
  const bool stopped = !wifi_ || wifi_->wlanStopped();
  if (!(stopped && !adv)) {
    AnswerAdvancedWhileBusy(req, server, ep, adv, stopped);
    return;
  }
  request_advanced_with_basic_ = false;
  // These values outlive the call: if an access point must start first, continueRequestConnection
  // reads the communication type and the level 2 security type back from the app. They are stored
  // after the busy test, so a refused request cannot overwrite those of the running link.
  app.commSetting_ = req.commType;
  app.linkRole_ = req.role;
  app.commDataType_ = req.commDataType;
  app.initSuppSetting(req.data);
  app.initCurrSetting(req.data);
  link_role_ = req.role;
  app.secTypeByLevel_[2] = req.securityType;
  server->secTypeByLevel_[2] = req.securityType;
  // Level 1 is the basic link. When it is up the advanced request can build on it; otherwise few
  // combinations are possible.
  if (server->GetCurrentState(1) == kStateConnected)
    RequestAdvancedOverBasic(req, server, ep);
  else
    RequestAdvancedWithoutBasic(req, server, ep);
}

// An advanced request while an advanced session or the Wi-Fi link is already going: done when it
// is this very link, refused otherwise.
void ConnRequestRouter::AnswerAdvancedWhileBusy(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server,
                                                const EndpointPtr& ep, bool adv, bool stopped) {
  const int endpointId = req.endpointId;
  if (server->GetCurrentState(2) == kStateConnected && server->IsAdvancedConnected()) {
    RUX_LOGI(kAppConnRequestTag, "request connection already connected. client:%d endPointId 0x%x", appId_,
             endpointId);
    // link_role_ still holds the role of the request that was let through earlier, since the busy
    // path does not change it. With role 0 linked, asking for role 0 again reports success, while
    // role 1 gets kReqOtherRole.
    if (link_role_ == req.role) {
      host_->ConnectionResultCallback(endpointId, 2, 0);
    } else {
      RUX_LOGI(kAppConnRequestTag, "request connection already connected, and link role doesn't match");
      host_->reportConnectionResultOfLevel(endpointId, 2, req.commType, kReqOtherRole, nullptr);
    }
  } else {
    RUX_LOGE(kAppConnRequestTag,
             "request connection failed, adv session %d softap state %d! client:%d endPointId 0x%x", adv,
             stopped ? 0 : 1, appId_, endpointId);
    host_->reportConnectionResultOfLevel(endpointId, 2, req.commType, kReqBusy, ep);
  }
}

void ConnRequestRouter::RequestAdvancedOverBasic(const LevelRequest& req,
                                                 const std::shared_ptr<RemoteAppServer>& server,
                                                 const EndpointPtr& ep) {
  // Remembered for the access point's result, which arrives later: it decides whether that result
  // is reported as level 2 or through the level 0 path.
  request_advanced_with_basic_ = true;
  // A type with neither Wi-Fi bit needs no Wi-Fi preparation and is sent at once: 2 & 12 is 0,
  // while 6 & 12 is 4 and goes on to the branches below.
  if (!(req.commType & (kRequestP2p | kRequestSoftAp))) {
    server->RequestAdvancedConnection(req.commType, req.commDataType, req.securityType);
  } else if (req.role == 1) {
    handleRequestAdvancedConnectionAsStation(req.endpointId, req.commType, req.commDataType, req.securityType);
  } else if (HaveWifiLink(req.endpointId, req.commType, ep)) {
    // A server that supports the group owner role is joined as a group client. For the others an
    // access point is started here first, and the request itself follows when that start is
    // reported.
    if (server->IsSupportGo())
      wifi_->RequestAdvancedAsGroupClient(req.endpointId, req.commType, req.commDataType, req.securityType);
    else
      wifi_->StartSoftApBeforeAdvancedRequest(req.endpointId);
  }
}

void ConnRequestRouter::RequestAdvancedWithoutBasic(const LevelRequest& req,
                                                    const std::shared_ptr<RemoteAppServer>& server,
                                                    const EndpointPtr& ep) {
  const int endpointId = req.endpointId;
  if (req.role == 1) {
    RUX_LOGI(kAppConnRequestTag, "request advanced connection as station while basic not already up");
    // Without an endpoint or its invite ability, the remaining way to reach the peer without a
    // basic link is to join its group.
    host_->reportConnectionResultOfLevel(endpointId, 2, req.commType, kReqNeedsBasic, nullptr);
  } else if (!(ep && ep->inviteAbility)) {
    if (server->IsSupportGo()) {
      if (HaveWifiLink(endpointId, req.commType, ep))
        wifi_->RequestAdvancedAsGroupClient(endpointId, req.commType, req.commDataType, req.securityType);
    } else {
      RUX_LOGI(kAppConnRequestTag, "can't request advanced connection without basic");
      host_->reportConnectionResultOfLevel(endpointId, 2, req.commType, kReqNeedsBasic, nullptr);
    }
  } else if (host_->designatedInviteStatus() == 0) {
    // Checked before wlan_purpose_ is set, so a missing Wi-Fi link does not leave the invite's
    // purpose behind.
    if (!HaveWifiLink(endpointId, req.commType, ep)) return;
    wlan_purpose_ = kWlanPurposeDesignatedInvite;
    // The log statement's argument is the call that starts the invite, so this line must not be
    // removed or disabled as mere logging.
    RUX_LOGI(kAppConnRequestTag, "startWlan ret:%d", wifi_->StartDesignatedInvite(ep));
  } else {
    RUX_LOGE(kAppConnRequestTag, "fail, designated invition is going status %d", host_->designatedInviteStatus());
    host_->reportConnectionResultOfLevel(endpointId, 2, req.commType, kReqBusy, ep);
  }
}

// Reports the failure itself, as -132 on level 2, so callers simply return on false.
bool ConnRequestRouter::HaveWifiLink(int endpointId, uint32_t commType, const EndpointPtr& ep) {
  if (wifi_) return true;
  RUX_LOGE(kAppConnRequestTag, "client:%d, no Wi-Fi link for the advanced connection of 0x%x", appId_, endpointId);
  host_->reportConnectionResultOfLevel(endpointId, 2, commType, MapSoftApStartCode(-1), ep);
  return false;
}

void ConnRequestRouter::handleRequestAdvancedConnectionAsStation(int endpointId, uint32_t commType,
                                                                 uint32_t commDataType, uint16_t securityType) {
  RUX_LOGI(kAppConnRequestTag, "client:%d, requestConnection of advanced level for client as station", appId_);
  auto server = host_->GetRemoteAppServerByEndpointId(endpointId);
  if (!server) {
    host_->reportConnectionResultOfLevel(endpointId, 2, commType, kReqNoServer, nullptr);
    return;
  }
  auto ep = server->getEndpoint();
  // The peer must be newer than 1.3: versions 1.4 and 2.0 pass, 1.3 does not, and an endpoint that
  // is not known is refused as well.
  if (ep && (ep->verMajor > 1 || (ep->verMajor == 1 && ep->verMinor > 3))) {
    req_station_ep_id_ = endpointId;
    wlan_purpose_ = kWlanPurposeAdvancedAsClient;
    server->RequestAdvancedConnection(commType, commDataType, securityType);
    return;
  }
  RUX_LOGI(kAppConnRequestTag, "%s, current version of the server does not supported as AP",
           "handleRequestAdvancedConnectionAsStation");
  host_->reportConnectionResultOfLevel(server->endpointId(), 2, commType, kReqStationTooOld, ep);
}

void ConnRequestRouter::HandleSoftApStartedForRequestConnection(bool ok, int code) {
  if (ok) {
    continueRequestConnection();
    return;
  }
  const int result = MapSoftApStartCode(code);
  const int endpoint = requested_endpoint_id_;
  // Cleared on failure only, after a copy was taken for the reports below; on success
  // continueRequestConnection still needs it.
  requested_endpoint_id_ = -1;
  RUX_LOGI(kAppConnRequestTag, "%s: request_advanced_with_basic_ %d", "HandleSoftApStartedForRequestConnection",
           request_advanced_with_basic_);
  // With a basic link up, just the level 2 attempt is reported as failed and the link is left
  // alone. Without one the whole request fails and its service is disconnected, provided the
  // server is still found.
  if (request_advanced_with_basic_) {
    host_->ConnectionResultCallback(endpoint, 2, result);
    return;
  }
  auto server = host_->GetRemoteAppServerByEndpointId(endpoint);
  host_->reportConnectionResult(server, result);
  if (server) server->DisconnectRequestService();
}

void ConnRequestRouter::continueRequestConnection() {
  const int endpoint = requested_endpoint_id_;
  auto server = host_->GetRemoteAppServerByEndpointId(endpoint);
  if (!server) {
    RUX_LOGW(kAppConnRequestTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", appId_, endpoint);
    host_->ConnectionResultCallback(endpoint, request_advanced_with_basic_ ? 2 : 0, kReqNoServer);
    return;
  }
  RUX_LOGI(kAppConnRequestTag, "client:%d, request connection of %s", appId_,
           server->getEndpoint() ? server->getEndpoint()->name.c_str() : "");
  // The soft access point is up: the peer's join is what the request waits for now.
  waiting_client_ = true;
  AppBase& app = host_->ClientApp();
  if (request_advanced_with_basic_) {
    // Narrows the stored type to a single bit: 4 stays 4, while 8, 12 or neither bit gives 8, so
    // soft AP wins when both are set.
    const uint32_t c =
        (app.commSetting_ & kRequestP2p) && !(app.commSetting_ & kRequestSoftAp) ? kRequestP2p : kRequestSoftAp;
    // Looked up with find so that a missing level 2 entry yields 0 without being inserted into the
    // map.
    auto it = app.secTypeByLevel_.find(2);
    server->RequestAdvancedConnection(c, 2, it == app.secTypeByLevel_.end() ? 0 : it->second);
  } else if (server->idle()) {
    RUX_LOGW(kAppConnRequestTag, "appId:0x%x, ep:%d, ignore continue request connection for idle after AP Created",
             appId_, endpoint);
  } else {
    RUX_LOGI(kAppConnRequestTag, "appId:0x%x, ep:%d, continue request connection after AP created", appId_, endpoint);
    server->RequestAutoConnection(0);
  }
}

}  // namespace rux
