#include "appmanager/remote_app_client.h"

#include <time.h>

#include <exception>

#include "appmanager/app_manager_callback.h"
#include "appmanager/app_types.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/string_utils.h"
#include "base/utils/uuid_utils.h"
#include "common/conn_msg_utils.h"
#include "governor/attribute.h"
#include "governor/coap/coap_governor.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"

namespace rux {
namespace {

constexpr const char* kRemoteAppClientTag = "RemoteAppClient";
constexpr const char* kKeyRequest = "MsgRequestConnection.All";
constexpr const char* kKeyPayload = "MsgPayload.All";
constexpr const char* kClientKeyResultCode = "result_code";
constexpr const char* kZeroMac = "00:00:00:00:00:00";
constexpr uint32_t kRmiAttributeLow = 0xBEEF;

// Link kinds of a requesting governor (IGovernor::GetConnType).
constexpr int kConnTypeBle = 4;
constexpr int kConnTypeBt = 8;
constexpr int kConnTypeBr = 16;
constexpr int kConnTypeCoap = 32;

int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::vector<uint8_t> StringToBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string BytesToString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool NewForm(const std::shared_ptr<Endpoint>& ep) { return ep && IsVersionAtLeast14(ep); }

const std::string* FindItem(const AppCurrSetting& s, AppCommSubTypeEnum item) {
  auto it = s.setting.find(item);
  return it == s.setting.end() ? nullptr : &it->second;
}

}  // namespace

RemoteClientLink DefaultRemoteClientLink() {
  RemoteClientLink link;
  link.notify = [](uint16_t appId, uint16_t number, const std::vector<uint8_t>& value,
                   const std::shared_ptr<Endpoint>& peer) {
    return AttributeManager::GetInstance()->notifyAttribute(appId, number, value, peer);
  };
  link.isCoapGovernor = [](const IGovernor* g) {
    return g != nullptr && g == static_cast<const IGovernor*>(&CoapGovernor::GetInstance());
  };
  link.joinHeartbeat = [](uint16_t appId, const std::shared_ptr<Endpoint>& peer,
                          std::weak_ptr<IConnectionEventCallback> cb, std::shared_ptr<HeartbeatContxet> context) {
    CoapGovernor::GetInstance().JoinHeartbeat(appId, peer, std::move(cb), std::move(context));
  };
  link.quitHeartbeat = [](uint16_t appId, const std::string& ip, int major, int minor) {
    CoapGovernor::GetInstance().QuitHeartbeat(appId, ip, major, minor);
  };
  link.nowUs = MonotonicUs;
  link.randomBytes = [](size_t count) { return GenRandomString(static_cast<int>(count)); };
  return link;
}

// ---- construction ----

RemoteAppClient::RemoteAppClient(uint16_t appId, AppBase* parent, RemoteClientLink link)
    : AppTaskRunner(kAppThreadId), StateMachineRunner(&machine_), parent_(parent), link_(std::move(link)) {
  appId_ = appId;
  connStatus_ = kRemoteStatusDisconnected;
  for (int i = 0; i < static_cast<int>(states_.size()); ++i) states_[i].Bind(i, this);
  if (!link_.nowUs) link_.nowUs = MonotonicUs;
  if (!link_.randomBytes) link_.randomBytes = [](size_t n) { return GenRandomString(static_cast<int>(n)); };
}

RemoteAppClient::~RemoteAppClient() {
  // A client dropped while a handshake is open leaves no session behind in the identity.
  if (!sessionId_.empty()) ZebIdentity::getInstance().removeSession(sessionId_);
}

std::shared_ptr<RemoteAppClient> RemoteAppClient::Create(uint16_t appId, AppBase* parent,
                                                         const std::shared_ptr<Endpoint>& peer,
                                                         IAppManagerCallback* callback, RemoteClientLink link) {
  auto client = std::make_shared<RemoteAppClient>(appId, parent, std::move(link));
  client->setEndPoint(peer);
  client->setCallback(callback);
  client->init();
  return client;
}

void RemoteAppClient::setEndPoint(const std::shared_ptr<Endpoint>& endpoint) {
  endPoint_ = endpoint;
  updateEndPoint();
}

void RemoteAppClient::init() {
  connStatus_ = kRemoteStatusDisconnected;
  RUX_LOGI(kRemoteAppClientTag, "%s: set initial state to %d", "init", kStateDisconnected);
  auto add = [this](int from, int to) { states_[from].AddTransition(to, &states_[to]); };
  add(kStateDisconnected, kStateConnectionInitiated);
  add(kStateConnectionInitiated, kStateConnectionLocalAccepted);
  add(kStateConnectionInitiated, kStateConnectionRemoteAccepted);
  add(kStateConnectionInitiated, kStateDisconnected);
  add(kStateConnectionLocalAccepted, kStateConnected);
  add(kStateConnectionLocalAccepted, kStateDisconnected);
  add(kStateConnectionRemoteAccepted, kStateConnected);
  add(kStateConnectionRemoteAccepted, kStateDisconnected);
  add(kStateConnected, kStateDisconnected);
  machine_.SetInitialState(&states_[kStateDisconnected]);
}

// ---- state machine ----

void RemoteAppClient::ClientState::Enter() { owner_->enterState(index_); }
void RemoteAppClient::ClientState::Exit() { owner_->exitState(index_); }

int RemoteAppClient::GetCurrentState() const {
  auto* current = static_cast<const ClientState*>(machine_.current());
  return current ? current->index() : -1;
}

void RemoteAppClient::TransitionToState(int index) {
  RUX_LOGI(kRemoteAppClientTag, "Remote client TransitionToState from state = %s to state %s",
           AppConnStateName(GetCurrentState()), AppConnStateName(index));
  machine_.ProcessEvent(index);
}

void RemoteAppClient::enterState(int index) {
  switch (index) {
    case kStateDisconnected:
      RUX_LOGD(kRemoteAppClientTag, "DisconnectedState enter");
      connStatus_ = kRemoteStatusDisconnected;
      if (endPoint_) endPoint_->transEncryptEnabled = false;
      break;
    case kStateConnectionInitiated:
      RUX_LOGD(kRemoteAppClientTag, "ConnectionInitiatedState enter");
      connStatus_ = kRemoteStatusInitiated;
      break;
    case kStateConnectionLocalAccepted:
      RUX_LOGD(kRemoteAppClientTag, "ConnectionLocalAcceptedState enter");
      connStatus_ = kRemoteStatusLocalAccepted;
      break;
    case kStateConnectionRemoteAccepted:
      RUX_LOGD(kRemoteAppClientTag, "ConnectionRemoteAcceptedState enter");
      connStatus_ = kRemoteStatusRemoteAccepted;
      break;
    case kStateConnected:
      onConnectedEnter();
      break;
    default:
      break;
  }
}

void RemoteAppClient::exitState(int index) {
  if (index != kStateConnected) return;
  SwitchHeartbeat(0, 0);
  RUX_LOGD(kRemoteAppClientTag, "ConnectedState Exit");
}

void RemoteAppClient::post(int msgType, std::shared_ptr<FlexMap> data) {
  auto self = std::dynamic_pointer_cast<RemoteAppClient>(shared_from_this());
  base::threading::CThreadManager::GetInstance().PostCaught(
      kAppThreadId, kRemoteAppClientTag,
      [self, msgType, data = std::move(data)] { self->processMessage(msgType, data); });
}

void RemoteAppClient::processMessage(int msgType, const std::shared_ptr<FlexMap>& data) {
  const int old_state = GetCurrentState();
  RUX_LOGI(kRemoteAppClientTag, "processMessage begin msgType = %d state = %s", msgType, AppConnStateName(old_state));
  int handled = 0;
  switch (old_state) {
    case kStateDisconnected:
      handled = handleDisconnected(msgType, data);
      break;
    case kStateConnectionInitiated:
      handled = handleInitiated(msgType, data);
      break;
    case kStateConnectionLocalAccepted:
      handled = handleLocalAccepted(msgType, data);
      break;
    case kStateConnectionRemoteAccepted:
      handled = handleRemoteAccepted(msgType, data);
      break;
    case kStateConnected:
      handled = handleConnected(msgType, data);
      break;
    default:
      RUX_LOGE(kRemoteAppClientTag, "RemoteAppClient processMessage in unknown State , state = %d", old_state);
      break;
  }
  RUX_LOGI(kRemoteAppClientTag, "processMessage end msgType = %d, old_state = %s, new_state = %s, handled = %d",
           msgType, AppConnStateName(old_state), AppConnStateName(GetCurrentState()), handled);
}

int RemoteAppClient::handleDisconnected(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Disconnected State, message = %s", MsgTypeToString(static_cast<uint32_t>(msg)));
  if (msg == MSG_CON_REQUEST_CONNECTION) return processRequestInDisconnected(data);
  RUX_LOGE(kRemoteAppClientTag, "Disconnected State, Unknown Msg=%d", msg);
  return 0;
}

int RemoteAppClient::handleInitiated(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Initiated State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  switch (msg) {
    case MSG_CON_REQUEST_CONNECTION:
      handleRepeatedRequest(data);
      return 1;
    case MSG_CON_LOCAL_ACCEPT_CONNECTION:
      sendConnectMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "");
      TransitionToState(kStateConnectionLocalAccepted);
      return 1;
    case MSG_CON_LOCAL_REJECT_CONNECTION:
      sendConnectMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "");
      reportConnectionResult(kRemoteResultRejected);
      TransitionToState(kStateDisconnected);
      return 1;
    case MSG_CON_REMOTE_ACCEPT_CONNECTION:
      TransitionToState(kStateConnectionRemoteAccepted);
      return 1;
    case MSG_CON_REMOTE_REJECT_CONNECTION:
      reportConnectionResult(kRemoteResultRejected);
      TransitionToState(kStateDisconnected);
      return 1;
    case MSG_CON_LOCAL_DISCONNECT:
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return 1;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
      handleDisconnection();
      return 1;
    case MSG_APP_DATA_RECEIVED:
      payloadReceivedCallback(data);
      return 1;
    default:
      RUX_LOGE(kRemoteAppClientTag, "ConnectionInitiated State, Unknown Msg=%d", msg);
      return 0;
  }
}

