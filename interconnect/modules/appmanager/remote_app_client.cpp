// The remote app client's life and what passes through it: construction over its link, the app's
// callbacks, what its local app server asks for (accept, reject, disconnect), the peer's device
// information, payloads both ways and remote method invocations over the app link.
#include "appmanager/remote_app_client.h"

#include <exception>

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_client_internal.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/string_utils.h"
#include "base/utils/uuid_utils.h"
#include "governor/attribute.h"
#include "governor/coap/coap_governor.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"

namespace rux {

using namespace remote_client;

// None of these callables captures anything. Each looks up its singleton when it is called, so the
// link can be copied freely and can outlive its maker.
RemoteClientLink DefaultRemoteClientLink() {
  RemoteClientLink link;
  link.notify = [](uint16_t appId, uint16_t number, const std::vector<uint8_t>& value,
                   const std::shared_ptr<Endpoint>& peer) {
    return AttributeManager::GetInstance()->notifyAttribute(appId, number, value, peer);
  };
  // Both sides are compared as IGovernor pointers, hence the cast to the base. A null governor
  // counts as not CoAP, which keeps a client without one off the heartbeat.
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
  // Each state learns its index and owner before a hook can run. The owner pointer is raw, which
  // holds because the states are members of the client. Slot 4 is bound too, but init gives it no
  // transitions.
  for (int i = 0; i < static_cast<int>(states_.size()); ++i) states_[i].Bind(i, this);
  // The clock and the random source get a fallback because sendPayload and OnPairMsgWritten call
  // them without a check. sendPayload tests notify itself and counts an empty one as a failed
  // send.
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
  // The client has to be owned by a shared_ptr from the start, since its posted work takes
  // shared_from_this to keep it alive until it has run.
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
  // A connection goes from DISCONNECTED to INITIATED, then through one of the two accepted states
  // to CONNECTED. No edge skips acceptance, and each state after DISCONNECTED has an edge straight
  // back to it.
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

// ---- app callbacks ----

void RemoteAppClient::reportConnectionResult(int result) {
  if (!callback_) return;
  // An exception from the app is logged and stops here, so it cannot unwind into the code that
  // reports the result. The app gets endpoint id -1 when there is no endpoint, and null details in
  // this overload.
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

// Tells the app first, while the machine is still in its old state, then moves to DISCONNECTED.
// The transition runs even without a callback or when the callback throws a standard exception.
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

// ---- what the server asks for ----

void RemoteAppClient::acceptConnection(bool trusted) {
  // Set before the post, so the flag is already in place when the App Thread handles the accept.
  if (endPoint_) endPoint_->trusted = trusted;
  post(MSG_CON_LOCAL_ACCEPT_CONNECTION);
}

// The two mutexes are taken one after the other and never together, so no lock order arises
// between them. The answer is a snapshot: a write from the peer can make the client busy right
// after it.
bool RemoteAppClient::isIdle() const {
  if (GetCurrentState() != kStateDisconnected) return false;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    if (!requests_.empty()) return false;
  }
  std::lock_guard<std::mutex> lock(pairMutex_);
  // nb_ is held from a pairing write until its read is answered, so a half-done pairing counts as
  // busy. So does a failed hello whose error the peer has not yet read, because onAuth still needs
  // authFailed_ to report it.
  return pa_.empty() && nb_.empty() && sessionId_.empty() && !authFailed_;
}

void RemoteAppClient::rejectConnection() { post(MSG_CON_LOCAL_REJECT_CONNECTION); }
void RemoteAppClient::disconnect() { post(MSG_CON_LOCAL_DISCONNECT); }
// Skips the queue, so the disconnect has been processed when this returns, ahead of messages still
// waiting.
void RemoteAppClient::disconnectSync() { processMessage(MSG_CON_LOCAL_DISCONNECT, nullptr); }

// ---- device information ----

void RemoteAppClient::deviceInfo(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) {
  RUX_LOGD(kRemoteAppClientTag, "deviceInfo: IdHash %s name %s", peer ? ToHexString(peer->getIdHash()).c_str() : "",
           peer ? peer->name.c_str() : "");
  if (bytes.empty() || !endPoint_) return;
  // Decoding goes into a local, so a message that fails to decode leaves the endpoint as it was.
  DeviceInfoMsg info;
  std::string reason;
  if (!DecodeDeviceInfo(bytes.data(), bytes.size(), &info, &reason)) {
    RUX_LOGE(kRemoteAppClientTag, "Exception %s", reason.c_str());
    return;
  }
  endPoint_->name = info.name;
  if (info.hasIdHash && !info.idHash.empty()) endPoint_->setIdHash(info.idHash);
  if (peer) endPoint_->foundByGovernor = peer->foundByGovernor.load();
  if (info.hasTes) endPoint_->transEncryptEnabled = info.tes;
  // The version packs major in the second byte and minor in the lowest: 0x0104 gives major 1,
  // minor 4. From 1.4 on, NewForm selects protobuf, so this value also decides how later messages
  // are read and written.
  if (info.hasVer) {
    endPoint_->verMajor = (info.ver >> 8) & 0xFF;
    endPoint_->verMinor = info.ver & 0xFF;
    RUX_LOGD(kRemoteAppClientTag, "device info ver major = %d, min = %d", endPoint_->verMajor, endPoint_->verMinor);
  }
  // Addresses are copied only from a different endpoint object and only when they are filled in,
  // so an empty one does not wipe an address already known. SwitchHeartbeat later joins with the
  // Bonjour IP.
  if (peer && peer != endPoint_) {
    if (!peer->linkAddr.addr.empty()) endPoint_->linkAddr = peer->linkAddr;
    if (!peer->getBonjourIp().empty()) endPoint_->setBonjourService(peer->getBonjourService());
  }
}

// ---- payloads ----

void RemoteAppClient::OnPayloadReceived(const std::vector<uint8_t>& bytes) {
  RUX_LOGD(kRemoteAppClientTag, "%s", "OnPayloadReceived");
  // The task holds a reference to the client and its own copy of the bytes, because both may
  // otherwise be gone when the App Thread gets to it.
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
  // A missing or empty payload only draws a warning; the message goes on through the repeat check
  // like any other.
  if (!msg.hasPayload) RUX_LOGW(kRemoteAppClientTag, "onPayloadReceived: jsonObject has no payload!");
  std::string plain = base64::decode(msg.payload, true);
  if (plain.empty()) RUX_LOGW(kRemoteAppClientTag, "onPayloadReceived: payload is empty!");
  const int32_t ts = LowTs(msg.ts);
  // Payloads have no name, so the stamp alone identifies them. The check follows the decode, so an
  // undecodable message never reaches it.
  if (payloadsTaken_.Repeat("", ts)) {
    RUX_LOGD(kRemoteAppClientTag, "Receive the same payload message retransmitted, not handle");
    return;
  }
  RUX_LOGD(kRemoteAppClientTag, "onPayloadReceived: payload size: %d", static_cast<int>(plain.size()));
  // Posted as a message instead of calling the app directly, so the state machine decides whether
  // the current state takes payloads.
  auto data = std::make_shared<FlexMap>();
  (*data)[kKeyPayload] = StringToBytes(plain);
  post(MSG_APP_DATA_RECEIVED, data);
}

void RemoteAppClient::payloadReceivedCallback(const std::shared_ptr<FlexMap>& data) {
  // Null data, a missing key and a value of another type all leave this pointer null and end in
  // the one error below. It points into the map, so the bytes are not copied.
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
  // Empty or unencodable payloads end with a log line; onPayloadSentResult is called only once a
  // send was tried.
  try {
    encoded = EncodePayloadMsg(base64::encode(BytesToString(bytes)), stamp_.Next(link_.nowUs()), NewForm(endPoint_));
  } catch (const std::exception& e) {
    RUX_LOGE(kRemoteAppClientTag, "Abort sending payload. Exception %s", e.what());
    return;
  }
  // The size only: the message is the app's data.
  RUX_LOGD(kRemoteAppClientTag, "sendPayload %u bytes", static_cast<unsigned>(bytes.size()));
  // With no notify function the result is -1, which the app sees as kPayloadSendFailed. The
  // callback runs on the caller's thread, before sendPayload returns.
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
  // The governor is set on a copy, so choosing a link for this one write does not change
  // foundByGovernor on the shared endpoint, which SwitchHeartbeat reads.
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
