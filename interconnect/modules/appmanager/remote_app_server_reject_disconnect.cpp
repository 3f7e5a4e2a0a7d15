// How a remote app server's connection ends: a request refused by the app or the peer (Reject), a
// disconnect of any level (Disconnect), the end of an AUTO request with its report, the BASIC
// level's disconnects, which wait for a service connection still under way, and service
// connection failures reported by the governor.
#include "appmanager/remote_app_server.h"

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_server_internal.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"

namespace rux {

using namespace remote_server;

// ---- ends of a connection ----

void RemoteAppServer::ReportLevelConnectionResult(int result, int level) {
  // Reports a BASIC or ADVANCED result through the owner. Without an endpoint the id is given as
  // 0, and without an owner nothing is reported.
  if (owner_) owner_->ConnectionResultCallback(endPoint_ ? endPoint_->endpointId : 0, nullptr, level, nullptr, result);
}

// Brings the ADVANCED level down and tells the owner, but reports no result code. Callers do that
// themselves with ReportLevelConnectionResult, some before this call and some after it.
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

// Common end of an AUTO request, whether it failed, was refused or had been connected. The report
// flag decides whether the owner also gets the result: Reject passes true, Disconnect false.
void RemoteAppServer::FinishAutoConnection(int result, bool report) {
  disconnectService(0);
  // Going back to Idle also cancels a pending request: a service result that arrives later reaches
  // ContinueRequestConnection, which ignores it in this state.
  service_state_ = ServiceConnectState::Idle;
  StopWaitTimer();
  // Read before the transition, because the cleanup further down depends on whether the connection
  // had been fully up.
  const int s = GetCurrentState(0);
  if (s != kStateDisconnected) {
    machines_[0]->TransitionToState(kStateDisconnected);
  } else {
    // No transition runs when the machine is already Disconnected, so the settings of the attempt
    // are dropped here directly.
    suppSetting_.reset();
    currSetting_.reset();
  }
  auto me = self();
  if (owner_) owner_->OnRequestConnectDisconnected(me);
  if (report && owner_) owner_->reportConnectionResult(me, result, nullptr);
  // The peer's addresses and its discovered service are cleared after a real connection; an
  // attempt that never reached Connected keeps them.
  if (s == kStateConnected && endPoint_) {
    endPoint_->unsetBonjourService();
    prev_peer_ip_.clear();
    softap_client_ip_.clear();
    softap_client_mac_.clear();
  }
  SetDefaultGovernor(nullptr);
}

// Levels 2 and 1 end their own connection and report -20 for that level. Other values are handled
// as AUTO, where FinishAutoConnection makes the report.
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
    // A message without a result code counts as a disconnect by the peer.
    // OnRequestBasicConnectDisconnected puts its own error code into the data so that this default
    // is not used.
    int result = IntOr(data, kKeyResultCode, kResPeerDisconnected);
    RUX_LOGI(kRemoteAppServerTag, "ProcessDisconnectThenGoToDisconnectedState, result %d", result);
    ReportLevelConnectionResult(result, level);
    return;
  }
  // For AUTO the app hears of the end through this callback, ahead of the teardown, and
  // FinishAutoConnection is told not to report a result as well.
  if (callback_) callback_->onDisconnection(appId_, endpointId());
  FinishAutoConnection(0, false);
}

// ---- BASIC disconnects ----

void RemoteAppServer::RequestDisconnectBasicConnection(int reason) {
  // Reason 2 ends the connection at once, in passive mode and without a notice to the peer. Other
  // reasons use active mode with a notice, and the path depends on how far the connection has
  // come.
  if (reason == 2) {
    TryDisconnectBasicConnection(false, kModePassive);
  } else if (!MachineIs(1, kStateDisconnected)) {
    RUX_LOGI(kRemoteAppServerTag, "%s: Basic conn is exchanging msg, wait connecting done",
             "RequestDisconnectBasicConnection");
    DisconnectBasicConnection(true, kModeActive);
  } else if (basic_phy_state_ == 1) {
    RUX_LOGI(kRemoteAppServerTag, "%s: basic_phy_block_stat_ ::Queue", "RequestDisconnectBasicConnection");
    // The value 1 means a service connection has been requested. Changing it to 2 cancels it:
    // DoRequestBasicConnection looks for 2 as it starts, resets it to 0 and reports a failure
    // instead of connecting.
    basic_phy_state_ = 2;
  } else {
    TryDisconnectBasicConnection(true, kModeActive);
  }
}