int RemoteAppClient::handleLocalAccepted(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Local Accepted State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  switch (msg) {
    case MSG_CON_REQUEST_CONNECTION:
      handleRepeatedRequest(data);
      return 1;
    case MSG_CON_LOCAL_REJECT_CONNECTION:
      sendConnectMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "");
      reportConnectionResult(kRemoteResultRejected);
      TransitionToState(kStateDisconnected);
      return 1;
    case MSG_CON_REMOTE_ACCEPT_CONNECTION:
      TransitionToState(kStateConnected);
      return 1;
    case MSG_CON_REMOTE_REJECT_CONNECTION:
      reportConnectionResult(kRemoteResultRejected);
      TransitionToState(kStateDisconnected);
      return 1;
    case MSG_CON_LOCAL_DISCONNECT:
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return 1;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
      handleDisconnection();
      return 1;
    case MSG_APP_DATA_RECEIVED:
      payloadReceivedCallback(data);
      return 1;
    default:
      RUX_LOGE(kRemoteAppClientTag, "Connection Local Accepted State, Unknown Msg=%d", msg);
      return 0;
  }
}

int RemoteAppClient::handleRemoteAccepted(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Remote Accepted State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  switch (msg) {
    case MSG_CON_REQUEST_CONNECTION:
      handleRepeatedRequest(data);
      return 1;
    case MSG_CON_LOCAL_ACCEPT_CONNECTION:
      sendConnectMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "");
      TransitionToState(kStateConnected);
      return 1;
    case MSG_CON_LOCAL_REJECT_CONNECTION:
      sendConnectMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "");
      [[fallthrough]];
    case MSG_CON_REMOTE_REJECT_CONNECTION:
      reportConnectionResult(kRemoteResultRejected);
      TransitionToState(kStateDisconnected);
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return 1;
    case MSG_CON_LOCAL_DISCONNECT:
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return 1;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
      handleDisconnection();
      return 1;
    case MSG_APP_DATA_RECEIVED:
      payloadReceivedCallback(data);
      return 1;
    default:
      RUX_LOGE(kRemoteAppClientTag, "Connection Remote Accepted State, Unknown Msg=%d", msg);
      return 0;
  }
}

