// The local app client's Wi-Fi side joined to the client: the client owns one AppWifiLinks for its
// app, answers what the links ask of it (IWifiLinkOwner) and hands the connection requests' and
// the servers' link operations to it (IClientWifiLink). The request state the connection requests
// write and the link's events read is one record, the client's (wifi_request_).
#include <atomic>
#include <exception>

#include "appmanager/app_conn_request.h"
#include "appmanager/local_app_client.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "connection/connection_manager.h"
#include "governor/bt/bt_governor.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {
constexpr const char* kLocalAppClientLinksTag = "LocalAppClient";

// The links know servers only by their WifiLinkServerPtr interface. The cast gives null for a null
// pointer and for any object that is not a RemoteAppServer, so the result has to be tested before
// use.
std::shared_ptr<RemoteAppServer> AsServer(const WifiLinkServerPtr& server) {
  return std::dynamic_pointer_cast<RemoteAppServer>(server);
}

// Not owned: a connection set here must outlive the links made with it. Null selects the
// ConnectionManager singleton.
std::atomic<IConnection*> g_link_connection{nullptr};
}  // namespace

void LocalAppClient::SetLinkConnection(IConnection* connection) { g_link_connection = connection; }

// Has to run before the methods here that go through links_, since they use it without a null
// test. The links receive plain pointers to this client and to its wifi_request_, so neither may
// go away while the links still use them. The keeper calls weak_from_this() when it runs, not
// here, because during construction no shared_ptr owns the client yet and the result would be
// empty.
void LocalAppClient::MakeLinks() {
  // Loaded once, so the null test and the use below see the same pointer even if SetLinkConnection
  // runs in between.
  IConnection* connection = g_link_connection.load();
  if (connection == nullptr) connection = &ConnectionManager::GetInstance();
  links_ = std::make_shared<AppWifiLinks>(this, connection, &DefaultInviteService(), &wifi_request_);
  // A link event queued for the App Thread keeps this client alive until it has run; once the
  // client is going away, new events are dropped.
  links_->SetOwnerKeeper([this]() -> std::shared_ptr<void> { return weak_from_this().lock(); });
}

// ---------------------------------------------------------------------------------------------
// The app's invitation requests and its ADVANCED disconnect.

void LocalAppClient::inviteConnection(const RUXServiceProto::InviteParam& param) {
  InviteRequest request;
  request.invite_type = static_cast<uint32_t>(param.invitetype());
  request.connect_type = static_cast<uint32_t>(param.connecttype());
  request.disc_type = static_cast<uint32_t>(param.disctype());
  links_->inviteConnection(request);
}

void LocalAppClient::abortInvitation(const RUXServiceProto::InviteParam& param) {
  InviteRequest request;
  request.invite_type = static_cast<uint32_t>(param.invitetype());
  request.connect_type = static_cast<uint32_t>(param.connecttype());
  request.disc_type = static_cast<uint32_t>(param.disctype());
  links_->abortInvitation(request);
}

void LocalAppClient::DisconnectAdvancedLevel(const std::shared_ptr<RemoteAppServer>& server, uint32_t reason) {
  links_->DisconnectAdvancedLevel(server, static_cast<int>(reason));
}

bool LocalAppClient::HoldsAdvancedRequest(const std::shared_ptr<RemoteAppServer>& server) {
  return links_->HoldsAdvancedRequest(server);
}

