// The remote app server's service connection to the peer: the governor it goes through, the AUTO
// connection run on the BasicConn Thread, the notifications and device information that bring a
// level's control channel up, the security step it then runs (pairing or the account handshake),
// the secondary ADVANCED control channel, and the teardown of each.
#include "appmanager/remote_app_server.h"

#include "appmanager/remote_app_server_internal.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/app_types.h"

namespace rux {

using namespace remote_server;

// The bits of discType are tested in a fixed order, 2 before 1, so an endpoint found both ways (3)
// gets the coap governor and one with only bit 1 gets BT. A value with neither bit, such as 4, or
// a missing endpoint (read as 0) clears the default governor, so that a stale one from an earlier
// request is not used.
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

// Starts only from Idle. The state becomes Connecting before the work is posted, so a second call
// made before the BasicConn Thread has run is refused as well. The outcome comes back through
// ContinueRequestConnection on the App Thread, not through a return value.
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
  // The number ties the posted result to this attempt. If service_connection_ has moved on, say
  // from 4 to 5, by the time the result of attempt 4 reaches the App Thread, that result is
  // dropped.
  const uint32_t connection = ++service_connection_;
  // Read here rather than in the posted work, so that the security step gets the epoch of this
  // request even if the member changes while the work waits in the queue.
  const uint64_t epoch = request_epoch_;
  // The service connection, the security exchanges and the reads of the peer's settings all wait
  // for the peer: they run here so that a slow peer never holds the App Thread that every app's
  // connection work shares.
  Post(base::threading::kBasicConnThread, [securityType, connection, epoch](RemoteAppServer& s) {
    // Level 0 goes through the default governor, which is why SelectConnectGovernor has to run
    // before the post.
    int result = s.connectService(0, securityType, epoch);
    std::shared_ptr<AppSuppSetting> supp;
    std::shared_ptr<AppCurrSetting> curr;
    if (result == 0) {
      // The peer sends its settings under the channel key once authentication passed.
      s.endPoint_->transEncryptEnabled = s.endPoint_->isLtkValid(securityType);
      s.ReadRemoteSettings(&supp, &curr);
    }
    // The settings travel back as locals and reach the members on the App Thread, after the check
    // that this attempt is still the current one.
    s.Post(base::threading::kAppThread, [result, supp, curr, connection](RemoteAppServer& t) {
      if (connection != t.service_connection_) {
        RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, ignore continue request connection as canceled", t.appId_,
                 t.endpointId());
        return;
      }
      // DisconnectRequestService sets Idle without taking a new connection number, so the number
      // check alone would let its late settings through. The state test keeps them out, while
      // ContinueRequestConnection still gets the result.
      if (t.service_state_ == ServiceConnectState::Connecting) t.KeepRemoteSettings(supp, curr);
      t.ContinueRequestConnection(result);
    });
  });
}

// Runs on the BasicConn Thread and writes only to the caller's pointers. An empty read leaves its
// pointer as it was, which KeepRemoteSettings takes as nothing to store; one setting can therefore
// arrive without the other.
void RemoteAppServer::ReadRemoteSettings(std::shared_ptr<AppSuppSetting>* supp, std::shared_ptr<AppCurrSetting>* curr) {
  Bytes b = port_->Read(appId_, APP_ATTRIBUTE_ID_SUPP_SETTING, endPoint_, -1);
  if (!b.empty()) *supp = AppSuppSetting::Parse(UseProtobuf(), std::string(b.begin(), b.end()));
  b = port_->Read(appId_, APP_ATTRIBUTE_ID_CURR_SETTING, endPoint_, -1);
  if (!b.empty()) *curr = AppCurrSetting::Parse(UseProtobuf(), b);
}

// The first value wins: settings already stored by the time the reads are back are not replaced by
// the read ones.
void RemoteAppServer::KeepRemoteSettings(const std::shared_ptr<AppSuppSetting>& supp,
                                         const std::shared_ptr<AppCurrSetting>& curr) {
  if (supp && !suppSetting_) suppSetting_ = supp;
  if (curr && !currSetting_) currSetting_ = curr;
}

// Apart from Idle, each state ends in Idle here, which is what lets ConnectServiceAsync run again.
// Failed skips the port call because there is no connection left to close.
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
  // The teardown follows the up flag and not the port's result, so a failed disconnect still
  // clears the local state. A level that never came up, for example one whose first
  // SetNotification failed, leaves the governors alone. Level 0 has no flag and so gets no
  // teardown.
  if ((level == 1 && basic_ctrl_up_) || (level == 2 && adv_ctrl_up_)) OnControlChannelTearDown(level);
  return ret;
}