int RemoteAppClient::handleConnected(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connected State, message = %s", MsgTypeToString(static_cast<uint32_t>(msg)));
  switch (msg) {
    case MSG_CON_REQUEST_CONNECTION:
      // The device test comes first: another device's request must not end the live connection.
      handleRepeatedRequest(data);
      return 1;
    case MSG_CON_LOCAL_DISCONNECT:
    case MSG_DATA_CONNECTION_LOST:
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return 1;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
      handleDisconnection();
      return 1;
    case MSG_APP_DATA_RECEIVED:
      payloadReceivedCallback(data);
      return 1;
    default:
      RUX_LOGE(kRemoteAppClientTag, "Connected State, Unknown Msg=%d", msg);
      return 0;
  }
}

// ---- connection messages ----

void RemoteAppClient::OnConnectMsgReceived(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) {
  if (bytes.empty()) {
    RUX_LOGE(kRemoteAppClientTag, "OnConnectMsgReceived: error!");
    return;
  }
  std::shared_ptr<Endpoint> writer = peer ? peer : endPoint_;
  // The form is this client's peer's: the writer's endpoint as the transport made it carries no
  // version.
  const bool protobuf = NewForm(endPoint_);
  ConnMsg msg;
  std::string reason;
  if (!DecodeConnectionMsg(bytes.data(), bytes.size(), protobuf, &msg, &reason)) {
    if (protobuf) {
      RUX_LOGE(kRemoteAppClientTag, "parse fromArray failed!");
    } else {
      RUX_LOGE(kRemoteAppClientTag, "Msg is ignored. Exception %s", reason.c_str());
    }
    return;
  }
  const int32_t ts = LowTs(msg.ts);
  if (msg.name == lastConnName_ && ts == lastConnTs_) {
    RUX_LOGD(kRemoteAppClientTag, "Receive the same message retransmitted, not handle");
    return;
  }
  lastConnName_ = msg.name;
  lastConnTs_ = ts;
  RUX_LOGI(kRemoteAppClientTag, "OnConnectMsgReceived Msg: [===== %s ====]", msg.name.c_str());

  if (msg.name == "MSG_CON_REQUEST_CONNECTION") {
    if (buildConnectRequest(msg.payload, msg.ver, writer))
      RUX_LOGD(kRemoteAppClientTag, "requestConnection: send MSG_CON_REQUEST_CONNECTION");
    return;
  }
  if (msg.name == "MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS" || msg.name == "MSG_DATA_REMOTE_P2P_GO_START_SUCCESS") {
    currSetting_ = AppCurrSetting::Parse(protobuf, msg.payload);
    post(MsgTypeFromString(msg.name));
    return;
  }
  if (msg.name == "MSG_CON_CONNECT_GOVERNOR_CHANGED") return;
  post(MsgTypeFromString(msg.name));
}

