// The remote app client's connection messages: decoding what the peer sends (retransmissions
// dropped), a connection request matched to its device and taken in DISCONNECTED or repeated in a
// later state (another device's request refused at that device alone), and the messages sent to
// the peer.
#include "appmanager/remote_app_client.h"

#include <exception>

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_client_internal.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "common/conn_msg_utils.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"

namespace rux {

using namespace remote_client;

// Decodes one message written to the connect attribute, drops it if it is a repeat, and turns the
// rest into events for the app thread. The state machine is not touched here: apart from the
// setting stored below, the work happens when processMessage runs the posted event. A null peer is
// allowed; endPoint_ then counts as the writer.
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
  // The check comes before any record is stored or event posted. In the states after DISCONNECTED
  // a second request ends the connection through handleRepeatedRequest, so a mere retransmission
  // that got past this point would tear down a connection that is being set up.
  if (connTaken_.Repeat(msg.name, ts)) {
    RUX_LOGD(kRemoteAppClientTag, "Receive the same message retransmitted, not handle");
    return;
  }
  RUX_LOGI(kRemoteAppClientTag, "OnConnectMsgReceived Msg: [===== %s ====]", msg.name.c_str());

  if (msg.name == "MSG_CON_REQUEST_CONNECTION") {
    // The request is posted from inside buildConnectRequest, after its record is stored; a payload
    // that does not decode posts nothing.
    if (buildConnectRequest(msg.payload, msg.ver, writer))
      RUX_LOGD(kRemoteAppClientTag, "requestConnection: send MSG_CON_REQUEST_CONNECTION");
    return;
  }
  if (msg.name == "MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS" || msg.name == "MSG_DATA_REMOTE_P2P_GO_START_SUCCESS") {
    // The setting is replaced before the event is posted, so whatever runs for the event already
    // finds the new one.
    currSetting_ = AppCurrSetting::Parse(protobuf, msg.payload);
    post(MsgTypeFromString(msg.name));
    return;
  }
  if (msg.name == "MSG_CON_CONNECT_GOVERNOR_CHANGED") return;
  post(MsgTypeFromString(msg.name));
}

// Decodes the request, decides which endpoint is asking, decrypts both settings and stores the
// result in requests_ under a new id. The posted event carries just that id; takeRequest exchanges
// it for the record later. False is returned when the payload does not decode, and in that case
// nothing is stored or posted.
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
    // Three leading characters decide, and both hashes must have that many, so an empty or shorter
    // hash counts as no statement and not as a mismatch. With own "a1b2c3", a request naming
    // "a1b9" is taken as the same device and one naming "a1c2" as another.
    const bool names_other = req.idHash.size() >= 3 && own.size() >= 3 && req.idHash.compare(0, 3, own, 0, 3) != 0;
    if (names_other || !writer->isSameEndpoint(endPoint_)) {
      requester = writer;
      // It spoke this client's encoding.
      if (requester->verMajor == 0) {
        // Only an unset version is filled in; a version the writer's endpoint already has is kept.
        requester->verMajor = endPoint_->verMajor;
        requester->verMinor = endPoint_->verMinor;
      }
    }
  }
  // Without an endpoint of its own this client skips the test above, and the writer stands as the
  // requester.
  if (!requester) requester = writer;
  // The version is packed with the major number in bits 8 to 15 and the minor in the low 8 bits:
  // 0x0102 gives 1 and 2, which selects the base64 form below, while 0x0101 gives 1 and 1, which
  // selects the older one.
  const int major = (ver >> 8) & 0xFF;
  const int minor = ver & 0xFF;
  RUX_LOGD(kRemoteAppClientTag, "OnConnectMsgReceived remoteVersionMajor = %d", major);
  RUX_LOGD(kRemoteAppClientTag, "OnConnectMsgReceived remoteVersionMinor = %d", minor);
  // Turns a setting as sent into plain text. It uses the requester's key, so it may only be called
  // once the requester is settled. The fallback to the text as sent exists for 1.0 and 1.1 alone;
  // in the base64 form the result of the decryption is taken as it is.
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
  // This only reports the odd number; what is stored below is req.security, not the raw value.
  if (req.securityOutOfRange) {
    RUX_LOGE(kRemoteAppClientTag, "Invalid security mode %u, set to NONE", req.rawSecurity);
  }
  RUX_LOGD(kRemoteAppClientTag, "Connect Msg security %d", static_cast<int>(req.security));
  // These fields are written on the endpoint when the message arrives, before the posted event is
  // handled. If the requester is endPoint_, the client's own peer is updated at once. An empty
  // hash leaves the known one in place.
  requester->name = req.name;
  if (!req.idHash.empty()) requester->setIdHash(req.idHash);
  requester->secMode = req.security;
  record.requester = requester;
  // The writer is kept apart from the requester because processRequestInDisconnected reads the
  // transport from it: its governor, link address and Bonjour service.
  record.writer = writer ? writer : requester;

  int64_t id;
  {
    // requests_ is also used on the app thread, by takeRequest and handleRepeatedRequest. The lock
    // covers the id and the insertion together and is released before the event is posted.
    std::lock_guard<std::mutex> lock(requestMutex_);
    id = nextRequestId_++;
    requests_.emplace(id, std::move(record));
  }
  auto data = std::make_shared<FlexMap>();
  (*data)[kKeyRequest] = id;
  post(MSG_CON_REQUEST_CONNECTION, data);
  return true;
}

