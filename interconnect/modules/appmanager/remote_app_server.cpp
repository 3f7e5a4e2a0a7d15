#include "appmanager/remote_app_server.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"
#include "appmanager/app_conn_request.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/app_security.h"
#include "appmanager/app_types.h"
#include "appmanager/remote_server_runtime_port.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/uuid_utils.h"
#include "common/conn_msg_utils.h"
#include "governor/attribute.h"

namespace rux {

const char kKeyResultCode[] = "MsgParam.ResultCode";
const char kKeyConnLevel[] = "MsgParam.ConnLevel";
const char kKeySecurityType[] = "MsgParam.ServiceSecurityType";
const char kKeyCommType[] = "MsgParam.CommType";
const char kKeyConnResult[] = "MsgParam.ConnResult";

namespace {

const char kRemoteAppServerTag[] = "RemoteAppServer";
const char kLongIdHashUuid[] = "00000004-09da-4bed-9652-f507366fcfc5";
const char kTimerAuto[] = "Timer.Auto";
const char kTimerAdvanced[] = "Timer.Advanced";
constexpr int kProtocolVersion = 262;
constexpr int kModeActive = 0;
constexpr int kModePassive = 1;
constexpr uint32_t kBt = 1, kIp = 2, kP2p = 4, kSoftAp = 8;

const char* LevelName(int level) { return level == 1 ? "Basic" : level == 2 ? "Advanced" : "Auto"; }

bool GetInt(const MsgData& data, const char* key, int* out) {
  if (!data) return false;
  auto it = data->find(key);
  if (it == data->end()) return false;
  if (auto* v = std::get_if<int32_t>(&it->second)) {
    *out = *v;
    return true;
  }
  if (auto* v = std::get_if<int64_t>(&it->second)) {
    *out = static_cast<int>(*v);
    return true;
  }
  return false;
}

int IntOr(const MsgData& data, const char* key, int fallback) {
  int v = fallback;
  GetInt(data, key, &v);
  return v;
}

MsgData Data(std::initializer_list<std::pair<const char*, int>> items) {
  auto d = std::make_shared<FlexMap>();
  for (const auto& [k, v] : items) (*d)[k] = static_cast<int32_t>(v);
  return d;
}

std::string Item(const SettingItems& items, AppCommSubTypeEnum key) {
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}

}  // namespace

RemoteAppServer::RemoteAppServer(uint16_t appId, IRemoteServerPort* port, IRemoteServerOwner* owner,
                                 IClientWifiLink* wifi)
    : AppTaskRunner(base::threading::kAppThread), port_(port), owner_(owner), wifi_(wifi) {
  appId_ = appId;
}

RemoteAppServer::RemoteAppServer(uint16_t appId)
    : RemoteAppServer(appId, &RuntimeRemoteServerPort::GetInstance(), nullptr, nullptr) {}

RemoteAppServer::~RemoteAppServer() = default;

std::shared_ptr<RemoteAppServer> RemoteAppServer::self() {
  return std::static_pointer_cast<RemoteAppServer>(shared_from_this());
}

void RemoteAppServer::Post(int thread, std::function<void(RemoteAppServer&)> fn) {
  auto me = self();
  base::threading::CThreadManager::GetInstance().PostCaught(thread, kRemoteAppServerTag, [me, fn] { fn(*me); });
}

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

bool RemoteAppServer::UseProtobuf() const { return endPoint_ && IsVersionAtLeast14(endPoint_); }

int64_t RemoteAppServer::NextStamp() {
  last_sent_ts_ = std::max(GetSteadyTimeMs(), last_sent_ts_ + 1);
  return last_sent_ts_;
}

void RemoteAppServer::Send(int level, int msg, const MsgData& data) {
  machines_[level]->sendMessage(msg, data ? data : std::make_shared<FlexMap>());
}

// ---- session queries ----

int RemoteAppServer::GetCurrentState(int level) const {
  if (level < 0 || level > 2 || !machines_[level]) return -1;
  return machines_[level]->GetCurrentState();
}

bool RemoteAppServer::IsInBasicConnectSession() const {
  if (!MachineIs(1, kStateDisconnected)) return true;
  if (basic_phy_state_ > 0) return true;
  return basic_ctrl_up_;
}

bool RemoteAppServer::IsInAdvancedConnectSession() const { return adv_link_on_ || !MachineIs(2, kStateDisconnected); }

bool RemoteAppServer::IsAdvancedConnected() const { return adv_link_on_; }

int RemoteAppServer::getCommTypeForLevel(int level) const {
  int type = level == 1 ? basic_comm_type_ : level == 2 ? adv_comm_type_ : 0;
  RUX_LOGI(kRemoteAppServerTag, "%s, conn_level = %d, comm_type = %d", "getCommTypeForLevel", level, type);
  return type;
}

// ---- the app's answers ----

void RemoteAppServer::acceptConnection(bool trusted, int level) {
  if (endPoint_) endPoint_->trusted = trusted;
  if (level < 0 || level > 2) return;
  int s = GetCurrentState(level);
  if (s == kStateConnectionInitiated || s == kStateConnectionRemoteAccepted)
    Send(level, MSG_CON_LOCAL_ACCEPT_CONNECTION);
}

void RemoteAppServer::rejectConnection(int level) {
  if (level < 0 || level > 2) return;
  int s = GetCurrentState(level);
  if (s == kStateConnectionInitiated || s == kStateConnectionLocalAccepted || s == kStateConnectionRemoteAccepted)
    Send(level, MSG_CON_LOCAL_REJECT_CONNECTION);
}

void RemoteAppServer::disconnect() {
  if (!machines_[0]) return;
  if (MachineIs(0, kStateConnected) && (commSetting_ & kSoftAp) && DefaultGovernor() == port_->Coap()) {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnect quietly", appId_, endpointId());
    machines_[0]->processMessage(MSG_DATA_LOCAL_DISCONNECT_QUIETLY, std::make_shared<FlexMap>());
  } else {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnect", appId_, endpointId());
    machines_[0]->processMessage(MSG_CON_LOCAL_DISCONNECT, std::make_shared<FlexMap>());
  }
}

void RemoteAppServer::clearAccountTrust() {
  if (!endPoint_ || (endPoint_->srvSecType != 1 && endPoint_->srvSecType != 2)) return;
  endPoint_->srvSecType = 0;
  endPoint_->setLtk(std::string());
  endPoint_->certInfo = CertInfo();
  endPoint_->writeToStorage();
}

void RemoteAppServer::MarkAdvancedRequest(bool inviteAbility) {
  adv_request_state_ = 1;
  if (endPoint_) endPoint_->inviteAbility = inviteAbility;
}

// ---- governors and the service connection ----

void RemoteAppServer::SelectConnectGovernor() {
  const int disc = endPoint_ ? endPoint_->discType : 0;
  if (disc & 2) {
    if (DefaultGovernor() == port_->Coap()) {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, connect service using coap governor.", appId_);
    } else {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, connect service using coap governor from other", appId_);
      SetDefaultGovernor(port_->Coap());
    }
  } else if (disc & 1) {
    if (DefaultGovernor() == port_->Bt()) {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, connect service using BT governor.", appId_);
    } else {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, connect service using BT governor from other", appId_);
      SetDefaultGovernor(port_->Bt());
    }
  } else {
    if (DefaultGovernor()) {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, set governor to null", appId_);
      SetDefaultGovernor(nullptr);
    }
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, cannot connect service as invalid discType:0x%x", appId_, disc);
  }
}

void RemoteAppServer::ConnectServiceAsync(uint16_t securityType) {
  if (service_state_ != ServiceConnectState::Idle) {
    RUX_LOGW(kRemoteAppServerTag, "invalid service_connect_state != ServiceConnectState::Idle");
    return;
  }
  SelectConnectGovernor();
  service_state_ = ServiceConnectState::Connecting;
  request_start_ms_ = GetSteadyTimeMs();
  RUX_LOGI(kRemoteAppServerTag, "ReqConn: ConnectServiceAsync:%dms", 0);
  direct_request_ = false;
  pending_security_type_ = securityType;
  const uint32_t connection = ++service_connection_;
  // The service connection, the security exchanges and the reads of the peer's settings all wait
  // for the peer: they run here so that a slow peer never holds the App Thread that every app's
  // connection work shares.
  Post(base::threading::kBasicConnThread, [securityType, connection](RemoteAppServer& s) {
    int result = s.connectService(0, securityType);
    std::shared_ptr<AppSuppSetting> supp;
    std::shared_ptr<AppCurrSetting> curr;
    if (result == 0) {
      // The peer sends its settings under the channel key once authentication passed.
      s.endPoint_->transEncryptEnabled = s.endPoint_->isLtkValid(securityType);
      s.ReadRemoteSettings(&supp, &curr);
    }
    s.Post(base::threading::kAppThread, [result, supp, curr, connection](RemoteAppServer& t) {
      if (connection != t.service_connection_) {
        RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as canceled", t.appId_,
                 t.endpointId());
        return;
      }
      if (t.service_state_ == ServiceConnectState::Connecting) t.KeepRemoteSettings(supp, curr);
      t.ContinueRequestConnection(result);
    });
  });
}

void RemoteAppServer::ReadRemoteSettings(std::shared_ptr<AppSuppSetting>* supp, std::shared_ptr<AppCurrSetting>* curr) {
  Bytes b = port_->Read(appId_, APP_ATTRIBUTE_ID_SUPP_SETTING, endPoint_, -1);
  if (!b.empty()) *supp = AppSuppSetting::Parse(UseProtobuf(), std::string(b.begin(), b.end()));
  b = port_->Read(appId_, APP_ATTRIBUTE_ID_CURR_SETTING, endPoint_, -1);
  if (!b.empty()) *curr = AppCurrSetting::Parse(UseProtobuf(), b);
}

void RemoteAppServer::KeepRemoteSettings(const std::shared_ptr<AppSuppSetting>& supp,
                                         const std::shared_ptr<AppCurrSetting>& curr) {
  if (supp && !suppSetting_) suppSetting_ = supp;
  if (curr && !currSetting_) currSetting_ = curr;
}

void RemoteAppServer::DisconnectRequestService() {
  switch (service_state_) {
    case ServiceConnectState::Connecting:
    case ServiceConnectState::Connected:
      port_->DisconnectService(appId_, endPoint_, 0);
      service_state_ = ServiceConnectState::Idle;
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, service disconnected", appId_);
      break;
    case ServiceConnectState::Failed:
      service_state_ = ServiceConnectState::Idle;
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, service already disconnected", appId_);
      break;
    case ServiceConnectState::Idle:
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, connect service not called before!", appId_);
      break;
  }
}