// Level 2 takes over the default governor whenever it comes up, while level 1 takes it only if the
// current default is neither of the endpoint's own governors. If level 2 is up first and level 1
// follows, the default stays with level 2; in the opposite order it moves from level 1 to level 2.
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
    // The comparison has to come before the slot is cleared, since afterwards GetGovernor(1) could
    // no longer match the default.
    if (DefaultGovernor() == endPoint_->GetGovernor(1)) SetDefaultGovernor(nullptr);
    endPoint_->SetGovernor(1, nullptr);
  } else if (level == 2) {
    adv_ctrl_up_ = false;
    if (DefaultGovernor() == endPoint_->GetGovernor(2)) {
      // Losing the ADVANCED channel need not cut off level 0 traffic: with the basic channel up it
      // moves back to the level 1 governor.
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
  // The separate test of Bt() matters when there is no BT governor: an empty level 1 slot would
  // then compare equal to it, null to null, and pass the first comparison.
  if (!endPoint_ || endPoint_->GetGovernor(1) != port_->Bt() || !port_->Bt()) return;
  RUX_LOGI(kRemoteAppServerTag, "setBasicStatusToGovernor BASIC %s", on ? "true" : "false");
  port_->SetBtEpConnected(endPoint_->getShortIdHash(), on);
}

// ---- bringing a level up: the connection, its control channel, its security step ----

int RemoteAppServer::connectService(int level, uint16_t securityType, uint64_t epoch) {
  RUX_LOGI(kRemoteAppServerTag, "connectService: appId 0x%x endpointId 0x%x level 0x%x", appId_, endpointId(), level);
  updateEndPoint();
  // Held at 3 only while the level 1 port call runs; both the failure and the success path put it
  // back to 0.
  if (level == 1) basic_phy_state_ = 3;
  int ret = port_->ConnectService(appId_, endPoint_, static_cast<uint32_t>(level));
  if (ret != 0) {
    RUX_LOGW(kRemoteAppServerTag, "connect service for endpointId 0x%x level 0x%x failed", endpointId(), level);
    RUX_LOGE(kRemoteAppServerTag, "setup connection failed with ret %d", kResServiceFailed);
    if (level == 1) {
      basic_phy_state_ = 0;
      setBasicStatusToGovernor(false);
    }
    // The port's own error code is not passed on; callers see the same code for a failed connect
    // as for a failed notification in connectServiceStep2.
    return kResServiceFailed;
  }
  // Level 1 stops once the connection is made. The other levels go on to connectServiceStep2
  // within the same call.
  if (level == 1) {
    basic_phy_state_ = 0;
    return 0;
  }
  return connectServiceStep2(level, securityType, epoch);
}

// Each step runs only if the one before it succeeded. Success returns from inside the block; a
// failure falls through to the disconnect at the end, so the caller never has to undo a half-built
// level.
int RemoteAppServer::connectServiceStep2(int level, uint16_t securityType, uint64_t epoch) {
  RUX_LOGI(kRemoteAppServerTag, "connectServiceStep2: appId 0x%x endpointId 0x%x level 0x%x", appId_, endpointId(),
           level);
  int result = 0;
  // Subscribed before the device information is sent, so that a notification the peer sends in
  // answer already has a subscription to arrive on.
  for (uint16_t attr : {APP_ATTRIBUTE_ID_CURR_SETTING, APP_ATTRIBUTE_ID_PAYLOAD, APP_ATTRIBUTE_ID_CONNECT_MSG}) {
    if (port_->SetNotification(appId_, attr, endPoint_, static_cast<uint32_t>(level)) != 0) {
      RUX_LOGW(kRemoteAppServerTag, "setAttributeNotification calls failed, endpointId 0x%x level 0x%x", endpointId(),
               level);
      result = kResServiceFailed;
      break;
    }
  }
  if (result == 0) {
    // Sets the up flag of level 1 or 2 before the steps that may still fail; that flag makes the
    // disconnectService call at the end undo the governor change too.
    OnControlChannelBringUp(level);
    if (sendDeviceInfoForConnLevel(level) != 0) {
      RUX_LOGE(kRemoteAppServerTag, "sendDeviceInfoForConnLevel failed, endpointId 0x%x, conn_level 0x%x", endpointId(),
               level);
      result = kResServiceFailed;
    }
  }
  // A hash of two characters or fewer counts as missing, so a length of 2 fails and 3 passes. The
  // test comes before the one on secMode, so an endpoint without security needs a hash as well.
  if (result == 0 && getLongIdHash().size() <= 2) {
    RUX_LOGE(kRemoteAppServerTag, "connect failed, endpoint idhash is NULL");
    result = kResServiceFailed;
  }
  if (result == 0) {
    if (endPoint_->secMode == 0) {
      RUX_LOGI(kRemoteAppServerTag, "connect success for none security mode!");
      return 0;
    }
    // Only level 2 may lean on another link's authentication, and only while the level 1 machine
    // is in CONNECTED. Levels 0 and 1 go through doVerifySecurity whenever secMode is not 0.
    if (level == 2 && MachineIs(1, kStateConnected)) {
      RUX_LOGI(kRemoteAppServerTag, "connect success, level 0x%x, auth already done by other connected link", level);
      return 0;
    }
    result = doVerifySecurity(level, securityType, epoch);
    if (result == 0) {
      RUX_LOGI(kRemoteAppServerTag, "doVerifySecurity success");
      return 0;
    }
    RUX_LOGE(kRemoteAppServerTag, "doVerifySecurity failed");
  }
  disconnectService(level);
  return result;
}

// Type 0 pairs with the endpoint, types 1 and 2 run the account handshake, and a value such as 3
// fails without any exchange with the peer. Only the account handshake takes the epoch. The result
// goes back unchanged through connectServiceStep2 to its caller.
int RemoteAppServer::doVerifySecurity(int level, uint16_t type, uint64_t epoch) {
  RUX_LOGI(kRemoteAppServerTag, "doVerifySecurity with verify type %d", type);
  if (type == 0) return pairAndAuthEndPoint(level);
  if (type == 1 || type == 2) return negotiationWithAccount(level, type, epoch);
  RUX_LOGE(kRemoteAppServerTag, "unkown verify type %d", type);
  return kResFailed;
}

// Follows the order of connectServiceStep2 for level 2, but has no identity hash check and no
// security step of its own. Failures are reported as a plain -1 instead of a kRes code.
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
  // From here on the level 2 governor is the endpoint's default, so operations sent with level 0
  // use the new channel too.
  OnControlChannelBringUp(2);
  if (sendDeviceInfoForConnLevel(2) < 0) {
    RUX_LOGE(kRemoteAppServerTag, "AddSecondaryControlChannel: sendDeviceInfoForConnLevel failed");
    return -1;
  }
  return 0;
}

}  // namespace rux