// Moves the record out of requests_, so an id can be redeemed once; a second event with the same
// id gets false. On false, out is left as it was.
bool RemoteAppClient::takeRequest(const std::shared_ptr<FlexMap>& data, ConnectRequest* out) {
  if (!data) {
    RUX_LOGE(kRemoteAppClientTag, "Request connection data is nullptr");
    return false;
  }
  auto it = data->find(kKeyRequest);
  // get_if yields null when the value holds another type, so a malformed event ends in the log
  // line below and not in an exception.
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

// Checks a stored request and, if it passes, tells the app and moves to INITIATED. 0 means the
// request was dropped: no record, another device, or an unsupported transport. 1 means it was
// dealt with, which includes the failures that leave the client in DISCONNECTED.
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
  // A writer without a governor gives -1 and so ends in the default branch, where the request is
  // dropped without an answer to the peer.
  const int conn_type = governor ? governor->GetConnType() : -1;
  switch (conn_type) {
    case kConnTypeBle:
    case kConnTypeBt:
    case kConnTypeBr:
      endPoint_->foundByGovernor = governor;
      // The request may have come in on another endpoint object for the same device. Its address
      // is adopted so that endPoint_ matches the link in use, but an empty one does not overwrite
      // a known address.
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
  // The peer's current setting stays with this client, while its target setting goes to the
  // parent.
  if (parent_) parent_->currSetting_ = target;
  // The settings are logged in their log form only: the texts as sent may hold a Wi-Fi password.
  RUX_LOGD(kRemoteAppClientTag, "Proc curr_setting %s", currSetting_ ? currSetting_->ToJson().c_str() : "(none)");
  RUX_LOGD(kRemoteAppClientTag, "Proc target_setting %s", target ? target->ToJson().c_str() : "(none)");

  const std::string verification = takeVerification();
  RUX_LOGI(kRemoteAppClientTag, "endpoint vb_.size() = %d", static_cast<int>(verification.size()));
  const std::string compare = CompareNumber(verification);
  if (!compare.empty()) {
    // Set while still in DISCONNECTED. This works because enterState clears the flag on entering
    // that state, not on leaving it.
    endPoint_->transEncryptEnabled = true;
    RUX_LOGI(kRemoteAppClientTag, "endpoint setTransEncryptEnabled.");
  }
  RUX_LOGI(kRemoteAppClientTag, "endpoint getSecurityMode = %d", static_cast<int>(endPoint_->secMode));

  // Both settings are dereferenced from here on. If either did not parse, the peer gets a
  // disconnect, the app gets a failed result, and the state stays DISCONNECTED.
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
  const CertInfo cert = endPoint_->getCertInfo();
  info.certCommonName = cert.commonName;
  info.certExpiryTime = cert.expiryTime;
  if (callback_) {
    try {
      // The app is told before the transition. A standard exception thrown by it therefore leaves
      // the client in DISCONNECTED, although the message counts as handled.
      callback_->onConnectionInitiated(appId_, endPoint_->endpointId, &info, compare, currSetting_->appPrivSetting);
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppClientTag, "Exception %s", e.what());
      return 1;
    }
  }
  TransitionToState(kStateConnectionInitiated);
  return 1;
}

// Handles a request that arrives in a state after DISCONNECTED. The record is only looked at, not
// taken, because the same device's request is posted again below under the same id.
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
    // Another device's record is removed here, since no later event will redeem it. The same
    // device's record must stay for takeRequest.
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
  // Posted and not called directly, so that processMessage starts afresh and picks its handler by
  // the state reached above.
  post(MSG_CON_REQUEST_CONNECTION, data);
}

// Sends to this client's own peer, in the encoding that peer uses and with a time stamp. 0 means
// success; -1 stands for an empty name, a failed encoding or no notify function. The callers in
// the state machine ignore the result, so a failed send does not hold back a transition.
int RemoteAppClient::sendConnectMsg(const std::string& name, const std::string& payload) {
  if (name.empty()) {
    RUX_LOGE(kRemoteAppClientTag, "%s, msg is empty", "sendConnectMsg");
    return -1;
  }
  std::string bytes;
  try {
    // A new stamp is drawn for each send. The receiving side above recognises retransmissions by
    // name and stamp, so a reused stamp could make a peer that filters likewise drop the message.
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

// Sends to a given endpoint, which need not be this client's peer. It uses the reduced encoding
// without a stamp and encrypts with the target's key, so a refusal can reach another device
// without touching endPoint_.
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

}  // namespace rux