bool RemoteAppClient::buildConnectRequest(const std::string& payload, int32_t ver,
                                          const std::shared_ptr<Endpoint>& writer) {
  ConnectRequestMsg req;
  std::string reason;
  if (!DecodeConnectRequest(payload, &req, &reason)) {
    RUX_LOGE(kRemoteAppClientTag, "ConnectRequest is ignored. Exception %s", reason.c_str());
    return false;
  }
  // The requester is this client's peer unless the writer is another device, or the request names
  // one: a device that shares the peer's address reaches this client too, and must neither take
  // over its endpoint nor end its connection.
  std::shared_ptr<Endpoint> requester = endPoint_;
  if (writer && writer != endPoint_ && endPoint_) {
    const std::string own = endPoint_->getIdHash();
    const bool names_other = req.idHash.size() >= 3 && own.size() >= 3 && req.idHash.compare(0, 3, own, 0, 3) != 0;
    if (names_other || !writer->isSameEndpoint(endPoint_)) {
      requester = writer;
      // It spoke this client's encoding.
      if (requester->verMajor == 0) {
        requester->verMajor = endPoint_->verMajor;
        requester->verMinor = endPoint_->verMinor;
      }
    }
  }
  if (!requester) requester = writer;
  const int major = (ver >> 8) & 0xFF;
  const int minor = ver & 0xFF;
  RUX_LOGD(kRemoteAppClientTag, "OnConnectMsgReceived remoteVersionMajor = %d", major);
  RUX_LOGD(kRemoteAppClientTag, "OnConnectMsgReceived remoteVersionMinor = %d", minor);
  auto open = [&](const std::string& text, const char* what) {
    if (major == 1 && minor < 2) {
      // 1.0 and 1.1 send the (possibly encrypted) setting as it is; a text that does not decrypt
      // is taken as plain.
      std::vector<uint8_t> plain = requester->decrypt(text);
      return plain.empty() ? text : BytesToString(plain);
    }
    RUX_LOGD(kRemoteAppClientTag, "Get Remote %s decrypt 1.2", what);
    return BytesToString(requester->decrypt(base64::decode(text, true)));
  };
  ConnectRequest record;
  record.currSetting = open(req.currSetting, "currSetting");
  record.targetSetting = open(req.targetSetting, "targetSetting");
  if (req.securityOutOfRange) {
    RUX_LOGE(kRemoteAppClientTag, "Invalid security mode %u, set to NONE", req.rawSecurity);
  }
  RUX_LOGD(kRemoteAppClientTag, "Connect Msg security %d", static_cast<int>(req.security));
  requester->name = req.name;
  if (!req.idHash.empty()) requester->setIdHash(req.idHash);
  requester->secMode = req.security;
  record.requester = requester;
  record.writer = writer ? writer : requester;

  int64_t id;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    id = nextRequestId_++;
    requests_.emplace(id, std::move(record));
  }
  auto data = std::make_shared<FlexMap>();
  (*data)[kKeyRequest] = id;
  post(MSG_CON_REQUEST_CONNECTION, data);
  return true;
}

bool RemoteAppClient::takeRequest(const std::shared_ptr<FlexMap>& data, ConnectRequest* out) {
  if (!data) {
    RUX_LOGE(kRemoteAppClientTag, "Request connection data is nullptr");
    return false;
  }
  auto it = data->find(kKeyRequest);
  const int64_t* id = it == data->end() ? nullptr : std::get_if<int64_t>(&it->second);
  if (id == nullptr) {
    RUX_LOGE(kRemoteAppClientTag,
             it == data->end() ? "Request connection data is nullptr" : "Request connection data is nullptr 2");
    return false;
  }
  std::lock_guard<std::mutex> lock(requestMutex_);
  auto rec = requests_.find(*id);
  if (rec == requests_.end()) {
    RUX_LOGE(kRemoteAppClientTag, "Request connection data is nullptr 2");
    return false;
  }
  *out = std::move(rec->second);
  requests_.erase(rec);
  return true;
}

