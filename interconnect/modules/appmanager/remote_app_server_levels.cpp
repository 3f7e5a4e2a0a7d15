// The remote app server's three level machines (AUTO, BASIC, ADVANCED): what entering and leaving
// a state does, and the handler of each state. The reject and disconnect cases that several states
// share are one function each.
#include "appmanager/remote_app_server.h"

#include "appmanager/remote_app_server_internal.h"
#include "base/log/rux_log.h"
#include "common/app_types.h"
#include "common/conn_msg_utils.h"

namespace rux {

using namespace remote_server;

// Applies the side effects of entering a state. connStatus_ is one value for all three levels, so
// it shows the state of whichever level moved last. Only disconnected and connected do more than
// record it: disconnected clears the settings, connected reports the result of its level.
int RemoteAppServer::StatusEnterCallback(int level, int state) {
  RUX_LOGD(kRemoteAppServerTag, "StatusEnterCallback %d %d", level, state);
  static const int kStatus[] = {kConnStatusDisconnected,   kConnStatusInitiated,    kConnStatusLocalAccepted,
                                kConnStatusRemoteAccepted, kConnStatusBothAccepted, kConnStatusConnected};
  // kStatus is indexed by the state number, so its order must follow the state constants: index 0
  // is disconnected, index 5 connected. A state outside 0 to 5 leaves connStatus_ as it was.
  if (state >= 0 && state <= 5) connStatus_ = kStatus[state];
  if (state == kStateDisconnected) {
    idle_ = true;
    // The reset does not depend on the level, so code that can run later has to test currSetting_
    // for null, as BothAccepted and SwitchHeartbeat do.
    currSetting_.reset();
    suppSetting_.reset();
  } else if (state == kStateConnected) {
    storeEndPoint();
    paired_in_session_ = false;
    if (level == 2) {
      // Only a pending 1 moves on to 2. A 0 stays 0, which StatusExitCallback reads as no advanced
      // request.
      if (adv_request_state_ == 1) adv_request_state_ = 2;
      connectionResultCallback(2, adv_comm_type_, kResOk);
      // Success has already been reported by now, so a failed secondary channel is only logged and
      // the level stays connected.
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
          // The endpoint's address replaces the one in the setting before v4 is read from it. With
          // an empty endpoint address the setting's own value is reported, and for a comm type
          // other than kIp both strings stay empty.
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

// Only leaving the connected state has an effect: it stops the heartbeat of that level, using the
// peer address that SwitchHeartbeat kept when it started it.
int RemoteAppServer::StatusExitCallback(int level, int state) {
  RUX_LOGD(kRemoteAppServerTag, "StatusExitCallback %d", state);
  if (state == kStateConnected) {
    SwitchHeartbeat(0, level);
    if (adv_request_state_ != 0 && endPoint_ && endPoint_->inviteAbility)
      RUX_LOGI(kRemoteAppServerTag, "invite connected exit");
  }
  return 1;
}

// Chooses between connected and a wait for the physical link once the second accept is in,
// whichever side gave it. Level 1 never waits, level 2 waits unless its link is already on, and
// level 0 waits only for P2P or SoftAP.
void RemoteAppServer::BothAccepted(int level) {
  if (level == 2) {
    if (adv_link_on_) {
      machines_[2]->TransitionToState(kStateConnected);
    } else {
      // The context string decides which machine a timeout reaches: OnTimer maps kTimerAdvanced to
      // level 2 and other contexts to level 0. The expiry then ends the both-accepted state
      // through EndOnDisconnect.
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

namespace {

// Both text tables are indexed by state without a range check, so callers must pass 0 to 5 and a
// new state needs an entry in each.
const char* const kStateTexts[] = {"Disconnected State ",
                                   "Connection Initiated State ",
                                   "Connection Local Accepted State",
                                   "Connection Remote Accepted State",
                                   "Connection BothAccepted State",
                                   "Connected State"};
const char* const kUnknownStateTexts[] = {"",
                                          "ConnectionInitiated State",
                                          "Connection Local Accepted State",
                                          "Connection Remote Accepted State",
                                          "Connection Both Accepted State",
                                          "Connected State"};

void TraceStateMessage(int state, int msg) {
  RUX_LOGD(kRemoteAppServerTag, "%s, message = %s", kStateTexts[state], MsgTypeToString(static_cast<uint32_t>(msg)));
}

// Returns 0 for a message that was not handled, where the handlers return 1 for one they consumed.
int UnknownStateMessage(int state, int msg) {
  RUX_LOGE(kRemoteAppServerTag, "%s, Unknown Msg=%d", kUnknownStateTexts[state], msg);
  return 0;
}

}  // namespace

// Returns true if the message was a reject and has been dealt with. Only a local reject is sent to
// the peer; the peer's own reject is not echoed back.
bool RemoteAppServer::EndOnReject(int level, int msg) {
  if (msg == MSG_CON_LOCAL_REJECT_CONNECTION) {
    SendRejectToRemote(level);
  } else if (msg != MSG_CON_REMOTE_REJECT_CONNECTION) {
    return false;
  }
  Reject(level);
  return true;
}

// Only a local disconnect is announced to the peer, as an active end. The other cases end this
// side without a message from here, and data carries the result code on to Disconnect, such as
// kResLinkFailed from OnTimer. False leaves the message to the caller.
bool RemoteAppServer::EndOnDisconnect(int level, int msg, const MsgData& data) {
  switch (msg) {
    case MSG_CON_LOCAL_DISCONNECT:
      SendDisconnectRequestToRemote(level, kModeActive);
      break;
    case MSG_CON_REMOTE_DISCONNECT:
    case MSG_DATA_CONNECTION_LOST:
    case MSG_DATA_LOCAL_DISCONNECT_QUIETLY:
    case MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT:
      break;
    default:
      return false;
  }
  Disconnect(level, data);
  return true;
}

int RemoteAppServer::HandleDisconnectedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateDisconnected, msg);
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
    // The level comes from the message data, not from the machine's own level, and a message
    // without the key counts as level 0.
    const int l = IntOr(data, kKeyConnLevel, 0);
    RUX_LOGI(kRemoteAppServerTag, "Local disconnect in disconnected state for level %d", l);
    if (l == 0) {
      // A request that waits for its service connection would never hear of it again: that
      // result is dropped as cancelled. It ends here with a result the app can retry on.
      const bool waiting = service_state_ == ServiceConnectState::Connecting && wifi_prepared_;
      if (waiting) {
        RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, request connection ended while its service connects", appId_,
                 endpointId());
        wifi_prepared_ = false;
      }
      FinishAutoConnection(waiting ? kResLost : 0, waiting);
    }
    if (l == 2) disconnecting_adv_ = false;
    return 1;
  }
  RUX_LOGW(kRemoteAppServerTag, "Disconnected State, ignore message=%s", MsgTypeToString(static_cast<uint32_t>(msg)));
  return 0;
}

// Neither side has accepted yet, so the first accept picks the half-accepted state. A local accept
// is also sent to the peer, while a remote one only moves the machine.
int RemoteAppServer::HandleConnectionInitiatedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateConnectionInitiated, msg);
  switch (msg) {
    case MSG_CON_LOCAL_ACCEPT_CONNECTION:
      SendAcceptToRemote(level);
      machines_[level]->TransitionToState(kStateConnectionLocalAccepted);
      return 1;
    case MSG_CON_REMOTE_ACCEPT_CONNECTION:
      machines_[level]->TransitionToState(kStateConnectionRemoteAccepted);
      return 1;
    case MSG_CON_UPDATE_CURRENT_SETTING:
      SendCurrSettingUpdate();
      return 1;
    default:
      if (EndOnReject(level, msg) || EndOnDisconnect(level, msg, data)) return 1;
      return UnknownStateMessage(kStateConnectionInitiated, msg);
  }
}

int RemoteAppServer::HandleConnectionLocalAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateConnectionLocalAccepted, msg);
  if (msg == MSG_CON_REMOTE_ACCEPT_CONNECTION) {
    BothAccepted(level);
    return 1;
  }
  if (EndOnReject(level, msg) || EndOnDisconnect(level, msg, data)) return 1;
  return UnknownStateMessage(kStateConnectionLocalAccepted, msg);
}