// True means the server has been dealt with here, on a match as well as on a mismatch, so the
// caller must not report it again. False leaves the ordinary found handling to the caller.
bool LocalAppClient::MacInvitationDecides(const std::shared_ptr<RemoteAppServer>& server) {
  AppWifiLinks::InviteInfo& invite = links_->invite_info;
  RUX_LOGI(kLocalAppClientLinksTag, "invite_info.invite_type = [%d]", invite.invite_type);
  RUX_LOGI(kLocalAppClientLinksTag, "invite_info.disc_type = [%d]", invite.disc_type);
  if (invite.invite_type != AppWifiLinks::INVITE_TYPE_INITIAL || invite.disc_type != 2) return false;
  // The key is the first byte of the app data: data starting with 0x2A gives 42. Empty data gives
  // -1, which lies outside the byte range 0 to 255.
  const int key = server->appData_.empty() ? -1 : server->appData_[0];
  if (key != invite.randomKey) {
    // The expected key is the letter's: not logged.
    RUX_LOGI(kLocalAppClientLinksTag, "invite key=[%d] does not match, jump found.", key);
    // The invitation is left as it is, so a server found later can still match the key.
    return true;
  }
  RUX_LOGI(kLocalAppClientLinksTag, "invite key check ok, invite accept start.");
  // The app hears of the server as found first, so it already knows the endpoint id when the
  // acceptance names it.
  notifyEndPointFound(server);
  RUX_LOGI(kLocalAppClientLinksTag, "handleRemoteAppServerFound: new server notify ok.");
  // Written before the callback, so code that reads the status while the app handles the
  // acceptance sees INVITE_ACCEPTED.
  invite.initial.invite_status = AppWifiLinks::INVITE_ACCEPTED;
  NotifyInvitationAccepted(server);
  RUX_LOGI(kLocalAppClientLinksTag, "invite accept end.");
  stopDiscovery();
  // Reset last: invite refers to the record inside links_, and the status write above belongs to
  // the invitation that is still running.
  links_->ResetInvitation();
  return true;
}

// ---------------------------------------------------------------------------------------------
// IClientWifiLink.

bool LocalAppClient::StartSoftApBeforeRequest(int endpointId) { return links_->StartSoftApBeforeRequest(endpointId); }

void LocalAppClient::StartSoftApBeforeAdvancedRequest(int endpointId) {
  links_->StartSoftApBeforeAdvancedRequest(endpointId);
}

void LocalAppClient::RequestAdvancedAsGroupClient(int endpointId, uint32_t commType, uint32_t commDataType,
                                                  uint16_t securityType) {
  links_->RequestAdvancedAsGroupClient(endpointId, commType, commDataType, securityType);
}

int LocalAppClient::StartDesignatedInvite(const EndpointPtr& ep) { return links_->StartDesignatedInvite(ep); }

// The parameter hides the linkRole() method inside this body; it is the requested role, not the
// link's current one.
int LocalAppClient::DostartWlan(int linkRole, const std::string& localIdHash) {
  return links_->DostartWlan(linkRole, localIdHash);
}

int LocalAppClient::startedRole() { return links_->startedRole(); }

int LocalAppClient::linkRole() { return links_->linkRole(); }

bool LocalAppClient::wlanStopped() { return links_->wlanStopped(); }

// ---------------------------------------------------------------------------------------------
// IWifiLinkOwner.

std::string LocalAppClient::LocalIdHash() { return ZebIdentity::getInstance().getIdHash(); }

WifiLinkServerPtr LocalAppClient::ServerByEndpointId(int endpointId) {
  return GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), true);
}

WifiLinkServerPtr LocalAppClient::ServerOf(const std::shared_ptr<Endpoint>& endpoint) { return FindServer(endpoint); }

// The lock is held for the whole walk and std::mutex is not recursive, so
// IsInAdvancedConnectSession must not come back into a method of this client that takes
// servers_mutex_. An empty table gives false.
bool LocalAppClient::AnyServerInAdvancedSession() {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  for (auto& server : remote_servers_)
    if (server->IsInAdvancedConnectSession()) return true;
  return false;
}

// A commType of 0 means there is no connection to describe, so the callback gets a null connection
// info. Otherwise only commType is filled in, and the info lives on this stack frame: it is valid
// during the call and must be copied to be kept.
void LocalAppClient::ConnectionResult(int endpointId, int level, int commType, int result) {
  if (commType == 0) {
    ConnectionResultCallback(endpointId, nullptr, level, nullptr, result);
    return;
  }
  AppConnectionInfo info;
  info.commType = commType;
  ConnectionResultCallback(endpointId, nullptr, level, &info, result);
}

void LocalAppClient::InviteResult(int code, const std::string& description) {
  // The local copy makes the null test and the call use the same pointer.
  IAppManagerCallback* cb = callback_;
  if (cb == nullptr) return;
  // The description of code 16 is the invitation letter: never logged.
  RUX_LOGI(kLocalAppClientLinksTag, "OnInviteResult appId %d code %d", appId_, code);
  try {
    // A std::exception from the app is logged and ends here, so it does not unwind into the links
    // that reported the result.
    cb->onInviteConnection(appId_, code, description);
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppClientLinksTag, "Exception %s", e.what());
  }
}