int RemoteAppServer::disconnectService(int level) {
  RUX_LOGI(kRemoteAppServerTag, "disconnectService: endpointId %d conn_level %d",
           endPoint_ ? endPoint_->endpointId : -1, level);
  int ret = port_->DisconnectService(appId_, endPoint_, static_cast<uint32_t>(level));
  if ((level == 1 && basic_ctrl_up_) || (level == 2 && adv_ctrl_up_)) OnControlChannelTearDown(level);
  return ret;
}

void RemoteAppServer::OnControlChannelBringUp(int level) {
  RUX_LOGI(kRemoteAppServerTag, "%s: AppId %d EndpointId 0x%x conn level 0x%x", "OnControlChannelBringUp", appId_,
           endpointId(), level);
  if (!endPoint_) return;
  IGovernor* g1 = endPoint_->GetGovernor(1);
  IGovernor* g2 = endPoint_->GetGovernor(2);
  if (level == 1) {
    basic_ctrl_up_ = true;
    // An empty default counts as "none" even while no level-2 governor is set.
    if (DefaultGovernor() == nullptr || (DefaultGovernor() != g2 && DefaultGovernor() != g1)) {
      RUX_LOGI(kRemoteAppServerTag, "change endpoint default governor to basic");
      SetDefaultGovernor(g1);
    }
  } else if (level == 2) {
    adv_ctrl_up_ = true;
    if (DefaultGovernor() != g2) {
      RUX_LOGI(kRemoteAppServerTag, "change endpoint default governor to advanced");
      SetDefaultGovernor(g2);
    }
  }
}

void RemoteAppServer::OnControlChannelTearDown(int level) {
  RUX_LOGI(kRemoteAppServerTag, "%s: AppId %d EndpointId 0x%x conn level 0x%x", "OnControlChannelTearDown", appId_,
           endpointId(), level);
  if (!endPoint_) return;
  if (level == 1) {
    basic_ctrl_up_ = false;
    if (DefaultGovernor() == endPoint_->GetGovernor(1)) SetDefaultGovernor(nullptr);
    endPoint_->SetGovernor(1, nullptr);
  } else if (level == 2) {
    adv_ctrl_up_ = false;
    if (DefaultGovernor() == endPoint_->GetGovernor(2)) {
      if (basic_ctrl_up_) {
        RUX_LOGI(kRemoteAppServerTag, "fallback endpoint default governor to that having basic conn");
        SetDefaultGovernor(endPoint_->GetGovernor(1));
      } else {
        RUX_LOGI(kRemoteAppServerTag, "fallback endpoint default governor to nullptr");
        SetDefaultGovernor(nullptr);
      }
      endPoint_->SetGovernor(2, nullptr);
    }
  }
  if (!basic_ctrl_up_ && !adv_ctrl_up_)
    RUX_LOGI(kRemoteAppServerTag, "%s: all level control channel were down", "OnControlChannelTearDown");
}

void RemoteAppServer::setBasicStatusToGovernor(bool on) {
  RUX_LOGI(kRemoteAppServerTag, "setBasicStatusToGovernor call");
  if (!endPoint_ || endPoint_->GetGovernor(1) != port_->Bt() || !port_->Bt()) return;
  RUX_LOGI(kRemoteAppServerTag, "setBasicStatusToGovernor BASIC %s", on ? "true" : "false");
  port_->SetBtEpConnected(endPoint_->getShortIdHash(), on);
}

// ---- ends of a connection ----

void RemoteAppServer::ReportLevelConnectionResult(int result, int level) {
  if (owner_) owner_->ConnectionResultCallback(endPoint_ ? endPoint_->endpointId : 0, nullptr, level, nullptr, result);
}

void RemoteAppServer::OnRequestAdvancedConnectDisconnected() {
  RUX_LOGI(kRemoteAppServerTag,
           MachineIs(2, kStateDisconnected) ? "%s: disconnected after advanced link connected"
                                            : "%s: disconnected while connecting advanced link",
           "OnRequestAdvancedConnectDisconnected");
  StopWaitTimer();
  disconnectService(2);
  if (!MachineIs(2, kStateDisconnected)) machines_[2]->TransitionToState(kStateDisconnected);
  adv_request_state_ = 0;
  if (owner_) owner_->OnRequestConnectDisconnected(self());
}

void RemoteAppServer::FinishAutoConnection(int result, bool report) {
  disconnectService(0);
  service_state_ = ServiceConnectState::Idle;
  StopWaitTimer();
  const int s = GetCurrentState(0);
  if (s != kStateDisconnected) {
    machines_[0]->TransitionToState(kStateDisconnected);
  } else {
    suppSetting_.reset();
    currSetting_.reset();
  }
  auto me = self();
  if (owner_) owner_->OnRequestConnectDisconnected(me);
  if (report && owner_) owner_->reportConnectionResult(me, result, nullptr);
  if (s == kStateConnected && endPoint_) {
    endPoint_->unsetBonjourService();
    prev_peer_ip_.clear();
    softap_client_ip_.clear();
    softap_client_mac_.clear();
  }
  SetDefaultGovernor(nullptr);
}

void RemoteAppServer::Reject(int level) {
  RUX_LOGI(kRemoteAppServerTag, "ProcessRejectThenGoToDisconnectedState adv_control %s", adv_ctrl_up_ ? "Up" : "Down");
  if (level == 2) {
    OnRequestAdvancedConnectDisconnected();
    ReportLevelConnectionResult(-20, 2);
  } else if (level == 1) {
    disconnectService(1);
    if (!MachineIs(1, kStateDisconnected)) machines_[1]->TransitionToState(kStateDisconnected);
    ReportLevelConnectionResult(-20, 1);
  } else {
    FinishAutoConnection(-20, true);
  }
}

void RemoteAppServer::Disconnect(int level, const MsgData& data) {
  RUX_LOGI(kRemoteAppServerTag, "ProcessDisconnectThenGoToDisconnectedState adv_control %s diconnecting_adv %d",
           adv_ctrl_up_ ? "Up" : "Down", disconnecting_adv_);
  if (level == 1 || level == 2) {
    if (level == 2) {
      OnRequestAdvancedConnectDisconnected();
    } else {
      disconnectService(1);
      if (!MachineIs(1, kStateDisconnected)) machines_[1]->TransitionToState(kStateDisconnected);
    }
    int result = IntOr(data, kKeyResultCode, kResPeerDisconnected);
    RUX_LOGI(kRemoteAppServerTag, "ProcessDisconnectThenGoToDisconnectedState, result %d", result);
    ReportLevelConnectionResult(result, level);
    return;
  }
  if (callback_) callback_->onDisconnection(appId_, endpointId());
  FinishAutoConnection(0, false);
}

// ---- connection requests ----

void RemoteAppServer::RequestConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
  request_start_ms_ = GetSteadyTimeMs();
  commSetting_ = commTypes;
  commDataType_ = commDataType;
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
    ConnectServiceAsync(securityType);
    return;
  }
  RequestAutoConnection(securityType);
}

void RemoteAppServer::RequestAutoConnection(uint16_t securityType) {
  adv_comm_type_ = 0;
  const int elapsed = static_cast<int>(GetSteadyTimeMs() - request_start_ms_);
  switch (service_state_) {
    case ServiceConnectState::Connecting:
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, pending for service still connecting", appId_,
               endpointId(), elapsed);
      wifi_prepared_ = true;
      return;
    case ServiceConnectState::Idle:
      // The service connection goes to the BasicConn Thread; its result posts the request.
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: directly", appId_, endpointId());
      wifi_prepared_ = true;
      ConnectServiceAsync(securityType);
      direct_request_ = true;
      return;
    case ServiceConnectState::Connected:
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, after service connnected", appId_, endpointId(),
               elapsed);
      break;
    case ServiceConnectState::Failed:
      RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, ReqCon: %dms, after service connnect fail", appId_,
               endpointId(), elapsed);
      break;
  }
  Send(0, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 0}, {kKeySecurityType, securityType}}));
}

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
  service_result_ = result;
  if (wifi_prepared_) {
    wifi_prepared_ = false;
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, continue request connection", appId_, endpointId());
    Send(0, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 0}, {kKeySecurityType, pending_security_type_}}));
  } else {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as wifi not prepared", appId_,
             endpointId());
  }
}

void RemoteAppServer::RequestBasicConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
  (void)commDataType;
  const int ep = endpointId();
  if (MachineIs(1, kStateConnected)) {
    RUX_LOGI(kRemoteAppServerTag, "request basic connection success, already connected! client:%d endPointId 0x%x",
             appId_, ep);
    connectionResultCallback(1, static_cast<int>(commTypes), kResOk);
    return;
  }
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
  basic_phy_state_ = 1;
  setBasicStatusToGovernor(true);
  Post(base::threading::kBasicConnThread,
       [securityType](RemoteAppServer& s) { s.DoRequestBasicConnection(securityType); });
}

// On the BasicConn Thread: only the service connection, whose result goes to the BASIC machine.
void RemoteAppServer::DoRequestBasicConnection(uint16_t securityType) {
  RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x service_security_type %d", "DoRequestBasicConnection",
           appId_, endpointId(), securityType);
  int result;
  if (basic_phy_state_ == 2) {
    basic_phy_state_ = 0;
    setBasicStatusToGovernor(false);
    RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x QueueButCanceled", "DoRequestBasicConnection", appId_,
             endpointId());
    result = kResServiceFailed;
  } else {
    result = connectService(1, securityType);
    if (result != 0)
      RUX_LOGE(kRemoteAppServerTag, "%s: connectService error, appId %d endPointId 0x%x", "DoRequestBasicConnection",
               appId_, endpointId());
    // The rest of the bring-up (notifications, device information, security) waits for the peer
    // too, so it runs here as well; the App Thread only sends the request.
    if (result == 0) result = connectServiceStep2(1, securityType);
  }
  std::shared_ptr<AppSuppSetting> supp;
  std::shared_ptr<AppCurrSetting> curr;
  if (result == 0 && appId_ != 3) {
    endPoint_->transEncryptEnabled = endPoint_->isLtkValid(0);
    ReadRemoteSettings(&supp, &curr);
  }
  MsgData data = Data({{kKeyConnLevel, 1},
                       {kKeySecurityType, securityType},
                       {kKeyCommType, basic_comm_type_},
                       {kKeyConnResult, result}});
  Post(base::threading::kAppThread, [data, supp, curr](RemoteAppServer& s) {
    if (s.MachineIs(1, kStateDisconnected)) s.KeepRemoteSettings(supp, curr);
    s.machines_[1]->processMessage(MSG_CON_REQUEST_CONNECTION, data);
  });
}

