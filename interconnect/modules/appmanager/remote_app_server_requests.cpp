// The remote app server's connection requests, one level each: AUTO (through a soft access point
// first when the request asks for one), BASIC over Bluetooth, ADVANCED over a Wi-Fi link or an
// invitation; the request message sent to the peer with the chosen setting, and the compare number
// the app is shown.
#include "appmanager/remote_app_server.h"

#include <nlohmann/json.hpp>

#include "appmanager/app_conn_request.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/app_security.h"
#include "appmanager/remote_app_server_internal.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/app_types.h"

namespace rux {

using namespace remote_server;

// Entry for an AUTO request. It picks one connection type, then either starts a soft access point
// together with the service connection, or passes straight on to RequestAutoConnection.
void RemoteAppServer::RequestConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
  TakeRequestEpoch();
  // RequestAutoConnection measures its logged times from here, so for a soft AP request they can
  // include the time the access point took.
  request_start_ms_ = GetSteadyTimeMs();
  commSetting_ = commTypes;
  commDataType_ = commDataType;
  // The order of the tests is the priority when several types are allowed: soft AP, P2P, IP, then
  // Bluetooth. A request with both kIp and kBt gets 32, not 4.
  if (commTypes & kSoftAp) {
    adv_conn_type_ = 1024;
  } else if (commTypes & kP2p) {
    adv_conn_type_ = 256;
  } else if (commTypes & kIp) {
    adv_conn_type_ = 32;
  } else if (commTypes & kBt) {
    adv_conn_type_ = 4;
  } else {
    RUX_LOGE(kRemoteAppServerTag, "%s:0x%x is not support comm type", "RequestConnection", commTypes);
    adv_conn_type_ = -1;
    // An unsupported type is reported directly to the owner, and no message reaches the AUTO
    // machine.
    if (owner_) owner_->reportConnectionResult(self(), kResBadCommType, nullptr);
    return;
  }
  if (adv_conn_type_ == 1024) {
    if (!wifi_) {
      // No Wi-Fi link to start the soft AP on: the request ends as a soft AP that failed to start.
      RUX_LOGE(kRemoteAppServerTag, "appId:0x%x, ep:%d, no Wi-Fi link for the soft AP of the request", appId_,
               endpointId());
      if (owner_) owner_->reportConnectionResult(self(), MapSoftApStartCode(-1), nullptr);
      return;
    }
    if (!wifi_->StartSoftApBeforeRequest(endpointId())) return;
    // The service connection runs while the access point comes up. wifi_prepared_ is not set on
    // this path, so a service result that arrives first is kept, and the request message waits
    // until RequestAutoConnection is called.
    ConnectServiceAsync(securityType);
    return;
  }
  RequestAutoConnection(securityType);
}

// Brings two things together, the readiness of the Wi-Fi side and the result of the service
// connection. Whichever comes last sends the request message, either this method or
// ContinueRequestConnection.
void RemoteAppServer::RequestAutoConnection(uint16_t securityType) {
  TakeRequestEpoch();
  // Marks the request as AUTO for HandleConnectServiceResult, which ignores service failures while
  // an ADVANCED type is set.
  adv_comm_type_ = 0;
  const int elapsed = static_cast<int>(GetSteadyTimeMs() - request_start_ms_);
  switch (service_state_) {
    case ServiceConnectState::Connecting:
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, pending for service still connecting", appId_,
               endpointId(), elapsed);
      // Nothing is sent yet. ContinueRequestConnection finds this flag when the service result
      // arrives and sends the message then.
      wifi_prepared_ = true;
      return;
    case ServiceConnectState::Idle:
      // The service connection goes to the BasicConn Thread; its result posts the request.
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: directly", appId_, endpointId());
      // Set before the service connection starts, so that its result cannot arrive and find the
      // Wi-Fi side unprepared.
      wifi_prepared_ = true;
      ConnectServiceAsync(securityType);
      // Lets ProcessRequestConnectionMessageForAuto report the service connection's own error code
      // instead of the general kResServiceFailed.
      direct_request_ = true;
      return;
    case ServiceConnectState::Connected:
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, after service connnected", appId_, endpointId(),
               elapsed);
      break;
    case ServiceConnectState::Failed:
      // A failed service connection still goes on to the message below; the AUTO machine then ends
      // the request and reports the failure in one place.
      RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, after service connnect fail", appId_,
               endpointId(), elapsed);
      break;
  }
  Send(0, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 0}, {kKeySecurityType, securityType}}));
}

