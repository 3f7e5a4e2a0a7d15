// The remote app server's timers: the wait for the Wi-Fi station after both sides accepted, whose
// expiry ends the attempt, and the CoAP heartbeat of a connected IP link, whose loss ends the
// connection of its level.
#include "appmanager/remote_app_server.h"

#include "appmanager/remote_app_server_internal.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"

namespace rux {

using namespace remote_server;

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
    heartbeat_peers_.Keep(level, ip);
    port_->EnableHeartbeat(appId_, endPoint_, std::static_pointer_cast<IConnectionEventCallback>(self()),
                           std::make_shared<HeartbeatContxet>(level, ip));
  } else if (type == 0) {
    const std::string ip = heartbeat_peers_.Take(level);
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