void RemoteAppServer::RequestAdvancedConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) {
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
    adv_comm_type_ = 0;
    adv_conn_type_ = -1;
    return;
  }
  if (endPoint_) endPoint_->SetGovernor(2, port_->Coap());
  request_start_ms_ = GetSteadyTimeMs();
  Send(2, MSG_CON_REQUEST_CONNECTION, Data({{kKeyConnLevel, 2}, {kKeySecurityType, securityType}}));
}

int RemoteAppServer::PrepairControlChannelForConnectingAdvanced(uint16_t securityType) {
  const bool invited = adv_request_state_ == 1 && endPoint_ && endPoint_->inviteAbility;
  const bool goPeer = endPoint_ && endPoint_->wirelessService.type == "GO" && wifi_ && wifi_->startedRole() == 1;
  if (invited || goPeer) {
    if (!adv_link_on_) {
      RUX_LOGW(kRemoteAppServerTag, "connecting service for invite, but physical link is down!");
      return kResServiceFailed;
    }
    int ret = connectService(2, securityType);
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
  if (DefaultGovernor() != endPoint_->GetGovernor(1)) {
    RUX_LOGW(kRemoteAppServerTag, "current governor is not that of basic, set it");
    SetDefaultGovernor(endPoint_->GetGovernor(1));
  }
  return 0;
}

std::string RemoteAppServer::TakeCompareNumber() {
  // Only a pairing of this attempt gives a number; a connection made with a stored key shows none.
  std::string number;
  if (endPoint_ && (endPoint_->secMode & 2)) {
    RUX_LOGI(kRemoteAppServerTag, "before check vb");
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
  RUX_LOGI(kRemoteAppServerTag, "targetCurrSetting json_str = %s",
           RequestObjectForLog(name, idHash, endPoint_, curr, target, connLevel).c_str());
  return sendConnMsg("MSG_CON_REQUEST_CONNECTION",
                     BuildRequestObject(name, idHash, endPoint_, curr, target, connLevel));
}

void RemoteAppServer::ProcessRequestConnectionMessageForAuto(const MsgData& data) {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, ProcessRequestConnectionMessageForAuto", appId_);
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  wifi_prepared_ = false;
  int result;
  if (service_state_ == ServiceConnectState::Idle) {
    result = connectService(0, sec);
  } else {
    result = service_state_ == ServiceConnectState::Connected ? 0
             : direct_request_ && service_result_ != 0        ? service_result_
                                                              : kResServiceFailed;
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
    FinishAutoConnection(rs && rc ? kResNoTarget : kResServiceFailed, true);
    return;
  }
  RUX_LOGI(kRemoteAppServerTag, "after selectComm targetSetting->comm_type_ = %u", target->commType);
  if (SendRequest("Auto", app.currSetting_, target) != 0) {
    FinishAutoConnection(kResServiceFailed, true);
    return;
  }
  setRemoteCurrSetting(target);
  const std::string number = TakeCompareNumber();
  endPoint_->transEncryptEnabled = (endPoint_->secMode & 2) != 0 && endPoint_->isLtkValid(sec);
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn;
    conn.connType = -1;
    conn.commType = static_cast<int32_t>(currSetting_->commType);
    if (currSetting_->commType == kBt)
      conn.btAddr = endPoint_->linkAddr.btAddr.empty() ? "00:00:00:00:00:00" : endPoint_->linkAddr.btAddr;
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 0, &conn, number, currSetting_->appPrivSetting);
  }
  machines_[0]->TransitionToState(kStateConnectionInitiated);
}

void RemoteAppServer::processRequestConnectionMessageForBasic(const MsgData& data) {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, processRequestConnectionMessageForBasic", appId_);
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  const int commType = IntOr(data, kKeyCommType, basic_comm_type_);
  int connResult = 0;
  if (GetInt(data, kKeyConnResult, &connResult) && connResult != 0) {
    machines_[1]->TransitionToState(kStateDisconnected);
    connectionResultCallback(1, commType, connResult);
    return;
  }
  (void)sec;  // the security steps ran with the service connection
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
    OnRequestBasicConnectDisconnected(kResFailed);
    return;
  }
  if (SendRequest("Basic", target, target) != 0) {
    OnRequestBasicConnectDisconnected(kResServiceFailed);
    return;
  }
  basicCurrSetting_ = target;
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn = BuildConnectionInfo(1, static_cast<int>(target->commType), basic_conn_type_);
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 1, &conn, number,
                                     currSetting_ ? currSetting_->appPrivSetting : std::string());
  }
  machines_[1]->TransitionToState(kStateConnectionInitiated);
}

void RemoteAppServer::processRequestConnectionMessageForAdvanced(const MsgData& data) {
  const uint16_t sec = static_cast<uint16_t>(IntOr(data, kKeySecurityType, 0));
  int result = PrepairControlChannelForConnectingAdvanced(sec);
  if (result != 0) {
    ReportLevelConnectionResult(result, 2);
    OnRequestAdvancedConnectDisconnected();
    return;
  }
  endPoint_->transEncryptEnabled = endPoint_->isLtkValid(0);
  const std::string number = TakeCompareNumber();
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
    if (app.currSetting_) {
      Bytes enc = endPoint_->encrypt(app.currSetting_->Serialize(UseProtobuf()));
      j["currSetting"] = base64::encode(std::string(enc.begin(), enc.end()));
    }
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
      callback_->onConnectionInitiated(appId_, endpointId(), &info, 2, &conn, number, std::string());
    }
    machines_[2]->TransitionToState(kStateConnectionInitiated);
    return;
  }
  LogSettings();
  auto rs = getRemoteSuppSetting();
  if (rs) updateWirelessService();
  auto target = selectCommSetting(rs, getRemoteCurrSetting(), app.suppSetting_, app.currSetting_, app.commDataType_);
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
  setRemoteCurrSetting(target);
  RUX_LOGI(kRemoteAppServerTag, "advanced_comm_type_ = %d, comm_type = %d", adv_comm_type_, target->commType);
  if (callback_) {
    AppEndPointInfo info = BuildEndpointInfo();
    AppConnectionInfo conn = BuildConnectionInfo(2, static_cast<int>(target->commType), adv_conn_type_);
    callback_->onConnectionInitiated(appId_, endpointId(), &info, 2, &conn, number, target->appPrivSetting);
  }
  machines_[2]->TransitionToState(kStateConnectionInitiated);
}

// ---- BASIC disconnects ----

void RemoteAppServer::RequestDisconnectBasicConnection(int reason) {
  if (reason == 2) {
    TryDisconnectBasicConnection(false, kModePassive);
  } else if (!MachineIs(1, kStateDisconnected)) {
    RUX_LOGI(kRemoteAppServerTag, "%s: Basic conn is exchanging msg, wait connecting done",
             "RequestDisconnectBasicConnection");
    DisconnectBasicConnection(true, kModeActive);
  } else if (basic_phy_state_ == 1) {
    RUX_LOGI(kRemoteAppServerTag, "%s: basic_phy_block_stat_ ::Queue", "RequestDisconnectBasicConnection");
    basic_phy_state_ = 2;
  } else {
    TryDisconnectBasicConnection(true, kModeActive);
  }
}

void RemoteAppServer::DisconnectBasicConnection(bool notice, int mode) {
  if (MachineIs(1, kStateDisconnected) && basic_phy_state_ == 0) return;
  Post(base::threading::kBasicConnThread, [notice, mode](RemoteAppServer& s) {
    s.Post(base::threading::kAppThread,
           [notice, mode](RemoteAppServer& t) { t.DoDisconnectBasicConnection(notice, mode); });
  });
}

void RemoteAppServer::TryDisconnectBasicConnection(bool notice, int mode) {
  if (!MachineIs(1, kStateDisconnected) || basic_phy_state_ != 0) {
    DoDisconnectBasicConnection(notice, mode);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "basic state:%d, basic_phy_block_stat_:%d", GetCurrentState(1),
             basic_phy_state_.load());
  }
}

void RemoteAppServer::DoDisconnectBasicConnection(bool notice, int mode) {
  RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x", "DoDisconnectBasicConnection", appId_, endpointId());
  if (!MachineIs(1, kStateDisconnected) || basic_phy_state_ > 0) {
    machines_[1]->TransitionToState(kStateDisconnected);
    if (notice) SendRemoteDisconnect(1, mode);
    basic_phy_state_ = 0;
    setBasicStatusToGovernor(false);
    disconnectService(1);
    machines_[1]->TransitionToState(kStateDisconnected);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "%s: basic already disconnected, nothing to do", "DoDisconnectBasicConnection");
  }
  if (callback_) callback_->onDisconnection(appId_, endpointId(), 1);
}

void RemoteAppServer::OnRequestBasicConnectDisconnected(int errorCode) {
  RUX_LOGI(kRemoteAppServerTag, "%s: errorCode:%d", "OnRequestBasicConnectDisconnected", errorCode);
  Disconnect(1, Data({{kKeyResultCode, errorCode}}));
}

void RemoteAppServer::HandleConnectServiceResult(int result, int connType) {
  RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x result %d connectType %d", "HandleConnectServiceResult",
           appId_, endpointId(), result, connType);
  if (connType == basic_conn_type_ && basic_ctrl_up_) {
    if (result < 0) {
      disconnectService(1);
      if (!MachineIs(1, kStateDisconnected)) {
        machines_[1]->TransitionToState(kStateDisconnected);
        connectionResultCallback(1, basic_comm_type_, kResLinkFailed);
        SendRemoteDisconnect(1, kModePassive);
      }
    }
    return;
  }
  if (result >= 0 || adv_comm_type_ != 0) return;
  if (MachineIs(0, kStateDisconnected)) {
    RUX_LOGW(kRemoteAppServerTag, "ignore connection error in disconnected status.");
  } else if ((connType == 4 && DefaultGovernor() == port_->Bt()) ||
             (connType == 32 && DefaultGovernor() == port_->Coap())) {
    RUX_LOGI(kRemoteAppServerTag, "send MSG_DATA_LOCAL_DISCONNECT_QUIETLY msg");
    Send(0, MSG_DATA_LOCAL_DISCONNECT_QUIETLY);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "ignore connection error as connectType:%x not same as current governor", connType);
  }
}