// Takes the result of the service connection. It counts in the Connecting state alone: Idle means
// that the request was ended meanwhile, and the other two mean that a result has already been
// taken.
void RemoteAppServer::ContinueRequestConnection(int result) {
  switch (service_state_) {
    case ServiceConnectState::Idle:
      RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as canceled", appId_,
               endpointId());
      return;
    case ServiceConnectState::Connected:
    case ServiceConnectState::Failed:
      RUX_LOGE(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as invalid status", appId_,
               endpointId());
      return;
    case ServiceConnectState::Connecting:
      break;
  }
  service_state_ = result != 0 ? ServiceConnectState::Failed : ServiceConnectState::Connected;
  // Kept next to the state because the state tells only success from failure, while the report for
  // a direct request needs the code.
  service_result_ = result;
  if (wifi_prepared_) {
    // Cleared before sending, so one preparation leads to one request message.
    wifi_prepared_ = false;
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, continue request connection", appId_, endpointId());
    Send(0, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 0}, {kKeySecurityType, pending_security_type_}}));
  } else {
    // The Wi-Fi side is still missing. The state now holds the outcome, and the later
    // RequestAutoConnection sends the message from it.
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as wifi not prepared", appId_,
             endpointId());
  }
}

// Checks that the BASIC level is free and that Bluetooth is allowed, then leaves the slow service
// connection to the BasicConn Thread. Refusals go to connectionResultCallback with the types the
// caller asked for.
void RemoteAppServer::RequestBasicConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
  (void)commDataType;
  TakeRequestEpoch();
  const int ep = endpointId();
  if (MachineIs(1, kStateConnected)) {
    RUX_LOGI(kRemoteAppServerTag, "request basic connection success, already connected! client:%d endPointId 0x%x",
             appId_, ep);
    // Asking again for a connection that is already up counts as success and changes nothing.
    connectionResultCallback(1, static_cast<int>(commTypes), kResOk);
    return;
  }
  // After the test above, this catches the states between Disconnected and Connected, where a
  // second request would disturb the one in progress.
  if (!MachineIs(1, kStateDisconnected)) {
    RUX_LOGE(kRemoteAppServerTag,
             "request basic connection failed, basic conn is not disconnected! client:%d endPointId 0x%x", appId_, ep);
    connectionResultCallback(1, static_cast<int>(commTypes), kResBasicBusy);
    return;
  }
  if (IsInBasicConnectSession()) {
    RUX_LOGE(kRemoteAppServerTag, "request basic connection failed, IsInBasicConnectSession client:%d endPointId 0x%x",
             appId_, ep);
    connectionResultCallback(1, static_cast<int>(commTypes), kResBasicBusy);
    return;
  }
  // Bluetooth is enough even if other types are requested too: kBt with kIp is accepted and goes
  // on as kBt. kIp without kBt gets its own error code.
  if (!(commTypes & kBt)) {
    if (commTypes & kIp) {
      RUX_LOGE(kRemoteAppServerTag, "request basic connection:COMM TYPE IP is not supported");
      connectionResultCallback(1, static_cast<int>(commTypes), kResBasicIp);
    } else {
      RUX_LOGE(kRemoteAppServerTag, "request basic connection:0x%x is not basic comm type", commTypes);
      connectionResultCallback(1, static_cast<int>(commTypes), kResBadCommType);
    }
    return;
  }
  basic_comm_type_ = kBt;
  if (endPoint_) endPoint_->SetGovernor(1, port_->Bt());
  basic_conn_type_ = 4;
  // App 3 is told of the connection before it is made and gets an empty compare number. Other apps
  // get this callback from processRequestConnectionMessageForBasic, after the request has been
  // sent to the peer.
  if (appId_ == 3) {
    if (callback_) {
      AppEndPointInfo info = BuildEndpointInfo();
      AppConnectionInfo conn = BuildConnectionInfo(1, 1, 4);
      callback_->onConnectionInitiated(appId_, ep, &info, 1, &conn, std::string(),
                                       currSetting_ ? currSetting_->appPrivSetting : std::string());
    }
  } else {
    RUX_LOGI(kRemoteAppServerTag, "full basic negotiate");
  }
  // Set before the work is posted, so that the BasicConn Thread cannot start with the old value.
  // From now on RequestDisconnectBasicConnection can cancel by changing it to 2.
  basic_phy_state_ = 1;
  setBasicStatusToGovernor(true);
  // Copied here because request_epoch_ may move on with a newer request before the posted work
  // runs; the work must carry the epoch of its own request.
  const uint64_t epoch = request_epoch_;
  Post(base::threading::kBasicConnThread,
       [securityType, epoch](RemoteAppServer& s) { s.DoRequestBasicConnection(securityType, epoch); });
}

