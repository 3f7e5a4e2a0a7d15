// The remote app client's five-state machine (DISCONNECTED, INITIATED, LOCAL ACCEPTED, REMOTE
// ACCEPTED, CONNECTED): what entering and leaving a state does, the handler of each state, and the
// report of a connection that reached CONNECTED. The reject and disconnect cases that several
// states share are one function each.
#include "appmanager/remote_app_client.h"

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_client_internal.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/conn_msg_utils.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"

namespace rux {

using namespace remote_client;

// ---- state machine ----

void RemoteAppClient::ClientState::Enter() { owner_->enterState(index_); }
// The state objects hold no logic of their own; they pass their index to the owner, which does the
// work for all five states.
void RemoteAppClient::ClientState::Exit() { owner_->exitState(index_); }

// Gives -1 while the machine has no current state; processMessage then logs the message and drops
// it. The cast requires that the machine is filled with ClientState objects only.
int RemoteAppClient::GetCurrentState() const {
  auto* current = static_cast<const ClientState*>(machine_.current());
  return current ? current->index() : -1;
}

// The index of the target state doubles as the event number given to the machine.
void RemoteAppClient::TransitionToState(int index) {
  RUX_LOGI(kRemoteAppClientTag, "Remote client TransitionToState from state = %s to state %s",
           AppConnStateName(GetCurrentState()), AppConnStateName(index));
  machine_.ProcessEvent(index);
}

// Keeps connStatus_ in step with the state machine, so the status has to change through a
// transition and not by hand.
void RemoteAppClient::enterState(int index) {
  switch (index) {
    case kStateDisconnected:
      RUX_LOGD(kRemoteAppClientTag, "DisconnectedState enter");
      connStatus_ = kRemoteStatusDisconnected;
      // Cleared on entry, because processRequestInDisconnected may set it again for the next
      // connection before that state is left.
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

// CONNECTED is the one state with something to undo: the heartbeat that onConnectedEnter switched
// on.
void RemoteAppClient::exitState(int index) {
  if (index != kStateConnected) return;
  SwitchHeartbeat(0, 0);
  RUX_LOGD(kRemoteAppClientTag, "ConnectedState Exit");
}

// Queues a message for the app thread, where processMessage runs it. The captured shared pointer
// keeps the client alive until then, which requires that the client is owned by a shared_ptr;
// otherwise shared_from_this throws.
void RemoteAppClient::post(int msgType, std::shared_ptr<FlexMap> data) {
  auto self = std::dynamic_pointer_cast<RemoteAppClient>(shared_from_this());
  base::threading::CThreadManager::GetInstance().PostCaught(
      kAppThreadId, kRemoteAppClientTag,
      [self, msgType, data = std::move(data)] { self->processMessage(msgType, data); });
}

// Picks the handler by the state read at the start, so one message goes to one handler even if
// that handler changes the state. The handled value is only logged; a message that no handler
// wants is dropped, not kept for a later state.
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

// Handles a reject from either side: the peer is told about a local one, while a remote one is not
// echoed. Any other message returns false without side effects, so callers can try this first and
// go on to handleLaterStateMessage.
bool RemoteAppClient::endOnReject(int msg) {
  if (msg == MSG_CON_LOCAL_REJECT_CONNECTION) {
    sendConnectMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "");
  } else if (msg != MSG_CON_REMOTE_REJECT_CONNECTION) {
    return false;
  }
  reportConnectionResult(kRemoteResultRejected);
  TransitionToState(kStateDisconnected);
  return true;
}

// Shared by the four states after DISCONNECTED. True says that the message belongs here, not that
// it succeeded: a request refused because it came from another device also returns true.
bool RemoteAppClient::handleLaterStateMessage(int msg, const std::shared_ptr<FlexMap>& data) {
  switch (msg) {
    case MSG_CON_REQUEST_CONNECTION:
      handleRepeatedRequest(data);
      return true;
    case MSG_CON_LOCAL_DISCONNECT:
      // The peer is told before handleDisconnection runs. The two messages below end the
      // connection in the same way but send nothing: one came from the peer itself, the other is
      // the quiet variant.
      sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
      handleDisconnection();
      return true;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
      handleDisconnection();
      return true;
    case MSG_APP_DATA_RECEIVED:
      payloadReceivedCallback(data);
      return true;
    default:
      return false;
  }
}

// Accepts nothing but a connection request. Messages left over from a connection that has ended,
// such as a late accept or reject, are logged and dropped here, so they cannot affect the next
// one.
int RemoteAppClient::handleDisconnected(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Disconnected State, message = %s", MsgTypeToString(static_cast<uint32_t>(msg)));
  if (msg == MSG_CON_REQUEST_CONNECTION) return processRequestInDisconnected(data);
  RUX_LOGE(kRemoteAppClientTag, "Disconnected State, Unknown Msg=%d", msg);
  return 0;
}

// Nobody has accepted yet, and either side may be first. A local accept leads to LOCAL ACCEPTED
// and then, with the peer's accept, to CONNECTED; a remote accept leads to REMOTE ACCEPTED and
// then, with the local accept, to CONNECTED.
int RemoteAppClient::handleInitiated(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Initiated State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  if (msg == MSG_CON_LOCAL_ACCEPT_CONNECTION) {
    // The name is written from the receiver's point of view: what is a local accept here is a
    // remote accept for the peer.
    sendConnectMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "");
    TransitionToState(kStateConnectionLocalAccepted);
    return 1;
  }
  if (msg == MSG_CON_REMOTE_ACCEPT_CONNECTION) {
    TransitionToState(kStateConnectionRemoteAccepted);
    return 1;
  }
  if (endOnReject(msg) || handleLaterStateMessage(msg, data)) return 1;
  RUX_LOGE(kRemoteAppClientTag, "ConnectionInitiated State, Unknown Msg=%d", msg);
  return 0;
}

// Only the peer's accept is still awaited. A second local accept is not handled in this state, so
// it is logged as unknown and the peer is not sent another accept.
int RemoteAppClient::handleLocalAccepted(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Local Accepted State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  if (msg == MSG_CON_REMOTE_ACCEPT_CONNECTION) {
    TransitionToState(kStateConnected);
    return 1;
  }
  if (endOnReject(msg) || handleLaterStateMessage(msg, data)) return 1;
  RUX_LOGE(kRemoteAppClientTag, "Connection Local Accepted State, Unknown Msg=%d", msg);
  return 0;
}

// The peer has accepted and the local answer is awaited. A local accept therefore goes straight to
// CONNECTED, after the peer has been told.
int RemoteAppClient::handleRemoteAccepted(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connection Remote Accepted State, message = %s",
           MsgTypeToString(static_cast<uint32_t>(msg)));
  if (msg == MSG_CON_LOCAL_ACCEPT_CONNECTION) {
    sendConnectMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "");
    TransitionToState(kStateConnected);
    return 1;
  }
  // By the time this returns true, the result has been reported and the state is DISCONNECTED.
  // After a local reject the peer gets the reject first and the disconnect second.
  if (endOnReject(msg)) {
    // The peer had accepted already: it is told that the connection ends.
    sendConnectMsg("MSG_CON_REMOTE_DISCONNECT", "");
    handleDisconnection();
    return 1;
  }
  if (handleLaterStateMessage(msg, data)) return 1;
  RUX_LOGE(kRemoteAppClientTag, "Connection Remote Accepted State, Unknown Msg=%d", msg);
  return 0;
}