// ---- reports ----

void RemoteAppServer::connectionResultCallback(int level, int commType, int result) {
  if (!owner_) {
    RUX_LOGE(kRemoteAppServerTag, "%s: client is null", "connectionResultCallback");
    return;
  }
  AppEndPointInfo info = BuildEndpointInfo();
  AppConnectionInfo conn = BuildConnectionInfo(level, commType, level == 1 ? basic_conn_type_ : adv_conn_type_);
  RUX_LOGI(kRemoteAppServerTag, "%s: ", "connectionResultCallback");
  owner_->ConnectionResultCallback(endpointId(), &info, level, &conn, result);
}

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
  if (commType & kSoftAp) {
    c.linkRole = wifi_ ? wifi_->linkRole() : 0;
    if (!currSetting_) {
      RUX_LOGW(kRemoteAppServerTag, "curr settings is null");
      return c;
    }
    c.ssid = Item(currSetting_->setting, WIFI_SOFTAP_SSID);
    c.channel = atoi(Item(currSetting_->setting, WIFI_SOFTAP_CHANNEL).c_str());
    c.is5G = Item(currSetting_->setting, WIFI_SOFTAP_5G) == "true";
  } else if (commType & kP2p) {
    c.linkRole = wifi_ ? wifi_->linkRole() : 0;
    if (level == 2 && wifi_ && wifi_->startedRole() == 1 && endPoint_ && endPoint_->wirelessService.type == "GO" &&
        !endPoint_->wirelessService.ssid.empty()) {
      c.ssid = "TVGO:" + endPoint_->wirelessService.ssid;
      c.channel = atoi(endPoint_->wirelessService.channel.c_str());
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
  info.bonjourIp = !peer_ip_.empty() ? peer_ip_ : endPoint_->getBonjourIp();
  info.mac = endPoint_->wirelessService.mac;
  return info;
}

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
  const SettingItems& remote = rs->settings[chosen];
  const SettingItems& local = ls->settings[chosen];
  rc->commType = chosen;
  lc->commType = chosen;
  if (chosen == kBt || chosen == kIp) {
    rc->setting = remote;
    lc->setting = local;
    return rc;
  }
  auto agree = [&](AppCommSubTypeEnum k) {
    return Item(remote, k) == "true" && Item(local, k) == "true" ? std::string("true") : std::string("false");
  };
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
  for (auto k : fromLocal) copy[k] = Item(local, k);
  copy[g5] = own[g5] = agree(g5);
  copy[dbs] = own[dbs] = agree(dbs);
  rc->setting = copy;
  lc->setting = own;
  return rc;
}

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

void RemoteAppServer::updateWirelessService() {
  if (!suppSetting_ || !endPoint_) return;
  auto it = suppSetting_->settings.find(kP2p);
  if (it == suppSetting_->settings.end()) return;
  WirelessServiceInfo w = endPoint_->wirelessService;
  w.ssid = Item(it->second, WIFI_P2P_SSID);
  w.pwd = Item(it->second, WIFI_P2P_PWD);
  w.channel = Item(it->second, WIFI_P2P_CHANNEL);
  if (Item(it->second, WIFI_P2P_IS_GO) == "true") {
    w.mac = Item(it->second, WIFI_P2P_GO_MAC_ADDR);
    w.type = "GO";
  } else {
    w.mac = Item(it->second, WIFI_P2P_MAC_ADDR);
  }
  RUX_LOGI(kRemoteAppServerTag, "wireless:ssid:%s, mac:%s, channel:%s, type:%s", w.ssid.c_str(), w.mac.c_str(),
           w.channel.c_str(), w.type.c_str());
  const auto& e = endPoint_->wirelessService;
  if (w.ssid != e.ssid || w.pwd != e.pwd || w.mac != e.mac || w.channel != e.channel || w.type != e.type) {
    RUX_LOGI(kRemoteAppServerTag, "updateWirelessService success");
    endPoint_->wirelessService = w;
  }
}

std::string RemoteAppServer::getLongIdHash() {
  if (endPoint_->getIdHash().size() >= 20) {
    RUX_LOGD(kRemoteAppServerTag, "get long idhash");
    return endPoint_->getIdHash();
  }
  Bytes b = port_->ReadUuid(appId_, kLongIdHashUuid, endPoint_);
  if (b.empty()) return std::string();
  std::string text(b.begin(), b.end());
  endPoint_->setIdHash(text);
  return text;
}

// ---- messages to the peer ----

int RemoteAppServer::sendConnMsg(const std::string& name, const std::string& payload) {
  const int64_t ts = NextStamp();
  std::string bytes;
  if (UseProtobuf()) {
    ConnectionProto::ConnectionMsg m;
    m.set_ver(kProtocolVersion);
    m.set_ts(ts);
    if (!payload.empty()) m.set_payload(payload);
    m.set_msg(name);
    bytes = m.SerializeAsString();
  } else {
    nlohmann::json j{{"msg", name}, {"ver", kProtocolVersion}, {"ts", ts}};
    if (!payload.empty()) j["payload"] = payload;
    bytes = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_CONNECT_MSG, Bytes(bytes.begin(), bytes.end()), endPoint_, -1);
  if (ret != 0) RUX_LOGE(kRemoteAppServerTag, "sendConnMsg: FAILED!! ret = %d", ret);
  return ret;
}

void RemoteAppServer::SendAcceptToRemote(int level) {
  sendConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION",
              level == 1 || level == 2 ? nlohmann::json{{"connLevel", LevelName(level)}}.dump() : std::string());
}

void RemoteAppServer::SendRejectToRemote(int level) {
  if ((level == 1 || level == 2) && !basic_ctrl_up_ && !adv_ctrl_up_) {
    RUX_LOGW(kRemoteAppServerTag, "SendRejectToRemote cancelled as control channel is down");
    return;
  }
  sendConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION",
              level == 1 || level == 2 ? nlohmann::json{{"connLevel", LevelName(level)}}.dump() : std::string());
}

void RemoteAppServer::SendRemoteDisconnect(int level, int mode) {
  if (!basic_ctrl_up_ && !adv_ctrl_up_) {
    RUX_LOGW(kRemoteAppServerTag, "SendRemoteDisconnect msg dropped as control channel down");
    return;
  }
  nlohmann::json j{{"mode", DisconnectModeToString(mode)}};
  if (level == 1 || level == 2) j["connLevel"] = LevelName(level);
  RUX_LOGI(kRemoteAppServerTag, "%s, json_str %s", "SendRemoteDisconnect", j.dump().c_str());
  sendConnMsg("MSG_CON_REMOTE_DISCONNECT", j.dump());
}

void RemoteAppServer::SendDisconnectRequestToRemote(int level, int mode) {
  if (level == 2) {
    if (!basic_ctrl_up_ && !adv_ctrl_up_) {
      RUX_LOGW(kRemoteAppServerTag, "SendDisconnectRequestToRemote cancelled as control channel is down");
      return;
    }
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote advanced connection");
    SendRemoteDisconnect(2, mode);
  } else if (level == 1) {
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote basic connection");
    SendRemoteDisconnect(1, mode);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote normal connection");
    sendConnMsg("MSG_CON_REMOTE_DISCONNECT", std::string());
  }
}

int RemoteAppServer::sendDeviceInfoForConnLevel(int level) {
  if (endPoint_->verMajor < 1 || (endPoint_->verMajor == 1 && endPoint_->verMinor < 2)) {
    RUX_LOGE(kRemoteAppServerTag, "sendDeviceInfoForConnLevel");
    return 0;
  }
  nlohmann::json j;
  j["name"] = port_->LocalName();
  j["idHash"] = port_->LocalIdHash().substr(0, 3);
  j["tes"] = endPoint_->transEncryptEnabled;
  j["type"] = port_->LocalDeviceType();
  j["ver"] = kProtocolVersion;
  const int comm = getCommTypeForLevel(level);
  if (comm != 0) j["commType"] = static_cast<uint32_t>(comm);
  if (level == 1 || level == 2) j["connLevel"] = LevelName(level);
  if (level == 1) j["basicSupportPair"] = true;
  AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
  auto prvSetting = app ? (level == 1 ? app->basicCurrSetting_ : app->currSetting_) : nullptr;
  if (prvSetting && !prvSetting->appPrivSetting.empty()) j["prvData"] = prvSetting->appPrivSetting;
  if (appId_ != 3) j["fullBasic"] = true;
  const int started = wifi_ ? wifi_->startedRole() : 0;
  if (level == 2 && started == 1) j["linkType"] = 7;
  RUX_LOGI(kRemoteAppServerTag, "client_->getWlanRole() = %d", started);
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return port_->Write(appId_, APP_ATTRIBUTE_ID_DEVICE_INFO, Bytes(text.begin(), text.end()), endPoint_, level);
}

void RemoteAppServer::SendCurrSettingUpdate() {
  AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
  if (!app || !app->currSetting_) return;
  const std::string bytes = app->currSetting_->Serialize(UseProtobuf());
  port_->Write(appId_, APP_ATTRIBUTE_ID_CLIENT_SETTING, Bytes(bytes.begin(), bytes.end()), endPoint_, -1);
}

void RemoteAppServer::sendPayload(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "sendPayload: appData is empty");
    return;
  }
  int result;
  if (MachineIs(0, kStateDisconnected) && MachineIs(1, kStateDisconnected) && MachineIs(2, kStateDisconnected)) {
    RUX_LOGE(kRemoteAppServerTag, "appId:0x%x, cannot send payload in DISCONNECTED status", appId_);
    result = kResPayloadNotSent;
  } else {
    const int64_t ts = NextStamp();
    const std::string b64 = base64::encode(std::string(bytes.begin(), bytes.end()));
    std::string msg;
    if (UseProtobuf()) {
      ConnectionProto::AppPayloadMsg m;
      m.set_ver(kProtocolVersion);
      m.set_ts(ts);
      m.set_payload(b64);
      msg = m.SerializeAsString();
    } else {
      msg = nlohmann::json{{"ver", kProtocolVersion}, {"ts", ts}, {"payload", b64}}.dump();
    }
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, sendPayload as %d bytes", appId_, static_cast<int>(msg.size()));
    int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_PAYLOAD, Bytes(msg.begin(), msg.end()), endPoint_, -1);
    result = ret == 0 ? kResPayloadWritten : kResPayloadNotSent;
  }
  if (callback_) callback_->onPayloadSentResult(appId_, endpointId(), result);
}