// On the BasicConn Thread: only the service connection, whose result goes to the BASIC machine.
void RemoteAppServer::DoRequestBasicConnection(uint16_t securityType, uint64_t epoch) {
  RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x service_security_type %d", "DoRequestBasicConnection",
           appId_, endpointId(), securityType);
  int result;
  // The request was cancelled while it waited in the queue. The failure still travels through the
  // message below, so the app receives a result for its request.
  if (basic_phy_state_ == 2) {
    basic_phy_state_ = 0;
    setBasicStatusToGovernor(false);
    RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x QueueButCanceled", "DoRequestBasicConnection", appId_,
             endpointId());
    result = kResServiceFailed;
  } else {
    result = connectService(1, securityType, epoch);
    if (result != 0)
      RUX_LOGE(kRemoteAppServerTag, "%s: connectService error, appId %d endPointId 0x%x", "DoRequestBasicConnection",
               appId_, endpointId());
    // The rest of the bring-up (notifications, device information, security) waits for the peer
    // too, so it runs here as well; the App Thread only sends the request.
    if (result == 0) result = connectServiceStep2(1, securityType, epoch);
  }
  // The settings are read into local pointers on this thread and stored by the App Thread later.
  // App 3 does without them, as its connection needs no negotiation.
  std::shared_ptr<AppSuppSetting> supp;
  std::shared_ptr<AppCurrSetting> curr;
  if (result == 0 && appId_ != 3) {
    // Set before the settings are read, so that the read already runs with the right encryption
    // mode for this peer.
    endPoint_->transEncryptEnabled = endPoint_->isLtkValid(0);
    ReadRemoteSettings(&supp, &curr);
  }
  MsgData data = Data({{kKeyConnLevel, 1},
                       {kKeySecurityType, securityType},
                       {kKeyCommType, basic_comm_type_},
                       {kKeyConnResult, result}});
  // Results are captured by value, since this method has returned by the time the App Thread uses
  // them.
  Post(base::threading::kAppThread, [data, supp, curr](RemoteAppServer& s) {
    // The settings are kept if the BASIC machine is still Disconnected. The message is processed
    // in either case, because it also carries a failure.
    if (s.MachineIs(1, kStateDisconnected)) s.KeepRemoteSettings(supp, curr);
    s.machines_[1]->processMessage(MSG_CON_REQUEST_CONNECTION, data);
  });
}