void LocalAppClient::ContinueRequestConnection() { router_.continueRequestConnection(); }

uint16_t LocalAppClient::AdvancedSecurityType() {
  // Uses find, not operator[], so that asking does not insert an entry. Without an entry for level
  // 2 the answer is 0.
  auto it = secTypeByLevel_.find(2);
  return it == secTypeByLevel_.end() ? 0 : static_cast<uint16_t>(it->second);
}

void LocalAppClient::HandleRemoteAppServerFound(const std::shared_ptr<Endpoint>& endpoint,
                                                const std::shared_ptr<ZebConnectAdvData>& adv, bool notify) {
  handleRemoteAppServerFound(endpoint, adv, notify);
}

// Returns silently for a null server, one of another type, or one without an endpoint. The local
// server reference keeps the object, and with it the endPoint_ referred to below, alive through
// the callback.
void LocalAppClient::NotifyInvitationAccepted(const WifiLinkServerPtr& linkServer) {
  std::shared_ptr<RemoteAppServer> server = AsServer(linkServer);
  if (!server || !server->endPoint_) return;
  if (callback_ == nullptr) {
    RUX_LOGW(kLocalAppClientLinksTag, "notifyInvitationAccepted, svr appid:%d, ignore for cb null", server->appId_);
    return;
  }
  const std::shared_ptr<Endpoint>& ep = server->endPoint_;
  AppEndPointInfo info = PeerInfo(*ep);
  RUX_LOGI(kLocalAppClientLinksTag, "onInvitationAccepted appid:%d short idHash %s name %s QuvVersion 0x%x", appId_,
           ToHexString(info.shortIdHash).c_str(), info.name.c_str(), info.version);
  // Read again into a local after the report is built: this copy is both tested and called,
  // whatever happens to callback_ in the meantime.
  IAppManagerCallback* cb = callback_;
  if (cb == nullptr) {
    RUX_LOGW(kLocalAppClientLinksTag, "notifyInvitationAccepted, svr appid:%d, ignore for cb null 2", server->appId_);
    return;
  }
  try {
    // The app gets the address of a local, so it must copy what it wants to keep of info before it
    // returns.
    cb->onInvitationAccepted(appId_, ep->endpointId, &info, server->appData_);
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppClientLinksTag, "Exception %s", e.what());
  }
}

// The fields of out are written whatever ret is, so the caller must look at the return value
// before relying on them. What a failed read did not set keeps its default: empty strings and
// device type 0. out must not be null, and appMatched is not passed on.
int LocalAppClient::ReadRemoteServerInfo(const std::shared_ptr<Endpoint>& endpoint, PeerServerInfo* out) {
  RemoteServerInfo info;
  const int ret = readRemoteServerInfo(endpoint, info);
  out->name = info.name;
  out->idHash = info.idHash;
  out->deviceType = static_cast<uint32_t>(info.deviceType);
  return ret;
}

void LocalAppClient::StartDiscovery(uint32_t discType, uint32_t commType, uint32_t commDataType) {
  // A discovery started by the link carries no app data and security type 0.
  startDiscovery({}, discType, commType, commDataType, 0);
}

// The two names differ only in case: this one answers the link, and stopDiscovery is the app's own
// request, so both end up on the same path.
void LocalAppClient::StopDiscovery() { stopDiscovery(); }

int LocalAppClient::ConnectService(const std::shared_ptr<Endpoint>& endpoint) {
  return AttributeManager::GetInstance()->connectService(appId_, endpoint);
}

std::vector<uint8_t> LocalAppClient::ReadAttribute(const std::string& uuid, const std::shared_ptr<Endpoint>& endpoint) {
  // An empty std::function throws std::bad_function_call when called, so reader_ must be set
  // before the first read.
  return reader_(appId_, uuid, endpoint);
}

// The governor is a singleton, so the caller must not delete the pointer.
IGovernor* LocalAppClient::JoinedPeerGovernor() { return &rux::CoapGovernor::GetInstance(); }

}  // namespace rux