// ---- remote method invocation ----

// The same road as the advertising side's: a copy of the endpoint whose governor is the one of
// connection level 1, and the call written as the app's RMI attribute through it.
int RemoteAppServer::sendRmiMessage(const std::vector<uint8_t>& bytes) {
  const std::shared_ptr<Endpoint> ep = endPoint_;
  if (!ep) {
    RUX_LOGE(kRemoteAppServerTag, "%s: endpoint is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  IGovernor* governor = ep->GetGovernor(1);
  if (!governor) {
    RUX_LOGE(kRemoteAppServerTag, "%s: governor is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  auto copy = std::make_shared<Endpoint>(ep);
  copy->foundByGovernor = governor;
  auto attribute = std::make_shared<Attribute>(MakeRmiUuid(appId_, APP_ATTRIBUTE_ID_RMI));
  attribute->value = bytes;
  return governor->WriteAttribute(attribute, copy);
}

// ---- messages from the peer ----

void RemoteAppServer::attrNotification(const std::shared_ptr<Attribute>& attribute) {
  RUX_LOGD(kRemoteAppServerTag, "attrNotification: ");
  if (!attribute) {
    RUX_LOGE(kRemoteAppServerTag, "attrNotification: attr is nullptr!!");
    return;
  }
  const uint16_t id = GetUuidLow16(attribute->uuid);
  const Bytes value = attribute->value;
  switch (id) {
    case APP_ATTRIBUTE_ID_CURR_SETTING:
      Post(base::threading::kAppThread, [value](RemoteAppServer& s) { s.handleCurrSettingReceived(value); });
      break;
    case APP_ATTRIBUTE_ID_CONNECT_MSG:
      OnConnectMsgReceived(std::string(value.begin(), value.end()));
      break;
    case APP_ATTRIBUTE_ID_APP_STATUS:
      if (value.empty()) {
        RUX_LOGE(kRemoteAppServerTag, "attrId:%d value is empty", id);
      } else {
        status_byte_ = value[0];
      }
      break;
    case APP_ATTRIBUTE_ID_PAYLOAD:
      onPayloadReceived(std::string(value.begin(), value.end()));
      break;
    default:
      break;
  }
}

void RemoteAppServer::OnConnectMsgReceived(const std::string& text) {
  Post(base::threading::kAppThread, [text](RemoteAppServer& s) { s.ProcessOnConnectMsgReceived(text); });
}

void RemoteAppServer::onPayloadReceived(const std::string& payload) {
  RUX_LOGI(kRemoteAppServerTag, "%s", "onPayloadReceived");
  Post(base::threading::kAppThread, [payload](RemoteAppServer& s) { s.HandlePayloadReceived(payload); });
}

void RemoteAppServer::ProcessOnConnectMsgReceived(const std::string& text) {
  if (text.empty()) RUX_LOGE(kRemoteAppServerTag, "onConnectMsgReceived: error!");
  std::string name, payload;
  int32_t ver = 0;
  int64_t ts = 0;
  if (UseProtobuf()) {
    ConnectionProto::ConnectionMsg m;
    if (!m.ParseFromArray(text.data(), static_cast<int>(text.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return;
    }
    name = m.msg();
    ver = m.ver();
    ts = m.ts();
    payload = m.payload();
  } else {
    auto j = nlohmann::json::parse(text, nullptr, false);
    try {
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      if (j.contains("msg")) {
        name = j["msg"].get<std::string>();
        ver = j.value("ver", 0);
        ts = j.value("ts", int64_t{0});
      }
      if (j.contains("payload")) payload = j["payload"].get<std::string>();
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s", e.what());
      return;
    }
  }
  const int32_t ts32 = static_cast<int32_t>(static_cast<uint32_t>(ts));
  if (name == last_msg_name_ && ts32 == last_msg_ts_) {
    RUX_LOGD(kRemoteAppServerTag, "Receive the same message retransmitted, not handle");
    return;
  }
  last_msg_name_ = name;
  last_msg_ts_ = ts32;
  (void)ver;
  int level = 0;
  const bool newPeer = !endPoint_ || endPoint_->verMajor > 1 || (endPoint_->verMajor == 1 && endPoint_->verMinor >= 6);
  if (!newPeer && !MachineIs(2, kStateDisconnected)) level = 2;
  int mode = -1;
  if (!payload.empty()) {
    RUX_LOGD(kRemoteAppServerTag, "OnConnectMsgReceived: payload %s",
             name == "MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS" || name == "MSG_DATA_REMOTE_P2P_GO_START_SUCCESS"
                 ? "(setting)"
                 : payload.c_str());
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (p.is_object()) {
      auto cl = p.find("connLevel");
      if (cl != p.end() && cl->is_string()) {
        if (*cl == "Basic") level = 1;
        if (*cl == "Advanced") level = 2;
      }
      auto m = p.find("mode");
      if (m != p.end() && m->is_string()) mode = DisconnectModeFromString(m->get<std::string>());
    }
  }
  const int code = MsgTypeFromString(name);
  RUX_LOGI(kRemoteAppServerTag, "OnConnectMsgReceived: msg_type %d, conn_level 0x%x", code, level);
  if (!machines_[0]) return;
  if (code == MSG_CON_REMOTE_DISCONNECT) {
    RUX_LOGI(kRemoteAppServerTag, "%s, remote_disconn_mode %s", "ProcessOnConnectMsgReceived",
             DisconnectModeToString(mode).c_str());
    if (level == 1) {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect basic");
      DisconnectBasicConnection(false, mode);
      return;
    }
    if (level == 2) {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect advanced");
      if (adv_link_on_) remote_rejected_adv_ = true;
    } else {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect auto");
    }
    Send(level, code,
         Data({{kKeyResultCode, mode == kModePassive ? kResLost : kResPeerDisconnected}, {kKeyConnLevel, level}}));
    return;
  }
  if (code == MSG_CON_REMOTE_REJECT_CONNECTION) {
    RUX_LOGI(kRemoteAppServerTag, "remote server reject advanced");
    if (adv_link_on_) remote_rejected_adv_ = true;
  } else if (code == MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS || code == MSG_DATA_REMOTE_P2P_GO_START_SUCCESS) {
    if (auto s = AppCurrSetting::Parse(UseProtobuf(), payload)) setRemoteCurrSetting(s);
  }
  Send(level, code);
}

void RemoteAppServer::HandlePayloadReceived(const std::string& text) {
  if (text.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "onPayloadReceived: value is nullptr.");
    return;
  }
  std::string data;
  int64_t ts = 0;
  if (UseProtobuf()) {
    ConnectionProto::AppPayloadMsg m;
    if (!m.ParseFromArray(text.data(), static_cast<int>(text.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return;
    }
    ts = m.ts();
    data = base64::decode(m.payload(), true);
  } else {
    auto j = nlohmann::json::parse(text, nullptr, false);
    try {
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      if (j.contains("payload")) {
        ts = j.value("ts", int64_t{0});
        data = base64::decode(j["payload"].get<std::string>(), true);
      } else {
        RUX_LOGD(kRemoteAppServerTag, "onPayloadReceived: jsonObj has not payload!");
        data = text;
      }
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s", e.what());
      return;
    }
  }
  if (data.empty()) RUX_LOGE(kRemoteAppServerTag, "onPayloadReceived: payload is empty!");
  const int32_t ts32 = static_cast<int32_t>(static_cast<uint32_t>(ts));
  if (ts32 == last_payload_ts_) {
    RUX_LOGW(kRemoteAppServerTag, "Receive the same payload message retransmitted, not handle");
    return;
  }
  last_payload_ts_ = ts32;
  if (callback_) callback_->onPayloadReceived(appId_, endpointId(), Bytes(data.begin(), data.end()));
}

void RemoteAppServer::handleCurrSettingReceived(const Bytes& bytes) {
  auto s = AppCurrSetting::Parse(UseProtobuf(), bytes);
  if (!s) {
    RUX_LOGE(kRemoteAppServerTag, "received currsetting is invalid");
    return;
  }
  RUX_LOGD(kRemoteAppServerTag, "%s, currSetting: %s", "handleCurrSettingReceived", s->ToJson().c_str());
  setRemoteCurrSetting(s);
  if ((commSetting_ & kSoftAp) && MachineIs(2, kStateConnected) && adv_link_on_)
    connectionResultCallback(2, kSoftAp, kResOk);
  if (Item(s->setting, WIFI_IS_AP) == "true" && !MachineIs(2, kStateDisconnected) && wifi_ && wifi_->linkRole() == 1) {
    int ret = wifi_->DostartWlan(3, port_->LocalIdHash());
    RUX_LOGI(kRemoteAppServerTag, "startWlan ret:%d", ret);
  }
}

// ---- the level machines' callbacks ----

int RemoteAppServer::StatusEnterCallback(int level, int state) {
  RUX_LOGD(kRemoteAppServerTag, "StatusEnterCallback %d %d", level, state);
  static const int kStatus[] = {kConnStatusDisconnected,   kConnStatusInitiated,    kConnStatusLocalAccepted,
                                kConnStatusRemoteAccepted, kConnStatusBothAccepted, kConnStatusConnected};
  if (state >= 0 && state <= 5) connStatus_ = kStatus[state];
  if (state == kStateDisconnected) {
    idle_ = true;
    currSetting_.reset();
    suppSetting_.reset();
  } else if (state == kStateConnected) {
    storeEndPoint();
    paired_in_session_ = false;
    if (level == 2) {
      if (adv_request_state_ == 1) adv_request_state_ = 2;
      connectionResultCallback(2, adv_comm_type_, kResOk);
      if (endPoint_ && IsVersionAtLeast14(endPoint_) && !adv_ctrl_up_ && AddSecondaryControlChannel() != 0)
        RUX_LOGE(kRemoteAppServerTag, "connectService - setup advanced control channel failed");
    } else if (level == 1) {
      connectionResultCallback(1, basic_comm_type_, kResOk);
    } else {
      SwitchHeartbeat(1, 0);
      std::string v4, v6;
      if (currSetting_ && currSetting_->commType == kIp) {
        const std::string ip = endPoint_->getBonjourIp();
        if (!ip.empty()) {
          currSetting_->setting[IP_IPV4_ADDR] = ip;
          RUX_LOGD(kRemoteAppServerTag, "update currsetting COMM_TYPE_IP ip: %s", ip.c_str());
        }
        v4 = Item(currSetting_->setting, IP_IPV4_ADDR);
        v6 = Item(currSetting_->setting, IP_IPV6_ADDR);
      }
      AppEndPointInfo info = BuildEndpointInfo(v4, v6);
      info.connLevel = 0;
      if (owner_) owner_->reportConnectionResult(self(), kResOk, &info);
    }
  }
  return 1;
}

int RemoteAppServer::StatusExitCallback(int level, int state) {
  RUX_LOGD(kRemoteAppServerTag, "StatusExitCallback %d", state);
  if (state == kStateConnected) {
    SwitchHeartbeat(0, level);
    if (adv_request_state_ != 0 && endPoint_ && endPoint_->inviteAbility)
      RUX_LOGI(kRemoteAppServerTag, "invite connected exit");
  }
  return 1;
}

void RemoteAppServer::BothAccepted(int level) {
  if (level == 2) {
    if (adv_link_on_) {
      machines_[2]->TransitionToState(kStateConnected);
    } else {
      StartWaitSoftApTimer(kTimerAdvanced);
      machines_[2]->TransitionToState(kStateConnectionBothAccepted);
    }
  } else if (level == 0) {
    if (currSetting_ && (currSetting_->commType == kP2p || currSetting_->commType == kSoftAp)) {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, Wait 4 wifi station client connected", appId_);
      StartWaitSoftApTimer(kTimerAuto);
      machines_[0]->TransitionToState(kStateConnectionBothAccepted);
    } else {
      machines_[0]->TransitionToState(kStateConnected);
    }
  } else {
    machines_[1]->TransitionToState(kStateConnected);
  }
}

int RemoteAppServer::HandleDisconnectedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateDisconnected, msg, data);
}
int RemoteAppServer::HandleConnectionInitiatedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateConnectionInitiated, msg, data);
}
int RemoteAppServer::HandleConnectionLocalAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateConnectionLocalAccepted, msg, data);
}
int RemoteAppServer::HandleConnectionRemoteAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateConnectionRemoteAccepted, msg, data);
}
int RemoteAppServer::HandleConnectionBothAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateConnectionBothAccepted, msg, data);
}
int RemoteAppServer::HandleConnectedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  return HandleState(level, kStateConnected, msg, data);
}