// Accepts soft AP or P2P, with soft AP first when both are allowed. The connection itself is made
// when the ADVANCED machine processes the message sent at the end.
void RemoteAppServer::RequestAdvancedConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
  TakeRequestEpoch();
  commSetting_ = commTypes;
  commDataType_ = commDataType;
  if (commTypes & kSoftAp) {
    adv_comm_type_ = kSoftAp;
    adv_conn_type_ = 1024;
  } else if (commTypes & kP2p) {
    adv_comm_type_ = kP2p;
    adv_conn_type_ = 256;
  } else {
    RUX_LOGE(kRemoteAppServerTag, "%s:0x%x is not advanced comm type", "RequestAdvancedConnection", commTypes);
    connectionResultCallback(2, static_cast<int>(commTypes), kResBadCommType);
    // Cleared again so that no ADVANCED type stays set after a refused request;
    // HandleConnectServiceResult would otherwise go on ignoring AUTO failures.
    adv_comm_type_ = 0;
    adv_conn_type_ = -1;
    return;
  }
  if (endPoint_) endPoint_->SetGovernor(2, port_->Coap());
  request_start_ms_ = GetSteadyTimeMs();
  Send(2, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 2}, {kKeySecurityType, securityType}}));
}

// Finds the channel that will carry the ADVANCED request. An invitation or a GO peer needs a new
// service connection over the advanced link; otherwise a link that is already up is accepted as it
// is, and without one the BASIC connection carries the request. Returns 0 when the channel is
// ready.
int RemoteAppServer::PrepairControlChannelForConnectingAdvanced(uint16_t securityType) {
  const bool invited = adv_request_state_ == 1 && endPoint_ && endPoint_->inviteAbility;
  const bool goPeer = endPoint_ && endPoint_->wirelessService.type == "GO" && wifi_ && wifi_->startedRole() == 1;
  if (invited || goPeer) {
    // This service connection runs over the advanced link itself, so that link has to be up first.
    if (!adv_link_on_) {
      RUX_LOGW(kRemoteAppServerTag, "connecting service for invite, but physical link is down!");
      return kResServiceFailed;
    }
    int ret = connectService(2, securityType, request_epoch_);
    if (ret != 0) {
      RUX_LOGE(kRemoteAppServerTag,
               "PrepairControlChannelForConnectingAdvanced: connect service of advanced failed, ret %d", ret);
      return ret;
    }
    return 0;
  }
  if (adv_link_on_) {
    RUX_LOGW(kRemoteAppServerTag, "connecting advanced link, but physical link is already up!");
    return 0;
  }
  if (!MachineIs(1, kStateConnected)) {
    RUX_LOGE(kRemoteAppServerTag, "connecting advanced link failed, basic channel not connected! Basic status=%d",
             GetCurrentState(1));
    return kResServiceFailed;
  }
  // Messages go out through the default governor, which another level may have changed. It is set
  // back to the BASIC one so that the request uses the connection just checked.
  if (DefaultGovernor() != endPoint_->GetGovernor(1)) {
    RUX_LOGW(kRemoteAppServerTag, "current governor is not that of basic, set it");
    SetDefaultGovernor(endPoint_->GetGovernor(1));
  }
  return 0;
}

// Hands out the number once: the stored value is cleared on each call, whether or not it was
// shown. It also records in transSecurityMark whether bit 2 of secMode is set, so a secMode of 2
// or 3 sets the mark and 1 clears it.
std::string RemoteAppServer::TakeCompareNumber() {
  // Only a pairing of this attempt gives a number; a connection made with a stored key shows none.
  std::string number;
  if (endPoint_ && (endPoint_->secMode & 2)) {
    RUX_LOGI(kRemoteAppServerTag, "before check vb");
    // This lock ends with its block. The mutex is not recursive, so locking it again further down
    // while this one is held would block the thread.
    std::lock_guard<std::mutex> lock(vb_mutex_);
    if (vb_.size() > 3) {
      RUX_LOGI(kRemoteAppServerTag, "in vb");
      number = CompareNumberOf(vb_);
    }
    endPoint_->transSecurityMark = true;
  } else if (endPoint_) {
    endPoint_->transSecurityMark = false;
  }
  std::lock_guard<std::mutex> lock(vb_mutex_);
  vb_.clear();
  return number;
}