int RemoteAppClient::processRequestInDisconnected(const std::shared_ptr<FlexMap>& data) {
  ConnectRequest req;
  if (!takeRequest(data, &req)) return 0;
  if (!endPoint_ || !req.requester || !req.writer) {
    RUX_LOGE(kRemoteAppClientTag, "Request connection data is nullptr 2");
    return 0;
  }
  if (req.requester != endPoint_) {
    // Another device has no key or record here: it asks through a client of its own, made by its
    // device information.
    RUX_LOGW(kRemoteAppClientTag, "request of another device %s refused", req.requester->name.c_str());
    sendConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "", req.requester);
    return 0;
  }
  IGovernor* governor = req.writer->foundByGovernor;
  const int conn_type = governor ? governor->GetConnType() : -1;
  switch (conn_type) {
    case kConnTypeBle:
    case kConnTypeBt:
    case kConnTypeBr:
      endPoint_->foundByGovernor = governor;
      if (req.writer != endPoint_ && !req.writer->linkAddr.addr.empty()) endPoint_->linkAddr = req.writer->linkAddr;
      break;
    case kConnTypeCoap:
      endPoint_->foundByGovernor = governor;
      if (req.writer != endPoint_ && !req.writer->getBonjourIp().empty())
        endPoint_->setBonjourService(req.writer->getBonjourService());
      break;
    default:
      RUX_LOGE(kRemoteAppClientTag, "%s: unsupported connect type %d", "processMessageInDisconnectedState", conn_type);
      return 0;
  }

  const bool new_form = NewForm(endPoint_);
  currSetting_ = AppCurrSetting::Parse(new_form, req.currSetting);
  std::shared_ptr<AppCurrSetting> target = AppCurrSetting::Parse(new_form, req.targetSetting);
  if (parent_) parent_->currSetting_ = target;
  // The settings are logged in their log form only: the texts as sent may hold a Wi-Fi password.
  RUX_LOGD(kRemoteAppClientTag, "Proc curr_setting %s", currSetting_ ? currSetting_->ToJson().c_str() : "(none)");
  RUX_LOGD(kRemoteAppClientTag, "Proc target_setting %s", target ? target->ToJson().c_str() : "(none)");

  const std::string verification = takeVerification();
  RUX_LOGI(kRemoteAppClientTag, "endpoint vb_.size() = %d", static_cast<int>(verification.size()));
  const std::string compare = CompareNumber(verification);
  if (!compare.empty()) {
    endPoint_->transEncryptEnabled = true;
    RUX_LOGI(kRemoteAppClientTag, "endpoint setTransEncryptEnabled.");
  }
  RUX_LOGI(kRemoteAppClientTag, "endpoint getSecurityMode = %d", static_cast<int>(endPoint_->secMode));

  if (!currSetting_ || !target) {
    RUX_LOGE(kRemoteAppClientTag, "Final current_setting or target_setting is null");
    sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
    reportConnectionResult(kRemoteResultFailed);
    return 1;
  }
  RUX_LOGD(kRemoteAppClientTag, "Final curr_setting %s", currSetting_->ToJson().c_str());
  RUX_LOGD(kRemoteAppClientTag, "Final target_setting %s", target->ToJson().c_str());
  AppEndPointInfo info;
  info.name = endPoint_->name;
  info.commType = static_cast<int32_t>(target->commType);
  info.bonjourIp = endPoint_->getBonjourIp();
  fillAddresses(&info);
  info.shortIdHash = endPoint_->getShortIdHash();
  info.certCommonName = endPoint_->certInfo.commonName;
  info.certExpiryTime = endPoint_->certInfo.expiryTime;
  if (callback_) {
    try {
      callback_->onConnectionInitiated(appId_, endPoint_->endpointId, &info, compare, currSetting_->appPrivSetting);
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
      return 1;
    }
  }
  TransitionToState(kStateConnectionInitiated);
  return 1;
}

void RemoteAppClient::handleRepeatedRequest(const std::shared_ptr<FlexMap>& data) {
  if (!data) return;
  auto it = data->find(kKeyRequest);
  const int64_t* id = it == data->end() ? nullptr : std::get_if<int64_t>(&it->second);
  if (id == nullptr) return;
  std::shared_ptr<Endpoint> requester;
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    auto rec = requests_.find(*id);
    if (rec == requests_.end()) return;
    requester = rec->second.requester;
    same = requester && endPoint_ && requester->isSameEndpoint(endPoint_);
    if (!same) requests_.erase(rec);
  }
  if (!same) {
    // Another device: only it hears about it; this client's connection stays as it is.
    if (requester) sendConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "", requester);
    return;
  }
  // The same device asks again: the live or pending connection ends and the request is handled
  // afresh in DISCONNECTED. Only a live connection is reported as ended to the app.
  if (GetCurrentState() == kStateConnected) {
    handleDisconnection();
  } else {
    TransitionToState(kStateDisconnected);
  }
  post(MSG_CON_REQUEST_CONNECTION, data);
}

int RemoteAppClient::sendConnectMsg(const std::string& name, const std::string& payload) {
  if (name.empty()) {
    RUX_LOGE(kRemoteAppClientTag, "%s, msg is empty", "sendConnectMsg");
    return -1;
  }
  std::string bytes;
  try {
    bytes = EncodeConnectionMsg(name, payload, stamp_.Next(link_.nowUs()), NewForm(endPoint_));
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Abort send connect msg. Exception %s", e.what());
    return -1;
  }
  const int ret =
      link_.notify ? link_.notify(appId_, APP_ATTRIBUTE_ID_CONNECT_MSG, StringToBytes(bytes), endPoint_) : -1;
  if (ret != 0) RUX_LOGE(kRemoteAppClientTag, "sendConnMsg: FAILED!! ret %d", ret);
  return ret;
}