int RemoteAppServer::HandleState(int level, int state, int msg, const MsgData& data) {
  static const char* const kStateTexts[] = {"Disconnected State ",
                                            "Connection Initiated State ",
                                            "Connection Local Accepted State",
                                            "Connection Remote Accepted State",
                                            "Connection BothAccepted State",
                                            "Connected State"};
  static const char* const kUnknown[] = {"",
                                         "ConnectionInitiated State",
                                         "Connection Local Accepted State",
                                         "Connection Remote Accepted State",
                                         "Connection Both Accepted State",
                                         "Connected State"};
  if (state < 0 || state > 5) return 0;
  RUX_LOGD(kRemoteAppServerTag, "%s, message = %s", kStateTexts[state], MsgTypeToString(static_cast<uint32_t>(msg)));
  const bool lost = msg == MSG_CON_REMOTE_DISCONNECT || msg == MSG_DATA_CONNECTION_LOST ||
                    msg == MSG_DATA_LOCAL_DISCONNECT_QUIETLY || msg == MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT;
  switch (state) {
    case kStateDisconnected:
      if (msg == MSG_CON_REQUEST_CONNECTION) {
        if (!owner_) {  // no client app to take settings from or to report to
          RUX_LOGE(kRemoteAppServerTag, "%s: client is null", "HandleDisconnectedState");
          if (level == 0) {
            FinishAutoConnection(kResServiceFailed, false);
          } else {
            disconnectService(level);
          }
          return 1;
        }
        if (level == 0) ProcessRequestConnectionMessageForAuto(data);
        if (level == 1) processRequestConnectionMessageForBasic(data);
        if (level == 2) processRequestConnectionMessageForAdvanced(data);
        return 1;
      }
      if (msg == MSG_CON_LOCAL_DISCONNECT || msg == MSG_DATA_LOCAL_DISCONNECT_QUIETLY) {
        const int l = IntOr(data, kKeyConnLevel, 0);
        RUX_LOGI(kRemoteAppServerTag, "Local disconnect in disconnected state for level %d", l);
        if (l == 0) {
          // A request that waits for its service connection would never hear of it again: that
          // result is dropped as cancelled. It ends here with a result the app can retry on.
          const bool waiting = service_state_ == ServiceConnectState::Connecting && wifi_prepared_;
          if (waiting) {
            RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, request connection ended while its service connects",
                     appId_, endpointId());
            wifi_prepared_ = false;
          }
          FinishAutoConnection(waiting ? kResLost : 0, waiting);
        }
        if (l == 2) disconnecting_adv_ = false;
        return 1;
      }
      RUX_LOGW(kRemoteAppServerTag, "Disconnected State, ignore message=%s",
               MsgTypeToString(static_cast<uint32_t>(msg)));
      return 0;
    case kStateConnectionInitiated:
      switch (msg) {
        case MSG_CON_LOCAL_ACCEPT_CONNECTION:
          SendAcceptToRemote(level);
          machines_[level]->TransitionToState(kStateConnectionLocalAccepted);
          return 1;
        case MSG_CON_LOCAL_REJECT_CONNECTION:
          SendRejectToRemote(level);
          Reject(level);
          return 1;
        case MSG_CON_REMOTE_ACCEPT_CONNECTION:
          machines_[level]->TransitionToState(kStateConnectionRemoteAccepted);
          return 1;
        case MSG_CON_REMOTE_REJECT_CONNECTION:
          Reject(level);
          return 1;
        case MSG_CON_LOCAL_DISCONNECT:
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        case MSG_CON_UPDATE_CURRENT_SETTING:
          SendCurrSettingUpdate();
          return 1;
        default:
          if (lost) {
            Disconnect(level, data);
            return 1;
          }
      }
      break;
    case kStateConnectionLocalAccepted:
      switch (msg) {
        case MSG_CON_LOCAL_REJECT_CONNECTION:
          SendRejectToRemote(level);
          Reject(level);
          return 1;
        case MSG_CON_REMOTE_REJECT_CONNECTION:
          Reject(level);
          return 1;
        case MSG_CON_REMOTE_ACCEPT_CONNECTION:
          BothAccepted(level);
          return 1;
        case MSG_CON_LOCAL_DISCONNECT:
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        default:
          if (lost) {
            Disconnect(level, data);
            return 1;
          }
      }
      break;
    case kStateConnectionRemoteAccepted:
      switch (msg) {
        case MSG_CON_LOCAL_ACCEPT_CONNECTION:
          SendAcceptToRemote(level);
          BothAccepted(level);
          return 1;
        case MSG_CON_LOCAL_REJECT_CONNECTION:
          SendRejectToRemote(level);
          Reject(level);
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        case MSG_CON_REMOTE_REJECT_CONNECTION:
          Reject(level);
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        case MSG_CON_LOCAL_DISCONNECT:
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        default:
          if (lost) {
            Disconnect(level, data);
            return 1;
          }
      }
      break;
    case kStateConnectionBothAccepted:
      switch (msg) {
        case MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS:
          if (level == 0) OnSoftApClientConnected(softap_client_ip_);
          machines_[level]->TransitionToState(kStateConnected);
          return 1;
        case MSG_DATA_ADVANCED_PHYSICAL_CONNECTION_SUCCESS:
          if (level == 2) machines_[2]->TransitionToState(kStateConnected);
          return 1;
        case MSG_DATA_SOFTAP_REMOTE_CONNECTION_FAILURE:
        case MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE:
          Reject(level);
          return 1;
        case MSG_CON_LOCAL_DISCONNECT:
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        default:
          if (lost) {
            Disconnect(level, data);
            return 1;
          }
      }
      break;
    case kStateConnected:
      switch (msg) {
        case MSG_CON_UPDATE_CURRENT_SETTING:
          SendCurrSettingUpdate();
          return 1;
        case MSG_CON_LOCAL_DISCONNECT:
          SendDisconnectRequestToRemote(level, kModeActive);
          Disconnect(level, data);
          return 1;
        case MSG_DATA_CONNECTION_LOST:
          SendDisconnectRequestToRemote(level, kModePassive);
          Disconnect(level, data);
          return 1;
        case MSG_CON_REMOTE_DISCONNECT:
        case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
          Disconnect(level, data);
          return 1;
        default:
          break;
      }
      break;
  }
  RUX_LOGE(kRemoteAppServerTag, "%s, Unknown Msg=%d", kUnknown[state], msg);
  return 0;
}

// ---- security ----

int RemoteAppServer::connectService(int level, uint16_t securityType) {
  RUX_LOGI(kRemoteAppServerTag, "connectService: appId 0x%x endpointId 0x%x level 0x%x", appId_, endpointId(), level);
  updateEndPoint();
  if (level == 1) basic_phy_state_ = 3;
  int ret = port_->ConnectService(appId_, endPoint_, static_cast<uint32_t>(level));
  if (ret != 0) {
    RUX_LOGW(kRemoteAppServerTag, "connect service for endpointId 0x%x level 0x%x failed", endpointId(), level);
    RUX_LOGE(kRemoteAppServerTag, "setup connection failed with ret %d", kResServiceFailed);
    if (level == 1) {
      basic_phy_state_ = 0;
      setBasicStatusToGovernor(false);
    }
    return kResServiceFailed;
  }
  if (level == 1) {
    basic_phy_state_ = 0;
    return 0;
  }
  return connectServiceStep2(level, securityType);
}