// Each of the four settings may be missing, and so may the owner, so each is tested before it is
// turned into text.
void RemoteAppServer::LogSettings() {
  auto rs = getRemoteSuppSetting();
  auto rc = getRemoteCurrSetting();
  AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
  if (rs) RUX_LOGI(kRemoteAppServerTag, "\nget remoteSuppSetting: %s\n", rs->ToJson().c_str());
  if (rc) RUX_LOGI(kRemoteAppServerTag, "\nget remoteCurrSetting: %s\n", rc->ToJson().c_str());
  if (app && app->suppSetting_)
    RUX_LOGI(kRemoteAppServerTag, "\nlocalSuppSetting: %s\n", app->suppSetting_->ToJson().c_str());
  if (app && app->currSetting_)
    RUX_LOGI(kRemoteAppServerTag, "\nlocalCurrSetting: %s\n", app->currSetting_->ToJson().c_str());
}

int RemoteAppServer::SendRequest(const char* connLevel, const std::shared_ptr<AppCurrSetting>& curr,
                                 const std::shared_ptr<AppCurrSetting>& target) {
  const std::string name = port_->LocalName();
  const std::string idHash = port_->LocalIdHash();
  // The logged text comes from a builder of its own, not from the message that is sent. A field
  // added to the request has to be considered in both.
  RUX_LOGI(kRemoteAppServerTag, "targetCurrSetting json_str = %s",
           RequestObjectForLog(name, idHash, endPoint_, curr, target, connLevel).c_str());
  return sendConnMsg("MSG_CON_REQUEST_CONNECTION",
                     BuildRequestObject(name, idHash, endPoint_, curr, target, connLevel));
}

// Runs when the AUTO machine gets the request message. It settles the service connection, chooses
// a setting both sides support, sends the request and tells the app. Failures on the way end
// through FinishAutoConnection with a report.
void RemoteAppServer::ProcessRequestConnectionMessageForAuto(const MsgData& data) {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ProcessRequestConnectionMessageForAuto", appId_);
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  wifi_prepared_ = false;
  int result;
  // Idle means that no service connection was started in advance, so it is made here and the call
  // waits for it.
  if (service_state_ == ServiceConnectState::Idle) {
    result = connectService(0, sec, request_epoch_);
  } else {
    // Turns the stored outcome into one code. If the service connection failed with -7, a direct
    // request reports -7 and another request reports kResServiceFailed.
    result = service_state_ == ServiceConnectState::Connected ? 0
             : direct_request_ && service_result_ != 0        ? service_result_
                                                              : kResServiceFailed;
    // The outcome is used up, so a later request starts a service connection of its own.
    service_state_ = ServiceConnectState::Idle;
  }
  if (result != 0) {
    FinishAutoConnection(result, true);
    return;
  }
  endPoint_->transEncryptEnabled = endPoint_->isLtkValid(sec);
  if (endPoint_->transEncryptEnabled)
    RUX_LOGI(kRemoteAppServerTag, "processMessage: isLtkValid setTransEncryptEnabled ok.");
  LogSettings();
  AppBase& app = owner_->ClientApp();
  auto rs = getRemoteSuppSetting();
  auto rc = getRemoteCurrSetting();
  auto target = selectCommSetting(rs, rc, app.suppSetting_, app.currSetting_, app.commDataType_);
  if (!target) {
    RUX_LOGI(kRemoteAppServerTag, "selectComm failed, disconnectService!");
    // Two causes are kept apart: with both remote settings known, the sides have no setting in
    // common; with one missing, the settings could not be obtained from the peer.
    FinishAutoConnection(rs && rc ? kResNoTarget : kResServiceFailed, true);
    return;
  }
  RUX_LOGI(kRemoteAppServerTag, "after selectComm targetSetting->comm_type_ = %u", target->commType);
  if (SendRequest("Auto", app.currSetting_, target) != 0) {
    FinishAutoConnection(kResServiceFailed, true);
    return;
  }
  // Must come before the callback below, which reads currSetting_ without a null test. It follows
  // the sending, so a request that could not be sent does not replace the setting.
  setRemoteCurrSetting(target);
  const std::string number = TakeCompareNumber();
  // Narrower than the value set before the request: a valid key is no longer enough, bit 2 of
  // secMode has to be set too. With a secMode of 1 the flag becomes false here.
  endPoint_->transEncryptEnabled = (endPoint_->secMode & 2) != 0 && endPoint_->isLtkValid(sec);
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn;
    conn.connType = -1;
    conn.commType = static_cast<int32_t>(currSetting_->commType);
    // The app gets an address for Bluetooth alone, and all zeros when the peer's address is not
    // known.
    if (currSetting_->commType == kBt)
      conn.btAddr = endPoint_->linkAddr.btAddr.empty() ? "00:00:00:00:00:00" : endPoint_->linkAddr.btAddr;
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 0, &conn, number, currSetting_->appPrivSetting);
  }
  machines_[0]->TransitionToState(kStateConnectionInitiated);
}