int RemoteAppClient::sendConnMsg(const std::string& name, const std::string& payload,
                                 const std::shared_ptr<Endpoint>& to) {
  if (name.empty() || !to) return -1;
  std::string text;
  try {
    text = EncodeReducedConnMsg(name, payload);
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Abort send connect msg. Exception %s", e.what());
    return -1;
  }
  const int ret = link_.notify ? link_.notify(appId_, APP_ATTRIBUTE_ID_CONNECT_MSG, to->encrypt(text), to) : -1;
  if (ret != 0) RUX_LOGE(kRemoteAppClientTag, "sendConnMsg: FAILED!! ret = %d", ret);
  return ret;
}

// ---- app callbacks ----

void RemoteAppClient::reportConnectionResult(int result) {
  if (!callback_) return;
  try {
    callback_->onConnectionResult(appId_, endPoint_ ? endPoint_->endpointId : -1, nullptr, result);
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
  }
}

void RemoteAppClient::reportConnectionResult(const AppEndPointInfo& info, int result) {
  if (!callback_) return;
  try {
    callback_->onConnectionResult(appId_, endPoint_ ? endPoint_->endpointId : -1, &info, result);
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
  }
}

void RemoteAppClient::handleDisconnection() {
  if (callback_) {
    try {
      callback_->onDisconnection(appId_, endPoint_ ? endPoint_->endpointId : -1);
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
    }
  }
  TransitionToState(kStateDisconnected);
}

// ---- CONNECTED ----

void RemoteAppClient::onConnectedEnter() {
  RUX_LOGD(kRemoteAppClientTag, "ConnectedState enter");
  connStatus_ = kRemoteStatusConnected;
  storeEndPoint();
  SwitchHeartbeat(1, 0);
  IGovernor* governor = endPoint_ ? endPoint_->foundByGovernor : nullptr;
  if (governor && governor->GetConnType() == kConnTypeCoap) peerIp_ = endPoint_->getBonjourIp();
  if (!currSetting_) {
    RUX_LOGE(kRemoteAppClientTag, "parent_->getCurrSetting() is null");
    return;
  }
  if (currSetting_->commType == static_cast<uint32_t>(AppCommType::QUV_COMM_TYPE_IP) && !peerIp_.empty()) {
    currSetting_->setting[IP_IPV4_ADDR] = peerIp_;
    RUX_LOGD(kRemoteAppClientTag, "update currsetting COMM_TYPE_IP ip: %s", peerIp_.c_str());
  }
  std::string ipv4, ipv6;
  if (const std::string* v4 = FindItem(*currSetting_, IP_IPV4_ADDR)) {
    ipv4 = *v4;
  } else {
    RUX_LOGW(kRemoteAppClientTag, "ipv4 is not found");
  }
  if (const std::string* v6 = FindItem(*currSetting_, IP_IPV6_ADDR)) {
    ipv6 = *v6;
  } else {
    RUX_LOGW(kRemoteAppClientTag, "ipv6 is not found");
  }
  reportConnectionResult(buildEndpointInfo(ipv4, ipv6), kRemoteResultOk);
}

void RemoteAppClient::fillAddresses(AppEndPointInfo* info) const {
  info->mac = endPoint_->wifiAddr.empty() ? kZeroMac : endPoint_->wifiAddr;
  info->btAddr = endPoint_->linkAddr.addr.empty() ? kZeroMac : endPoint_->linkAddr.addr;
}

AppEndPointInfo RemoteAppClient::buildEndpointInfo(const std::string& ipv4, const std::string& ipv6) const {
  RUX_LOGD(kRemoteAppClientTag, "ipv4:%s, ipv6:%s", ipv4.c_str(), ipv6.c_str());
  AppEndPointInfo info;
  info.version = (endPoint_->verMajor << 16) | endPoint_->verMinor;
  info.name = endPoint_->name;
  fillAddresses(&info);
  info.ltk = endPoint_->getLtk();
  info.verifyStatus = ZebIdentity::getInstance().verifyDeviceNow(endPoint_->getShortIdHash());
  const std::string bonjour_ip = endPoint_->getBonjourIp();
  if ((!ipv4.empty() && ipv4 != "0.0.0.0") || (!ipv6.empty() && ipv6 != "0:0:0:0:0:0:0:0") || bonjour_ip.empty()) {
    info.bonjourIp = ipv4;
  } else {
    info.bonjourIp = bonjour_ip;
    RUX_LOGD(kRemoteAppClientTag, "remote ip:%s", bonjour_ip.c_str());
  }
  return info;
}