int RemoteAppServer::connectServiceStep2(int level, uint16_t securityType) {
  RUX_LOGI(kRemoteAppServerTag, "connectServiceStep2: appId 0x%x endpointId 0x%x level 0x%x", appId_, endpointId(),
           level);
  int result = 0;
  for (uint16_t attr : {APP_ATTRIBUTE_ID_CURR_SETTING, APP_ATTRIBUTE_ID_PAYLOAD, APP_ATTRIBUTE_ID_CONNECT_MSG}) {
    if (port_->SetNotification(appId_, attr, endPoint_, static_cast<uint32_t>(level)) != 0) {
      RUX_LOGW(kRemoteAppServerTag, "setAttributeNotification calls failed, endpointId 0x%x level 0x%x", endpointId(),
               level);
      result = kResServiceFailed;
      break;
    }
  }
  if (result == 0) {
    OnControlChannelBringUp(level);
    if (sendDeviceInfoForConnLevel(level) != 0) {
      RUX_LOGE(kRemoteAppServerTag, "sendDeviceInfoForConnLevel failed, endpointId 0x%x, conn_level 0x%x", endpointId(),
               level);
      result = kResServiceFailed;
    }
  }
  if (result == 0 && getLongIdHash().size() <= 2) {
    RUX_LOGE(kRemoteAppServerTag, "connect failed, endpoint idhash is NULL");
    result = kResServiceFailed;
  }
  if (result == 0) {
    if (endPoint_->secMode == 0) {
      RUX_LOGI(kRemoteAppServerTag, "connect success for none security mode!");
      return 0;
    }
    if (level == 2 && MachineIs(1, kStateConnected)) {
      RUX_LOGI(kRemoteAppServerTag, "connect success, level 0x%x, auth already done by other connected link", level);
      return 0;
    }
    result = doVerifySecurity(level, securityType);
    if (result == 0) {
      RUX_LOGI(kRemoteAppServerTag, "doVerifySecurity success");
      return 0;
    }
    RUX_LOGE(kRemoteAppServerTag, "doVerifySecurity failed");
  }
  disconnectService(level);
  return result;
}

int RemoteAppServer::doVerifySecurity(int level, uint16_t type) {
  RUX_LOGI(kRemoteAppServerTag, "doVerifySecurity with verify type %d", type);
  if (type == 0) return pairAndAuthEndPoint(level);
  if (type == 1 || type == 2) return negotiationWithAccount(level, type);
  RUX_LOGE(kRemoteAppServerTag, "unkown verify type %d", type);
  return kResFailed;
}

namespace {
bool TransMode(uint32_t secMode) { return secMode == 2 || secMode == 3; }
}  // namespace

int RemoteAppServer::pairAndAuthEndPoint(int level) {
  if (endPoint_->isLtkValid(0)) {
    int ret = TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, level) : kResFailed;
    if (ret == 0) {
      RUX_LOGI(kRemoteAppServerTag, "connect success, already paired:%s, auth ok", endPoint_->name.c_str());
      return 0;
    }
    RUX_LOGE(kRemoteAppServerTag, "already paired, auth failed ret = %d, retry pair!", ret);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "not paired yet.");
  }
  if (level == 1 && appId_ == 3) {
    RUX_LOGE(kRemoteAppServerTag, "Basic connection paired but auth failed!");
    disconnectService(1);
    return kResLtkInvalid;
  }
  RUX_LOGI(kRemoteAppServerTag, "pairEndPoint endPoint->getSecurityMode: %u", endPoint_->secMode);
  std::string compare;
  int ret = TransMode(endPoint_->secMode) ? PairOnTrans(*port_, appId_, endPoint_, level, &compare) : kResFailed;
  if (ret == 0) {
    std::lock_guard<std::mutex> lock(vb_mutex_);
    vb_ = compare;
  }
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "paired endpoint failed, ret = %d", ret);
    return kResServiceFailed;
  }
  paired_in_session_ = true;
  RUX_LOGI(kRemoteAppServerTag, "paired ok");
  ret = AuthOnTrans(*port_, appId_, endPoint_, level);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "auth endpoint failed, ret = %d", ret);
    return kResServiceFailed;
  }
  RUX_LOGI(kRemoteAppServerTag, "connect success, pair ok auth ok");
  return 0;
}

int RemoteAppServer::negotiationWithAccount(int level, uint16_t type) {
  if (!port_->LoggedIn()) {
    RUX_LOGE(kRemoteAppServerTag, "%s, SA_ERROR_NOT_LOGGED, return", "negotiationWithAccount");
    return kResNotLoggedIn;
  }
  if (endPoint_->isLtkValid(type)) {
    RUX_LOGI(kRemoteAppServerTag, "already paired:%s, do auth", endPoint_->name.c_str());
    int ret = TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, level) : kResFailed;
    if (ret == 0) {
      RUX_LOGI(kRemoteAppServerTag, "already paired, auth ok.");
      port_->SetVerifyStatus(endPoint_->getShortIdHash(), 1);
      return 0;
    }
    if (level == 1 && appId_ == 3) {
      RUX_LOGE(kRemoteAppServerTag, "Basic connection paired but auth failed!");
      disconnectService(1);
      return kResLtkInvalid;
    }
  }
  int ret = pairEndPointWithAccountVerify(type);
  if (ret != 0) return ret;
  if ((TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, 0) : kResFailed) != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Auth endpoint with new ltk failed");
    return kResFailed;
  }
  return 0;
}

int RemoteAppServer::pairEndPointWithAccountVerify(uint16_t type) {
  RUX_LOGI(kRemoteAppServerTag, "%s enter", "pairEndPointWithAccountVerify");
  RUX_LOGD(kRemoteAppServerTag, "%s,set security_type is:%d ", "pairEndPointWithAccountVerify", type);
  auto hs = port_->CreateHandshake(type == 2 ? 3 : 1);
  if (!hs) {
    RUX_LOGE(kRemoteAppServerTag, "Cannot create such handshakesession");
    return kResHandshakeFailed;
  }
  identity_session_id_ = hs->sessionId();
  Bytes hello;
  if (!hs->Prepare()) {
    RUX_LOGE(kRemoteAppServerTag, "Session is not prepared");
    DestroySession();
    return kResHandshakeFailed;
  }
  if (!hs->ClientHello(&hello)) {
    RUX_LOGE(kRemoteAppServerTag, "retrieve client hello message failed");
    DestroySession();
    return kResHandshakeFailed;
  }
  int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_APP_PAIR, hello, endPoint_, -1);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Send client hello failed with ret = %d", ret);
    DestroySession();
    return kResServiceFailed;
  }
  Bytes server = port_->Read(appId_, APP_ATTRIBUTE_ID_APP_PAIR, endPoint_, -1);
  if (server.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "read auth server value NULL");
    DestroySession();
    return kResServiceFailed;
  }
  std::string cn, expiry;
  ret = hs->AuthServer(server, &cn, &expiry);
  if (cn.empty() || expiry.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "cert_common_name_ or  cert_expiry_time_ is empty!");
    return kResFailed;
  }
  if (ret != 0) {
    if (ret == kResHandshakeFailed) port_->SetVerifyStatus(endPoint_->getShortIdHash(), -1);
    RUX_LOGE(kRemoteAppServerTag, "Auth server fail with ret = %d", ret);
    DestroySession();
    return kResHandshakeFailed;
  }
  Bytes auth;
  if (!hs->ClientAuth(&auth)) {
    RUX_LOGE(kRemoteAppServerTag, "Client auth message not ready");
    DestroySession();
    return kResHandshakeFailed;
  }
  ret = port_->Write(appId_, APP_ATTRIBUTE_ID_APP_PAIR, auth, endPoint_, -1);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Write client auth message failed with ret = %d", ret);
    DestroySession();
    return kResServiceFailed;
  }
  const std::string key = hs->Key();
  if (key.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "ltk is empty!");
    return kResServiceFailed;
  }
  if (!endPoint_->getLtk().empty() && endPoint_->getLtk() != key.substr(0, Endpoint::kLtkSize))
    endPoint_->trusted = false;
  endPoint_->setLtk(key);
  endPoint_->certInfo = CertInfo{cn, expiry};
  endPoint_->srvSecType = type;
  paired_in_session_ = true;
  hs->MarkVerified(endPoint_->getShortIdHash());
  RUX_LOGI(kRemoteAppServerTag, "ConnectserverWithAccountVerify succeed");
  return 0;
}

void RemoteAppServer::DestroySession() {
  if (identity_session_id_.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "Try destroy an empty session");
    return;
  }
  port_->RemoveSession(identity_session_id_);
  identity_session_id_.clear();
}

int RemoteAppServer::AddSecondaryControlChannel() {
  if (!endPoint_) {
    RUX_LOGE(kRemoteAppServerTag, "AddSecondaryControlChannel: endPoint is null! appId 0x%x level 0x%x", appId_, 2);
    return -1;
  }
  RUX_LOGI(kRemoteAppServerTag, "AddSecondaryControlChannel: appId 0x%x endpointId 0x%x level 0x%x", appId_,
           endpointId(), 2);
  if (port_->ConnectService(appId_, endPoint_, 2) != 0) {
    RUX_LOGE(kRemoteAppServerTag, "AddSecondaryControlChannel: connect service for endpointId 0x%x level 0x%x failed",
             endpointId(), 2);
    return -1;
  }
  for (uint16_t attr : {APP_ATTRIBUTE_ID_CURR_SETTING, APP_ATTRIBUTE_ID_PAYLOAD, APP_ATTRIBUTE_ID_CONNECT_MSG}) {
    if (port_->SetNotification(appId_, attr, endPoint_, 2) != 0) {
      RUX_LOGE(kRemoteAppServerTag, "AddSecondaryControlChannel: setAttributeNotification calls failed");
      return -1;
    }
  }
  OnControlChannelBringUp(2);
  if (sendDeviceInfoForConnLevel(2) < 0) {
    RUX_LOGE(kRemoteAppServerTag, "AddSecondaryControlChannel: sendDeviceInfoForConnLevel failed");
    return -1;
  }
  return 0;
}

// ---- Wi-Fi link events ----

void RemoteAppServer::OnSoftApClientConnectionChanged(bool connected, const std::string& mac, const std::string& ip) {
  if (connected) {
    StopWaitTimer();
    softap_client_mac_ = mac;
    softap_client_ip_ = ip;
    Send(0, MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS);
    return;
  }
  if (ip == softap_client_ip_) {
    RUX_LOGI(kRemoteAppServerTag, "client ip:%s disconnected and enter disconnected state", ip.c_str());
  } else {
    RUX_LOGW(kRemoteAppServerTag, "client ip:%s disconnected, but different with cache ip:%s", ip.c_str(),
             softap_client_ip_.c_str());
  }
  Send(0, MSG_DATA_LOCAL_DISCONNECT_QUIETLY);
}