// Takes over on the App Thread from DoRequestBasicConnection. Unlike AUTO it does not select a
// setting; it sends the app's own BASIC setting as it is.
void RemoteAppServer::processRequestConnectionMessageForBasic(const MsgData& data) {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, processRequestConnectionMessageForBasic", appId_);
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  const int commType = IntOr(data, kKeyCommType, basic_comm_type_);
  int connResult = 0;
  // A message without a result counts as a success. With an error the machine is put to
  // Disconnected and the app gets the code, but there is no service connection to close.
  if (GetInt(data, kKeyConnResult, &connResult) && connResult != 0) {
    machines_[1]->TransitionToState(kStateDisconnected);
    connectionResultCallback(1, commType, connResult);
    return;
  }
  (void)sec;  // the security steps ran with the service connection
  // App 3 passes through ConnectionInitiated and reaches Connected a few lines below, with no
  // request message and no compare number. The key test in between decides its encryption first.
  if (appId_ == 3) machines_[1]->TransitionToState(kStateConnectionInitiated);
  endPoint_->transEncryptEnabled = endPoint_->isLtkValid(0);
  if (endPoint_->transEncryptEnabled)
    RUX_LOGI(kRemoteAppServerTag, "%s: Ltk is Valid, setTransEncryptEnabled ok.",
             "processRequestConnectionMessageForBasic");
  if (appId_ == 3) {
    machines_[1]->TransitionToState(kStateConnected);
    return;
  }
  const std::string number = TakeCompareNumber();
  LogSettings();
  AppBase& app = owner_->ClientApp();
  auto target = app.basicCurrSetting_;
  if (!target) {
    RUX_LOGE(kRemoteAppServerTag, "selectComm failed, disconnectService!");
    // Goes through Disconnect, which closes the service connection, resets the machine and reports
    // the code, so nothing is reported here.
    OnRequestBasicConnectDisconnected(kResFailed);
    return;
  }
  // The same setting is passed as the current and as the target one, since there is nothing to
  // choose between.
  if (SendRequest("Basic", target, target) != 0) {
    OnRequestBasicConnectDisconnected(kResServiceFailed);
    return;
  }
  // Stored after the request has gone out, so a failed send leaves the previous BASIC setting.
  basicCurrSetting_ = target;
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn = BuildConnectionInfo(1, static_cast<int>(target->commType), basic_conn_type_);
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 1, &conn, number,
                                     currSetting_ ? currSetting_->appPrivSetting : std::string());
  }
  machines_[1]->TransitionToState(kStateConnectionInitiated);
}