void RemoteAppServer::DisconnectBasicConnection(bool notice, int mode) {
  if (MachineIs(1, kStateDisconnected) && basic_phy_state_ == 0) return;
  // The detour through the BasicConn Thread puts the disconnect behind a service connection
  // already running there. The work itself then goes back to the App Thread.
  Post(base::threading::kBasicConnThread, [notice, mode](RemoteAppServer& s) {
    s.Post(base::threading::kAppThread,
           [notice, mode](RemoteAppServer& t) { t.DoDisconnectBasicConnection(notice, mode); });
  });
}

// Disconnects in the calling thread without waiting for the BasicConn Thread, and only logs when
// the level is already fully down.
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
  // Tested again although the callers have looked already, because the state can change while a
  // posted disconnect waits its turn.
  if (!MachineIs(1, kStateDisconnected) || basic_phy_state_ > 0) {
    machines_[1]->TransitionToState(kStateDisconnected);
    // The notice goes out before disconnectService takes the service connection down.
    if (notice) SendRemoteDisconnect(1, mode);
    basic_phy_state_ = 0;
    setBasicStatusToGovernor(false);
    disconnectService(1);
    machines_[1]->TransitionToState(kStateDisconnected);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "%s: basic already disconnected, nothing to do", "DoDisconnectBasicConnection");
  }
  // The app gets this call even when there was nothing left to disconnect.
  if (callback_) callback_->onDisconnection(appId_, endpointId(), 1);
}

void RemoteAppServer::OnRequestBasicConnectDisconnected(int errorCode) {
  RUX_LOGI(kRemoteAppServerTag, "%s: errorCode:%d", "OnRequestBasicConnectDisconnected", errorCode);
  Disconnect(1, Data({{kKeyResultCode, errorCode}}));
}

void RemoteAppServer::HandleConnectServiceResult(int result, int connType) {
  RUX_LOGI(kRemoteAppServerTag, "%s: appId %d endPointId 0x%x result %d connectType %d", "HandleConnectServiceResult",
           appId_, endpointId(), result, connType);
  // A result for the BASIC connection is dealt with completely here, success included, so it does
  // not fall through to the AUTO handling below.
  if (connType == basic_conn_type_ && basic_ctrl_up_) {
    if (result < 0) {
      disconnectService(1);
      // A level that is already Disconnected is not reported again, and the peer gets no second
      // notice.
      if (!MachineIs(1, kStateDisconnected)) {
        machines_[1]->TransitionToState(kStateDisconnected);
        connectionResultCallback(1, basic_comm_type_, kResLinkFailed);
        SendRemoteDisconnect(1, kModePassive);
      }
    }
    return;
  }
  // The rest concerns AUTO, for which RequestAutoConnection sets adv_comm_type_ to 0. Results that
  // are not negative, or that arrive while an ADVANCED type is set, end here.
  if (result >= 0 || adv_comm_type_ != 0) return;
  if (MachineIs(0, kStateDisconnected)) {
    RUX_LOGW(kRemoteAppServerTag, "ignore connection error in disconnected status.");
  } else if ((connType == 4 && DefaultGovernor() == port_->Bt()) ||
             (connType == 32 && DefaultGovernor() == port_->Coap())) {
    RUX_LOGI(kRemoteAppServerTag, "send MSG_DATA_LOCAL_DISCONNECT_QUIETLY msg");
    // The failure is handed to the AUTO machine as a message, so its current state decides how to
    // end the connection.
    Send(0, MSG_DATA_LOCAL_DISCONNECT_QUIETLY);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "ignore connection error as connectType:%x not same as current governor", connType);
  }
}

}  // namespace rux