void RemoteAppServer::OnSoftApClientConnected(const std::string& ip) {
  if (DefaultGovernor() != port_->Coap() || !endPoint_) {
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, OnSoftApClientConnected", appId_);
  } else {
    BonjourServiceInfo record = endPoint_->getBonjourService();
    const std::string old = record.ip();
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, OnSoftApClientConnected, and change enpoint ip from:%s to %s", appId_,
             old.c_str(), ip.c_str());
    if (old == ip) {
      RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, coap goveor ip:%s not changed", appId_, ip.c_str());
    } else {
      RUX_LOGI(kRemoteAppServerTag, "disconnect prev coap connection, ret:%d",
               port_->DisconnectService(appId_, endPoint_, 0));
      record.texts[3] = ip;
      record.texts[6].clear();
      prev_peer_ip_ = old;
      endPoint_->setBonjourService(record);
      RUX_LOGI(kRemoteAppServerTag, "reconnect with new coap client, ret:%d",
               port_->ConnectService(appId_, endPoint_, 0));
    }
  }
  RUX_LOGI(kRemoteAppServerTag, "ReqConn: FINISH: %lldms",
           static_cast<long long>(GetSteadyTimeMs() - request_start_ms_));
}

void RemoteAppServer::HandleWifiConnectResultForAdvancedConnection(bool connected, const std::string& localIp,
                                                                   const std::string& peerIp, bool wasInvited) {
  RUX_LOGI(kRemoteAppServerTag,
           "%s: connected %d remote ip %s local ip %s connecting %d disconnecting %d was_invited %d invite_status %d",
           "HandleWifiConnectResultForAdvancedConnection", connected, peerIp.c_str(), localIp.c_str(),
           GetCurrentState(2), disconnecting_adv_, wasInvited, adv_request_state_);
  if (!connected) {
    OnAdvancedWifiLinkDown(kResLinkFailed);
    return;
  }
  StopWaitTimer();
  local_ip_ = localIp;
  peer_ip_ = peerIp;
  adv_link_on_ = true;
  BonjourServiceInfo record = endPoint_->getBonjourService();
  record.texts[3] = peerIp;
  const bool v15 = IsEndpointVersion15OrHigher(endPoint_);
  record.texts[4] = v15 ? "56666" : "57777";
  RUX_LOGD(kRemoteAppServerTag, "%s, version(%d.%d) isRuxCoapNewProtocol = %d",
           "HandleWifiConnectResultForAdvancedConnection", endPoint_->verMajor, endPoint_->verMinor, v15);
  endPoint_->setBonjourService(record);
  if (IsSupportGo()) {
    RUX_LOGI(kRemoteAppServerTag, "set go info to ep");
    updateWirelessService();
  }
  const int s = GetCurrentState(2);
  if (s == kStateDisconnected) {
    if (!wasInvited && wifi_ && wifi_->startedRole() == 1) {
      RUX_LOGI(kRemoteAppServerTag, "RequestAdvancedConnection with P2P GC");
      AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
      auto it = secTypeByLevel_.find(2);
      RequestAdvancedConnection(app ? app->commSetting_ : commSetting_, app ? app->commDataType_ : commDataType_,
                                it == secTypeByLevel_.end() ? 0 : it->second);
    } else if (wasInvited) {
      RUX_LOGI(kRemoteAppServerTag, "softAp client was connected pre negociation for invite");
    }
  } else if (s == kStateConnectionBothAccepted) {
    Send(2, MSG_DATA_ADVANCED_PHYSICAL_CONNECTION_SUCCESS, Data({{kKeyConnLevel, 2}}));
  } else {
    RUX_LOGI(kRemoteAppServerTag, "softAp client is connected but not both accepted yet");
  }
}

void RemoteAppServer::OnAdvancedWifiLinkDown(int errorCode) {
  disconnectService(2);
  adv_link_on_ = false;
  local_ip_.clear();
  peer_ip_.clear();
  if (!disconnecting_adv_ && !remote_rejected_adv_)
    Send(2, MSG_DATA_CONNECTION_LOST, Data({{kKeyResultCode, errorCode}, {kKeyConnLevel, 2}}));
  disconnecting_adv_ = false;
  remote_rejected_adv_ = false;
  if (endPoint_) endPoint_->unsetBonjourService();
}

void RemoteAppServer::OnV1SoftApClientStatusChanged(bool connected, const std::string& localIp,
                                                    const std::string& peerIp, bool store, int commType) {
  if (!endPoint_) return;
  if (connected) {
    RUX_LOGI(kRemoteAppServerTag, "V1 softAp client is connected");
    adv_link_on_ = true;
    adv_comm_type_ = commType;
    local_ip_ = localIp;
    peer_ip_ = peerIp;
    adv_conn_type_ = 1024;
    if (store) {
      endPoint_->trusted = true;
      endPoint_->writeToStorage();
    }
    BonjourServiceInfo record = endPoint_->getBonjourService();
    record.texts[3] = peerIp;
    record.texts[4] = "56666";
    endPoint_->setBonjourService(record);
    connectionResultCallback(2, commType, kResOk);
    return;
  }
  RUX_LOGI(kRemoteAppServerTag, "V1 softAp client is disconnected");
  if (!adv_link_on_ || peer_ip_ != peerIp) return;
  adv_link_on_ = false;
  RUX_LOGI(kRemoteAppServerTag, "V1 Notify ConnectionStatus as p2p link disconnected");
  connectionResultCallback(2, adv_comm_type_, kResPeerDisconnected);
  adv_conn_type_ = -1;
  adv_comm_type_ = 0;
  endPoint_->unsetBonjourService();
}

void RemoteAppServer::LocalDisconnectAdvancedConnection(int reason) {
  RUX_LOGI(kRemoteAppServerTag, "local disconnect advanced");
  if (adv_link_on_) disconnecting_adv_ = true;
  int msg = MSG_CON_LOCAL_DISCONNECT;
  if (reason == 2) {
    msg = MSG_CON_REMOTE_DISCONNECT;
  } else if (reason == 4) {
    RUX_LOGI(kRemoteAppServerTag, "%s, wlan closed, tear down advanced control channel",
             "LocalDisconnectAdvancedConnection");
    OnControlChannelTearDown(2);
  }
  Send(2, msg, Data({{kKeyConnLevel, 2}}));
}

void RemoteAppServer::disconnectAdvancedSync() {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnectAdvancedSync", appId_, endpointId());
  machines_[2]->processMessage(MSG_CON_LOCAL_DISCONNECT, Data({{kKeyConnLevel, 2}}));
}

// ---- wait timer and heartbeat ----

void RemoteAppServer::StartWaitSoftApTimer(const std::string& context) {
  wait_timer_ = std::make_unique<Timer>(this, context);
  wait_timer_->StartOnce(kWaitLinkMs);
  RUX_LOGI(kRemoteAppServerTag, "start timer:%dms to wait SoftAP link connected, context %s", kWaitLinkMs,
           context.c_str());
  RUX_LOGI(kRemoteAppServerTag, "ReqConn: WAIT-WIFI-STATION:%dms",
           static_cast<int>(GetSteadyTimeMs() - request_start_ms_));
}

void RemoteAppServer::OnTimer(const std::string& context) {
  const int level = context == kTimerAdvanced ? 2 : 0;
  // The timer cannot be freed from inside its own expiry: drop it on the App Thread. The line is
  // written once the work is queued.
  Post(base::threading::kAppThread, [level](RemoteAppServer& s) {
    s.StopWaitTimer();
    s.machines_[level]->processMessage(MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT, Data({{kKeyResultCode, kResLinkFailed}}));
  });
  RUX_LOGI(kRemoteAppServerTag, "timeout and enter disconnected status, context %s connLevel %d", context.c_str(),
           level);
}

void RemoteAppServer::OnConnectionLost(const std::shared_ptr<HeartbeatContxet>& context) {
  RUX_LOGI(kRemoteAppServerTag, "%s", "OnConnectionLost");
  if (!context) {
    RUX_LOGW(kRemoteAppServerTag, "%s, context is nullptr", "OnConnectionLost");
    return;
  }
  const int level = context->connType;
  RUX_LOGI(kRemoteAppServerTag, "%s, smType = %d", "OnConnectionLost", level);
  if (level < 0 || level > 2) {
    RUX_LOGW(kRemoteAppServerTag, "invalid smType(%d)", level);
    return;
  }
  Post(base::threading::kAppThread, [level](RemoteAppServer& s) {
    if (!s.MachineIs(level, kStateConnected)) {
      RUX_LOGI(kRemoteAppServerTag, "current status is not connected, no need reset");
      return;
    }
    s.machines_[level]->processMessage(MSG_DATA_LOCAL_DISCONNECT_QUIETLY, Data({{kKeyResultCode, kResLost}}));
  });
}

void RemoteAppServer::SwitchHeartbeat(int type, int level) {
  RUX_LOGI(kRemoteAppServerTag, "%s, deal heartbeat type = %d, sm type = %d", "SwitchHeartbeat", type, level);
  if (DefaultGovernor() != port_->Coap() || !port_->Coap()) {
    RUX_LOGI(kRemoteAppServerTag, "not coap governor, no need to deal with heartbeat");
    return;
  }
  if (type == 1) {
    if (!currSetting_) {
      RUX_LOGW(kRemoteAppServerTag, "SwitchHeartbeat, curr setting is null!");
      return;
    }
    if (currSetting_->commType != kIp) {
      RUX_LOGI(kRemoteAppServerTag, "not comm type ip, no need to deal with heartbeat");
      return;
    }
    const std::string ip = endPoint_->getBonjourIp();
    {
      std::lock_guard<std::mutex> lock(heartbeat_mutex_);
      heartbeat_ips_[static_cast<uint32_t>(level)] = ip;
    }
    port_->EnableHeartbeat(appId_, endPoint_, std::static_pointer_cast<IConnectionEventCallback>(self()),
                           std::make_shared<HeartbeatContxet>(level, ip));
  } else if (type == 0) {
    std::string ip;
    {
      std::lock_guard<std::mutex> lock(heartbeat_mutex_);
      auto it = heartbeat_ips_.find(static_cast<uint32_t>(level));
      if (it != heartbeat_ips_.end()) {
        ip = it->second;
        heartbeat_ips_.erase(it);
      }
    }
    if (ip.empty()) {
      RUX_LOGW(kRemoteAppServerTag, "%s, remote ip is empty", "SwitchHeartbeat");
      return;
    }
    port_->DisableHeartbeat(appId_, ip, endPoint_->verMajor, endPoint_->verMinor);
  } else {
    RUX_LOGE(kRemoteAppServerTag, "no other action");
  }
}

}  // namespace rux
