// The Wi-Fi side's invitations: an initial invitation (a soft access point and its letter handed to
// the invitation manager), a designated invitation to one endpoint (its soft access point with a
// derived passphrase), their time-outs and aborts, and the app's disconnect of an ADVANCED level
// that an invitation or a soft access point still holds.
#include "appmanager/app_wifi_links.h"

#include <random>

#include "appmanager/app_wifi_links_internal.h"
#include "base/log/rux_log.h"
#include "common/app_base.h"
#include "identity/endpoint.h"

namespace rux {

using namespace wifi_links;

// Passes an invitation result to the app. In the code below, only SendInitialLetter gives a
// non-empty description, the letter that goes with kResInviteStarted; the log line therefore shows
// the code alone. Designated invitations report through the owner's ConnectionResult instead.
void AppWifiLinks::OnInviteResult(int code, const std::string& description) {
  RUX_LOGI(kAppWifiLinksTag, "OnInviteResult appId %d code %d", appId(), code);
  owner_->InviteResult(code, description);
}

// The three values must match together: invite type 1, connect type 32, discovery type 2. This
// flow needs no soft access point, which is why callers branch on it before starting or stopping
// the link.
bool AppWifiLinks::IsMacFlow(uint32_t inviteType, uint32_t connectType, uint32_t discType) const {
  return inviteType == 1 && connectType == 32 && discType == 2;
}

// Needs app id 3 plus either sign of the old protocol: the exact SDK version 1003000, or version
// 1.2. For example, app 3 with a peer at 1.2 matches whatever its SDK version, while app 4 with
// the same peer does not. A null endpoint gives false.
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

// Starts an initial invitation along one of two paths. The Mac flow sends its letter at once,
// within this call; the soft access point flow only asks for the link here, and the letter follows
// from HandleSoftApStartedForInitialInvitation once the link is up.
void AppWifiLinks::inviteConnection(const InviteRequest& param) {
  RUX_LOGI(kAppWifiLinksTag, "inviteConnection, appid = %d", appId());
  RUX_LOGI(kAppWifiLinksTag, "invite_info.initial.invite_status:%d", invite_info.initial.invite_status);
  // INVITE_ABORTED counts as free because abortInvitation leaves that status behind; testing for
  // INVITE_IDLE alone would block invitations after an abort. Only the initial invitation's status
  // is tested here, not the designated one's.
  if (invite_info.initial.invite_status != INVITE_IDLE && invite_info.initial.invite_status != INVITE_ABORTED) {
    RUX_LOGW(kAppWifiLinksTag, "inviteConnection OnInviteResult, report INVITE_BUSY.");
    OnInviteResult(kResInviteBusy, std::string());
    return;
  }
  // The types are stored before the letter is built because CreateLetterForInitialInvite and
  // FillInviteTypes read them from invite_info, not from the request.
  invite_info.invite_type = static_cast<int32_t>(param.invite_type);
  invite_info.connect_type = static_cast<int32_t>(param.connect_type);
  invite_info.disc_type = static_cast<int32_t>(param.disc_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param invite_type = %d", invite_info.invite_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param connect_type = %d", invite_info.connect_type);
  RUX_LOGI(kAppWifiLinksTag, "invite_param disc_type = %d", invite_info.disc_type);
  if (IsMacFlow(param.invite_type, param.connect_type, param.disc_type)) {
    RUX_LOGI(kAppWifiLinksTag, "start Mac invite connection");
    owner_->StartDiscovery(2, 2, 2);
    // The status has to be set before the letter goes out: SendInitialLetterOrEnd moves it on to
    // INVITE_SENT, or back to INVITE_IDLE on failure, and a later assignment would overwrite that
    // outcome.
    invite_info.initial.letter_sent = false;
    invite_info.initial.invite_status = INVITE_STARTING;
    SendInitialLetterOrEnd();
  } else if (param.invite_type == 1 && param.connect_type == 2) {
    // This flow fixes the discovery type at 1 whatever the request carried, so a request of (1, 2,
    // 0) puts (1, 2, 1) into the letter's context.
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
    // The comm setting decides later whether teardown touches the link:
    // ResetInvitationAndStopSoftAp stops it only when the soft access point bit is set. The role 2
    // below matches the role given to Config for the same link.
    app.commSetting_ = kCommSoftAp;
    app.linkRole_ = 2;
    app.initSuppSetting(std::string());
    app.initCurrSetting(std::string());
    // Set before the start is asked for, since the link's outcome is dispatched by purpose.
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
  // The record is brought up to date before the app is told, so a call made from within the app's
  // callback already finds the invitation as sent.
  invite_info.initial.letter_sent = true;
  invite_info.initial.invite_status = INVITE_SENT;
  RUX_LOGI(kAppWifiLinksTag, "%sCreateLetterForInitialInvite OnInviteResult, report INVITE_CONNECTION_SUCCESS.", flow);
  OnInviteResult(kResInviteStarted, context->letter);
  return kResInviteStarted;
}

// Builds the context for the stored flow and sends it. The connect type 2 flow needs a running
// link, whose channel, address, name and passphrase it copies; the Mac flow fills in no link data
// and uses channel 0 with a random key. Returns kResInviteStarted or a failure code that
// SendInitialLetterOrEnd reports.
int AppWifiLinks::CreateLetterForInitialInvite() {
  if (invite_info.connect_type == 2) {
    ConnectionInfo info;
    if (ReadLinkInfo(&info) != 0) {
      RUX_LOGE(kAppWifiLinksTag, "fail, GetConnectionInfo");
      return kResInviteError;
    }
    auto context = std::make_shared<InviteContext>();
    // Kept in the record before sending, so that ResetInvitation can abort this same context
    // whether the manager accepts or refuses it.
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
    // The range is 0 to 254 inclusive, so the value survives the narrowing to uint8_t below
    // unchanged and 255 is never drawn. The generator is seeded once per thread.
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

void AppWifiLinks::SendInitialLetterOrEnd() {
  const int ret = CreateLetterForInitialInvite();
  // Success was already reported with the letter by SendInitialLetter; going on would report a
  // second result.
  if (ret == kResInviteStarted) return;
  // Resetting first means the record is idle again when the app hears of the failure, so a new
  // request from its callback is not refused for this invitation's status.
  ResetInvitationAndStopSoftAp();
  RUX_LOGI(kAppWifiLinksTag, "HandleSoftApStartedForInitialInvitation OnInviteResult 2, report INVITE_CONNECTION_ERROR.");
  OnInviteResult(ret, std::string());
}

void AppWifiLinks::HandleSoftApStartedForInitialInvitation(bool started, int code) {
  RUX_LOGI(kAppWifiLinksTag, "handle softap started for initial invite");
  if (started) {
    SendInitialLetterOrEnd();
    return;
  }
  RUX_LOGE(kAppWifiLinksTag, "client:%d, soft ap started error", appId());
  ResetInvitationAndStopSoftAp();
  RUX_LOGI(kAppWifiLinksTag,
           "HandleSoftApStartedForInitialInvitation OnInviteResult 1, report INVITE_CONNECTION_ERROR.");
  OnInviteResult(MapSoftApCode(code), std::string());
}

// Only one designated invitation can run at a time: any status but INVITE_IDLE is answered with
// kResBusy for the new endpoint, and the running one is left untouched. A null endpoint is
// reported as id -1 in that case.
int AppWifiLinks::StartDesignatedInvite(const std::shared_ptr<Endpoint>& endpoint) {
  const int endpointId = endpoint ? endpoint->endpointId : -1;
  if (invite_info.designated.invite_status != INVITE_IDLE) {
    RUX_LOGE(kAppWifiLinksTag, "fail, designated invition is going status %d", invite_info.designated.invite_status);
    owner_->ConnectionResult(endpointId, 2, static_cast<int>(kCommSoftAp), kResBusy);
    return kResBusy;
  }
  // The endpoint, type, purpose and status are all in place before the link is asked for, because
  // the failure path reads the endpoint to know whom to report to.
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
    // The status moves to INVITE_SENT before the context is handed over. If that step fails,
    // startDesignatedInvition has already reported it and reset the status to INVITE_IDLE, so the
    // failure is only logged here.
    invite_info.designated.invite_status = INVITE_SENT;
    if (!startDesignatedInvition()) RUX_LOGE(kAppWifiLinksTag, "fail, startDesignatedInvition");
    return;
  }
  RUX_LOGE(kAppWifiLinksTag, "client:%d, softap started error, wifi result %d", appId(), code);
  ReportDesignatedInviteResult(MapSoftApCode(code), true);
}

// Reads the running link's data and hands the manager a kBle context aimed at the designated
// endpoint. Each failure is reported and torn down here through ReportDesignatedInviteResult, so
// the caller must not report it again.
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
  // The context carries the link's random key but no passphrase: this link was created with a
  // derived one. The initial letter does the opposite, with the passphrase filled in and a key of
  // 0.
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
    // The endpoint gets the fixed code kResLetterRefused whatever the manager returned; the
    // manager's own code appears only in the log.
    ReportDesignatedInviteResult(kResLetterRefused, true);
    return false;
  }
  return true;
}

// Reports at level 2, ADVANCED, for the designated endpoint. With no endpoint on record nothing
// can be reported, but the reset still runs when asked for.
void AppWifiLinks::ReportDesignatedInviteResult(int code, bool reset) {
  if (invite_info.designated_endpoint) {
    owner_->ConnectionResult(invite_info.designated_endpoint->endpointId, 2, static_cast<int>(kCommSoftAp), code);
  } else {
    RUX_LOGE(kAppWifiLinksTag, "ConnectionResultCallback fail, endpoint nullptr");
  }
  // Must come after the report, because ResetInvitation drops designated_endpoint and the id would
  // be lost.
  if (reset) ResetInvitationAndStopSoftAp();
}

void AppWifiLinks::OnInviteTimeout(int /*code*/, std::shared_ptr<InviteContext> context) {
  // The invitation record belongs to the App Thread: only the manager's context is read here.
  RUX_LOGI(kAppWifiLinksTag, "LocalAppClient OnInviteTimeout invite_type = %d",
           context ? static_cast<int>(context->kind) : INVITE_TYPE_NONE);
  PostToApp([](AppWifiLinks& c) {
    RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout: reset initail invitation and report result. invite_type = %d",
             c.invite_info.invite_type);
    // The type is read when the task runs, not when the timer fires, so an invitation that was
    // reset in between shows INVITE_TYPE_NONE and gets no report.
    if (c.invite_info.invite_type == INVITE_TYPE_INITIAL) {
      RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout OnInviteResult 1, report INVITE_CONNECTION_ERROR.");
      c.OnInviteResult(kResInviteTimeout, std::string());
    } else if (c.invite_info.invite_type == INVITE_TYPE_DESIGNATED) {
      RUX_LOGI(kAppWifiLinksTag, "OnInviteTimeout OnInviteResult 2, report INVITE_CONNECTION_ERROR.");
      // Passes false for reset because the shared reset at the end of this task covers both kinds
      // of invitation.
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

// What happens depends on how far the initial invitation has come. While starting or sent it is
// ended and kResInviteAborted reported; once a peer has connected or been accepted it stays and
// the app gets kResNotInInviting; when idle or already aborted nothing is reported.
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
    // Has to follow the branch above, since ResetInvitation sets the status to INVITE_IDLE. The
    // next inviteConnection accepts INVITE_ABORTED as a free state.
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

// Clears both kinds of invitation, which share one context. Calling it again is harmless: the
// context is gone after the first call, so the manager is not asked to abort twice.
void AppWifiLinks::ResetInvitation() {
  RUX_LOGI(kAppWifiLinksTag, "***reset invitation status");
  if (invite_info.context) invites_->AbortInvitation(invite_info.context);
  invite_info.designated_endpoint.reset();
  invite_info.initial.invite_status = INVITE_IDLE;
  invite_info.designated.invite_status = INVITE_IDLE;
  invite_info.initial.letter_sent = false;
  // Clearing the type alone is enough to make IsMacFlow false for the record, although
  // connect_type and disc_type keep their old values.
  invite_info.invite_type = INVITE_TYPE_NONE;
  invite_info.context.reset();
}

void AppWifiLinks::ResetInvitationAndStopSoftAp() {
  ResetInvitation();
  if ((commSetting() & kCommSoftAp) != 0) DostopWlan();
}

void AppWifiLinks::OnRequestConnectDisconnected(const WifiLinkServerPtr& /*server*/) {
  // Wider than the test in ResetInvitationAndStopSoftAp: a Wi-Fi P2P link is stopped here as well.
  if ((commSetting() & (kCommP2p | kCommSoftAp)) != 0) {
    RUX_LOGI(kAppWifiLinksTag, "OnRequestConnectDisconnected, close softAp, clear data.");
    DostopWlan();
  }
  RUX_LOGI(kAppWifiLinksTag, "OnRequestConnectDisconnected initial invite_status = %d",
           invite_info.initial.invite_status);
  // An initial status of INVITE_ABORTED also passes this test, so a leftover abort is brought back
  // to idle here.
  if (invite_info.initial.invite_status != INVITE_IDLE || invite_info.designated.invite_status != INVITE_IDLE) {
    ResetInvitation();
  }
}

// Repeats the conditions under which DisconnectAdvancedLevel ends something other than the
// server's own session. The two must change together, or callers will be told the wrong thing
// about what a disconnect would end.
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
  // Covers only the time before the invited peer has joined. From INVITE_WIFI_CONNECTED on, the
  // request falls through to the branches below, which work on the server.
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
  // A separate test rather than another else branch, so that a Mac invitation still on record is
  // also ended after the server has disconnected its own level, or when there is no server at all.
  if (IsMacFlow(static_cast<uint32_t>(invite_info.invite_type), static_cast<uint32_t>(invite_info.connect_type),
                static_cast<uint32_t>(invite_info.disc_type))) {
    owner_->StopDiscovery();
    ResetInvitation();
    RUX_LOGI(kAppWifiLinksTag, "disconnect and reset Mac invite OK.\n\n");
  }
}

}  // namespace rux