void RemoteAppClient::SwitchHeartbeat(int type, int smType) {
  RUX_LOGI(kRemoteAppClientTag, "%s, deal heartbeat type = %d, sm type = %d", "SwitchHeartbeat", type, smType);
  IGovernor* governor = endPoint_ ? endPoint_->foundByGovernor : nullptr;
  if (!link_.isCoapGovernor || !link_.isCoapGovernor(governor)) {
    RUX_LOGI(kRemoteAppClientTag, "not coap governor, no need to deal with heartbeat");
    return;
  }
  if (currSetting_ && currSetting_->commType != static_cast<uint32_t>(AppCommType::QUV_COMM_TYPE_IP)) {
    RUX_LOGI(kRemoteAppClientTag, "not comm type ip, no need to deal with heartbeat");
    return;
  }
  if (!currSetting_) RUX_LOGW(kRemoteAppClientTag, "SwitchHeartbeat, curr setting is null!");
  if (type == 1) {
    if (!currSetting_) return;
    const std::string ip = endPoint_->getBonjourIp();
    {
      std::lock_guard<std::mutex> lock(heartbeatMutex_);
      heartbeatIps_[smType] = ip;
    }
    auto self = std::dynamic_pointer_cast<RemoteAppClient>(shared_from_this());
    std::shared_ptr<IConnectionEventCallback> facet(self, static_cast<IConnectionEventCallback*>(this));
    if (link_.joinHeartbeat)
      link_.joinHeartbeat(appId_, endPoint_, facet, std::make_shared<HeartbeatContxet>(smType, ip));
  } else if (type == 0) {
    std::string ip;
    {
      std::lock_guard<std::mutex> lock(heartbeatMutex_);
      auto it = heartbeatIps_.find(smType);
      if (it != heartbeatIps_.end()) {
        ip = it->second;
        heartbeatIps_.erase(it);
      }
    }
    if (ip.empty()) {
      RUX_LOGW(kRemoteAppClientTag, "%s, remote ip is empty", "SwitchHeartbeat");
      return;
    }
    if (link_.quitHeartbeat) link_.quitHeartbeat(appId_, ip, endPoint_->verMajor, endPoint_->verMinor);
  } else {
    RUX_LOGE(kRemoteAppClientTag, "no other action");
  }
}

void RemoteAppClient::OnConnectionLost(const std::shared_ptr<HeartbeatContxet>& context) {
  RUX_LOGI(kRemoteAppClientTag, "%s", "OnConnectionLost");
  if (!context) {
    RUX_LOGW(kRemoteAppClientTag, "%s, context is nullptr", "OnConnectionLost");
    return;
  }
  RUX_LOGI(kRemoteAppClientTag, "%s, smType = %d", "OnConnectionLost", context->connType);
  if (GetCurrentState() != kStateConnected) {
    RUX_LOGI(kRemoteAppClientTag, "current status is not connected, no need reset");
    return;
  }
  auto data = std::make_shared<FlexMap>();
  (*data)[kClientKeyResultCode] = static_cast<int32_t>(kResultConnectionLost);
  post(MSG_DATA_LOCAL_DISCONNECT_QUIETLY, data);
}

// ---- what the server asks for ----

void RemoteAppClient::acceptConnection(bool trusted) {
  if (endPoint_) endPoint_->trusted = trusted;
  post(MSG_CON_LOCAL_ACCEPT_CONNECTION);
}

bool RemoteAppClient::isIdle() const {
  if (GetCurrentState() != kStateDisconnected) return false;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    if (!requests_.empty()) return false;
  }
  std::lock_guard<std::mutex> lock(pairMutex_);
  return pa_.empty() && nb_.empty() && sessionId_.empty() && !authFailed_;
}

void RemoteAppClient::rejectConnection() { post(MSG_CON_LOCAL_REJECT_CONNECTION); }
void RemoteAppClient::disconnect() { post(MSG_CON_LOCAL_DISCONNECT); }
void RemoteAppClient::disconnectSync() { processMessage(MSG_CON_LOCAL_DISCONNECT, nullptr); }

// ---- device information ----

void RemoteAppClient::deviceInfo(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) {
  RUX_LOGD(kRemoteAppClientTag, "deviceInfo: IdHash %s name %s", peer ? ToHexString(peer->getIdHash()).c_str() : "",
           peer ? peer->name.c_str() : "");
  if (bytes.empty() || !endPoint_) return;
  DeviceInfoMsg info;
  std::string reason;
  if (!DecodeDeviceInfo(bytes.data(), bytes.size(), &info, &reason)) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", reason.c_str());
    return;
  }
  endPoint_->name = info.name;
  if (info.hasIdHash && !info.idHash.empty()) endPoint_->setIdHash(info.idHash);
  if (peer) endPoint_->foundByGovernor = peer->foundByGovernor;
  if (info.hasTes) endPoint_->transEncryptEnabled = info.tes;
  if (info.hasVer) {
    endPoint_->verMajor = (info.ver >> 8) & 0xFF;
    endPoint_->verMinor = info.ver & 0xFF;
    RUX_LOGD(kRemoteAppClientTag, "device info ver major = %d, min = %d", endPoint_->verMajor, endPoint_->verMinor);
  }
  if (peer && peer != endPoint_) {
    if (!peer->linkAddr.addr.empty()) endPoint_->linkAddr = peer->linkAddr;
    if (!peer->getBonjourIp().empty()) endPoint_->setBonjourService(peer->getBonjourService());
  }
}