// The local accept completes the pair here, but the peer has not heard of it yet, so it is sent
// before BothAccepted moves the machine on.
int RemoteAppServer::HandleConnectionRemoteAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateConnectionRemoteAccepted, msg);
  if (msg == MSG_CON_LOCAL_ACCEPT_CONNECTION) {
    SendAcceptToRemote(level);
    BothAccepted(level);
    return 1;
  }
  if (EndOnReject(level, msg)) {
    // The peer had accepted already: it is told that the connection ends.
    SendDisconnectRequestToRemote(level, kModeActive);
    Disconnect(level, data);
    return 1;
  }
  if (EndOnDisconnect(level, msg, data)) return 1;
  return UnknownStateMessage(kStateConnectionRemoteAccepted, msg);
}

// Waits for the link to come up. Success leads to connected, a reported failure to Reject, and the
// timer's timeout to EndOnDisconnect. Reject messages are not expected any more and count as
// unknown.
int RemoteAppServer::HandleConnectionBothAcceptedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateConnectionBothAccepted, msg);
  switch (msg) {
    case MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS:
      // Runs before the transition, so the client address has been processed by the time entry to
      // connected reports the result.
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
    default:
      if (EndOnDisconnect(level, msg, data)) return 1;
      return UnknownStateMessage(kStateConnectionBothAccepted, msg);
  }
}

int RemoteAppServer::HandleConnectedState(int level, int msg, std::shared_ptr<FlexMap> data) {
  TraceStateMessage(kStateConnected, msg);
  switch (msg) {
    case MSG_CON_UPDATE_CURRENT_SETTING:
      SendCurrSettingUpdate();
      return 1;
    // Must stay ahead of EndOnDisconnect, which also takes this message but would not tell the
    // peer. A lost heartbeat does not come this way: OnConnectionLost sends the quiet disconnect
    // instead.
    case MSG_DATA_CONNECTION_LOST:
      // The link went under a live connection: the peer hears of it as a passive end.
      SendDisconnectRequestToRemote(level, kModePassive);
      Disconnect(level, data);
      return 1;
    // Needs its own case because EndOnDisconnect accepts the timeout too, and a late expiry would
    // then end a live connection.
    case MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT:  // only a wait for the link ends on it
      return UnknownStateMessage(kStateConnected, msg);
    default:
      if (EndOnDisconnect(level, msg, data)) return 1;
      return UnknownStateMessage(kStateConnected, msg);
  }
}

}  // namespace rux
