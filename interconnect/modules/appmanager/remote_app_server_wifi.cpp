// The remote app server's Wi-Fi link events: the station on this device's soft access point, the
// ADVANCED link coming up or going down, the soft-AP link of a peer of the old protocol, and the
// local disconnects of the ADVANCED level.
#include "appmanager/remote_app_server.h"

#include "appmanager/remote_app_server_internal.h"
#include "base/log/rux_log.h"
#include "common/app_types.h"

namespace rux {

using namespace remote_server;

// A station joining ends the wait timer and leaves its addresses for later use before the level 0
// machine is told. On leaving, the comparison with the kept address only picks the log line; the
// disconnect message is posted in both cases.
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

// Moves a coap connection to the station's new address. With another default governor or no
// endpoint there is nothing to move, and only the log lines run.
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
      // Has to run while the endpoint's record still holds the old address. The call is an
      // argument of the log statement, so removing the log would remove the disconnect with it;
      // the reconnect below is written the same way.
      RUX_LOGI(kRemoteAppServerTag, "disconnect prev coap connection, ret:%d",
               port_->DisconnectService(appId_, endPoint_, 0));
      record.texts[3] = ip;
      record.texts[6].clear();
      prev_peer_ip_ = old;
      // The record is a local copy, so the new address counts only once it is set back, and that
      // must happen before ConnectService uses the endpoint.
      endPoint_->setBonjourService(record);
      RUX_LOGI(kRemoteAppServerTag, "reconnect with new coap client, ret:%d",
               port_->ConnectService(appId_, endPoint_, 0));
    }
  }
  RUX_LOGI(kRemoteAppServerTag, "ReqConn: FINISH: %lldms",
           static_cast<long long>(GetSteadyTimeMs() - request_start_ms_));
}

// Records the link first and then lets the state of the level 2 machine decide what follows: start
// a request, report the link, or just keep it noted. The connected path needs endPoint_ to be set;
// the other path goes to OnAdvancedWifiLinkDown, which copes without one.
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
  // An endpoint of the newer version gets the same value that OnV1SoftApClientStatusChanged
  // writes; an older one gets the other.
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
    // With no negotiation under way, this side makes the request itself only if it was not invited
    // and its last started role is 1. An invited side just logs.
    if (!wasInvited && wifi_ && wifi_->startedRole() == 1) {
      RUX_LOGI(kRemoteAppServerTag, "RequestAdvancedConnection with P2P GC");
      AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
      // Without a stored security type for level 2 the request uses 0, the type that
      // doVerifySecurity handles by pairing. Using find avoids adding an entry to the map.
      auto it = secTypeByLevel_.find(2);
      RequestAdvancedConnection(app ? app->commSetting_ : commSetting_, app ? app->commDataType_ : commDataType_,
                                it == secTypeByLevel_.end() ? 0 : it->second);
    } else if (wasInvited) {
      RUX_LOGI(kRemoteAppServerTag, "softAp client was connected pre negociation for invite");
    }
  } else if (s == kStateConnectionBothAccepted) {
    // Both sides have already agreed, so the link was the last thing awaited. In states such as
    // LOCAL_ACCEPTED the link is only remembered through adv_link_on_.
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
  // A loss is news only if nobody asked for it. After a local disconnect or a remote rejection the
  // message is left out, and both flags are then reset so that the next unexpected loss is
  // reported again.
  if (!disconnecting_adv_ && !remote_rejected_adv_)
    Send(2, MSG_DATA_CONNECTION_LOST, Data({{kKeyResultCode, errorCode}, {kKeyConnLevel, 2}}));
  disconnecting_adv_ = false;
  remote_rejected_adv_ = false;
  if (endPoint_) endPoint_->unsetBonjourService();
}

// Reports through connectionResultCallback directly and sends nothing to the level 2 machine. The
// store argument decides whether the endpoint is also written to storage.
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
  // Ignores a repeated disconnect and one from a different peer, so each link that came up is
  // reported as lost at most once here.
  if (!adv_link_on_ || peer_ip_ != peerIp) return;
  adv_link_on_ = false;
  RUX_LOGI(kRemoteAppServerTag, "V1 Notify ConnectionStatus as p2p link disconnected");
  // Uses the comm type kept when the link came up, so it has to run before adv_comm_type_ is
  // reset.
  connectionResultCallback(2, adv_comm_type_, kResPeerDisconnected);
  adv_conn_type_ = -1;
  adv_comm_type_ = 0;
  endPoint_->unsetBonjourService();
}

void RemoteAppServer::LocalDisconnectAdvancedConnection(int reason) {
  RUX_LOGI(kRemoteAppServerTag, "local disconnect advanced");
  // OnAdvancedWifiLinkDown resets this flag. Set with no link up, it would linger and silence the
  // loss of a later link.
  if (adv_link_on_) disconnecting_adv_ = true;
  int msg = MSG_CON_LOCAL_DISCONNECT;
  // Reason 2 is passed on as a disconnect by the peer. Reason 4 keeps the local message but first
  // takes the channel down, so the default governor has already left level 2 when the posted
  // message is handled. Other reasons send the local message alone.
  if (reason == 2) {
    msg = MSG_CON_REMOTE_DISCONNECT;
  } else if (reason == 4) {
    RUX_LOGI(kRemoteAppServerTag, "%s, wlan closed, tear down advanced control channel",
             "LocalDisconnectAdvancedConnection");
    OnControlChannelTearDown(2);
  }
  Send(2, msg, Data({{kKeyConnLevel, 2}}));
}

// Handles the message on the caller's thread before returning, ahead of anything still queued for
// level 2 on the App Thread.
void RemoteAppServer::disconnectAdvancedSync() {
  RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, epId:%d disconnectAdvancedSync", appId_, endpointId());
  machines_[2]->processMessage(MSG_CON_LOCAL_DISCONNECT, Data({{kKeyConnLevel, 2}}));
}

}  // namespace rux