// ---- payloads ----

void RemoteAppClient::OnPayloadReceived(const std::vector<uint8_t>& bytes) {
  RUX_LOGD(kRemoteAppClientTag, "%s", "OnPayloadReceived");
  auto self = std::dynamic_pointer_cast<RemoteAppClient>(shared_from_this());
  base::threading::CThreadManager::GetInstance().PostCaught(kAppThreadId, kRemoteAppClientTag,
                                                            [self, bytes] { self->onPayloadReceived(bytes); });
}

void RemoteAppClient::onPayloadReceived(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    RUX_LOGE(kRemoteAppClientTag, "onPayloadReceived: value is empty.");
    return;
  }
  const bool protobuf = NewForm(endPoint_);
  PayloadMsg msg;
  std::string reason;
  if (!DecodePayloadMsg(bytes.data(), bytes.size(), protobuf, &msg, &reason)) {
    if (protobuf) {
      RUX_LOGE(kRemoteAppClientTag, "parse fromArray failed!");
    } else {
      RUX_LOGE(kRemoteAppClientTag, "Ignore received payload. Exception %s", reason.c_str());
    }
    return;
  }
  if (!msg.hasPayload) RUX_LOGW(kRemoteAppClientTag, "onPayloadReceived: jsonObject has no payload!");
  std::string plain = base64::decode(msg.payload, true);
  if (plain.empty()) RUX_LOGW(kRemoteAppClientTag, "onPayloadReceived: payload is empty!");
  const int32_t ts = LowTs(msg.ts);
  if (ts == lastPayloadTs_) {
    RUX_LOGD(kRemoteAppClientTag, "Receive the same payload message retransmitted, not handle");
    return;
  }
  lastPayloadTs_ = ts;
  RUX_LOGD(kRemoteAppClientTag, "onPayloadReceived: payload size: %d", static_cast<int>(plain.size()));
  auto data = std::make_shared<FlexMap>();
  (*data)[kKeyPayload] = StringToBytes(plain);
  post(MSG_APP_DATA_RECEIVED, data);
}

void RemoteAppClient::payloadReceivedCallback(const std::shared_ptr<FlexMap>& data) {
  const std::vector<uint8_t>* bytes = nullptr;
  if (data) {
    auto it = data->find(kKeyPayload);
    if (it != data->end()) bytes = std::get_if<std::vector<uint8_t>>(&it->second);
  }
  if (!bytes) {
    RUX_LOGE(kRemoteAppClientTag, "%s: payload is null", "payloadReceivedCallback");
    return;
  }
  if (!callback_) return;
  try {
    callback_->onPayloadReceived(appId_, endPoint_ ? endPoint_->endpointId : -1, *bytes);
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
  }
}

void RemoteAppClient::sendPayload(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    RUX_LOGE(kRemoteAppClientTag, "sendPayload: appData is empty");
    return;
  }
  std::string encoded;
  try {
    encoded = EncodePayloadMsg(base64::encode(BytesToString(bytes)), stamp_.Next(link_.nowUs()), NewForm(endPoint_));
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Abort sending payload. Exception %s", e.what());
    return;
  }
  // The size only: the message is the app's data.
  RUX_LOGD(kRemoteAppClientTag, "sendPayload %u bytes", static_cast<unsigned>(bytes.size()));
  const int ret = link_.notify ? link_.notify(appId_, APP_ATTRIBUTE_ID_PAYLOAD, StringToBytes(encoded), endPoint_) : -1;
  if (!callback_) return;
  try {
    callback_->onPayloadSentResult(appId_, endPoint_ ? endPoint_->endpointId : -1,
                                   ret == 0 ? kPayloadSent : kPayloadSendFailed);
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
  }
}

// ---- remote method invocation ----

int RemoteAppClient::sendRmiMessage(uint32_t, const std::vector<uint8_t>& bytes) {
  if (!endPoint_) {
    RUX_LOGE(kRemoteAppClientTag, "%s: endpoint is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  auto copy = std::make_shared<Endpoint>(endPoint_);
  IGovernor* governor = endPoint_->GetGovernor(1);
  copy->foundByGovernor = governor;
  if (!governor) {
    RUX_LOGE(kRemoteAppClientTag, "%s: governor is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  auto attribute = std::make_shared<Attribute>(MakeRmiUuid(appId_, kRmiAttributeLow));
  attribute->value = bytes;
  return governor->WriteAttribute(attribute, copy);
}

}  // namespace rux