// First gets a control channel, then follows one of two ways: an invitation, which sends the app's
// own setting, or a normal request, which selects a setting with the peer. Both end in
// ConnectionInitiated.
void RemoteAppServer::processRequestConnectionMessageForAdvanced(const MsgData& data) {
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  int result = PrepairControlChannelForConnectingAdvanced(sec);
  if (result != 0) {
    // The result is reported separately because the cleanup call on the next line passes no code
    // to the app. The other failures in this method follow the same pair of calls.
    ReportLevelConnectionResult(result, 2);
    OnRequestAdvancedConnectDisconnected();
    return;
  }
  endPoint_->transEncryptEnabled = endPoint_->isLtkValid(0);
  const std::string number = TakeCompareNumber();
  // The same condition as in PrepairControlChannelForConnectingAdvanced, so an invitation is sent
  // over the service connection that was made for it. The two must be changed together.
  const bool invited = adv_request_state_ == 1 && endPoint_->inviteAbility;
  RUX_LOGD(kRemoteAppServerTag, "invite_status_ = %d, HasInviteAbility : %s", adv_request_state_,
           endPoint_->inviteAbility ? "true" : "false");
  AppBase& app = owner_->ClientApp();
  if (invited) {
    RUX_LOGI(kRemoteAppServerTag, "invite connect service, send invitation info message.");
    nlohmann::json j{{"name", port_->LocalName()},
                     {"idHash", port_->LocalIdHash().substr(0, 3)},
                     {"security", 2},
                     {"isInvite", true}};
    // The setting is optional and is left out if the app has none. It is encrypted for this peer
    // and then base64 encoded, because JSON text cannot hold arbitrary bytes.
    if (app.currSetting_) {
      Bytes enc = endPoint_->encrypt(app.currSetting_->Serialize(UseProtobuf()));
      j["currSetting"] = base64::encode(std::string(enc.begin(), enc.end()));
    }
    // The replace handler is needed for the device name: the default handler throws on text that
    // is not valid UTF-8, while this one substitutes the bad bytes.
    if (sendConnMsg("MSG_CON_REQUEST_CONNECTION", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) !=
        0) {
      RUX_LOGE(kRemoteAppServerTag, "send connect msg MSG_CON_REQUEST_CONNECTION failed!");
      ReportLevelConnectionResult(kResServiceFailed, 2);
      OnRequestAdvancedConnectDisconnected();
      return;
    }
    if (callback_) {
      AppEndPointInfo info = BuildEndpointInfo();
      AppConnectionInfo conn = BuildConnectionInfo(2, adv_comm_type_, adv_conn_type_);
      // No setting has been agreed with the peer at this point, so the app's private setting is
      // passed as empty.
      callback_->onConnectionInitiated(appId_, endpointId(), &info, 2, &conn, number, std::string());
    }
    machines_[2]->TransitionToState(kStateConnectionInitiated);
    return;
  }
  LogSettings();
  auto rs = getRemoteSuppSetting();
  // Brings the wireless service data up to date before the selection below, and is skipped when
  // the peer's supported settings are not known.
  if (rs) updateWirelessService();
  auto target = selectCommSetting(rs, getRemoteCurrSetting(), app.suppSetting_, app.currSetting_, app.commDataType_);
  // Unlike AUTO, this level gives kResFailed for every missing target, whether the peer's settings
  // were absent or did not match.
  if (!target) {
    RUX_LOGE(kRemoteAppServerTag, "selectComm failed, disconnectService!");
    ReportLevelConnectionResult(kResFailed, 2);
    OnRequestAdvancedConnectDisconnected();
    return;
  }
  if (SendRequest("Advanced", app.currSetting_, target) != 0) {
    ReportLevelConnectionResult(kResServiceFailed, 2);
    OnRequestAdvancedConnectDisconnected();
    return;
  }
  // Kept once the request has been sent; the callback below takes its values from target itself.
  setRemoteCurrSetting(target);
  RUX_LOGI(kRemoteAppServerTag, "advanced_comm_type_ = %d, comm_type = %d", adv_comm_type_, target->commType);
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn = BuildConnectionInfo(2, static_cast<int>(target->commType), adv_conn_type_);
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 2, &conn, number, target->appPrivSetting);
  }
  // The request is now with the peer, and the ADVANCED machine handles what follows from this
  // state.
  machines_[2]->TransitionToState(kStateConnectionInitiated);
}

}  // namespace rux