int RemoteAppClient::handleConnected(int msg, const std::shared_ptr<FlexMap>& data) {
  RUX_LOGD(kRemoteAppClientTag, "Connected State, message = %s", MsgTypeToString(static_cast<uint32_t>(msg)));
  // A lost link ends the connection as a local disconnect does: the peer is told. A repeated
  // request is tested for its device first: another device's request must not end the live
  // connection.
  if (msg == MSG_DATA_CONNECTION_LOST) msg = MSG_CON_LOCAL_DISCONNECT;
  // endOnReject is not tried in this state, so a reject that arrives once the connection is up is
  // logged as unknown and does not end it.
  if (handleLaterStateMessage(msg, data)) return 1;
  RUX_LOGE(kRemoteAppClientTag, "Connected State, Unknown Msg=%d", msg);
  return 0;
}

// ---- CONNECTED ----

void RemoteAppClient::onConnectedEnter() {
  RUX_LOGD(kRemoteAppClientTag, "ConnectedState enter");
  connStatus_ = kRemoteStatusConnected;
  storeEndPoint();
  // Paired with the call in exitState that passes 0, 0 when CONNECTED is left.
  SwitchHeartbeat(1, 0);
  // The governor is an atomic pointer; loading it once makes the null test and the call below work
  // on the same value.
  IGovernor* governor = endPoint_ ? endPoint_->foundByGovernor.load() : nullptr;
  if (governor && governor->GetConnType() == kConnTypeCoap) peerIp_ = endPoint_->getBonjourIp();
  if (!currSetting_) {
    RUX_LOGE(kRemoteAppClientTag, "parent_->getCurrSetting() is null");
    return;
  }
  // For an IP connection the address seen on the link replaces the one in the peer's setting. This
  // has to come before the lookup below, which would otherwise report the address the peer sent.
  if (currSetting_->commType == static_cast<uint32_t>(AppCommType::QUV_COMM_TYPE_IP) && !peerIp_.empty()) {
    currSetting_->setting[IP_IPV4_ADDR] = peerIp_;
    RUX_LOGD(kRemoteAppClientTag, "update currsetting COMM_TYPE_IP ip: %s", peerIp_.c_str());
  }
  std::string ipv4, ipv6;
  // A missing address is no error: the string stays empty, and buildEndpointInfo can fall back to
  // the Bonjour address.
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

// Puts the zero address in place of an empty one, so the app gets a well-formed value in both
// fields. endPoint_ must be set.
void RemoteAppClient::fillAddresses(AppEndPointInfo* info) const {
  info->mac = endPoint_->wifiAddr.empty() ? kZeroMac : endPoint_->wifiAddr;
  info->btAddr = endPoint_->linkAddr.addr.empty() ? kZeroMac : endPoint_->linkAddr.addr;
}

AppEndPointInfo RemoteAppClient::buildEndpointInfo(const std::string& ipv4, const std::string& ipv6) const {
  RUX_LOGD(kRemoteAppClientTag, "ipv4:%s, ipv6:%s", ipv4.c_str(), ipv6.c_str());
  AppEndPointInfo info;
  // The major version goes in the upper 16 bits and the minor in the lower: 1.4 becomes
  // 0x00010004, which is 65540.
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

}  // namespace rux
