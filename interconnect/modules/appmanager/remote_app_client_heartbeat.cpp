// The remote app client's CoAP heartbeat: joined while a connection over IP is CONNECTED and left
// when it ends; a lost heartbeat ends the connection quietly.
#include "appmanager/remote_app_client.h"

#include "appmanager/remote_app_client_internal.h"
#include "base/log/rux_log.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"

namespace rux {

using namespace remote_client;

void RemoteAppClient::SwitchHeartbeat(int type, int smType) {
  RUX_LOGI(kRemoteAppClientTag, "%s, deal heartbeat type = %d, sm type = %d", "SwitchHeartbeat", type, smType);
  IGovernor* governor = endPoint_ ? endPoint_->foundByGovernor.load() : nullptr;
  // With the default link a null governor is turned away here, so the code below can use endPoint_
  // without checking it again.
  if (!link_.isCoapGovernor || !link_.isCoapGovernor(governor)) {
    RUX_LOGI(kRemoteAppClientTag, "not coap governor, no need to deal with heartbeat");
    return;
  }
  // A missing setting does not stop here: a join is refused further down, but a leave still goes
  // through, so a heartbeat can be quit after the setting is gone.
  if (currSetting_ && currSetting_->commType != static_cast<uint32_t>(AppCommType::QUV_COMM_TYPE_IP)) {
    RUX_LOGI(kRemoteAppClientTag, "not comm type ip, no need to deal with heartbeat");
    return;
  }
  if (!currSetting_) RUX_LOGW(kRemoteAppClientTag, "SwitchHeartbeat, curr setting is null!");
  if (type == 1) {
    if (!currSetting_) return;
    const std::string ip = endPoint_->getBonjourIp();
    // The address is kept per smType because deviceInfo may change the endpoint's Bonjour IP while
    // connected, and the leave must name the address that was joined.
    heartbeatPeers_.Keep(smType, ip);
    auto self = std::dynamic_pointer_cast<RemoteAppClient>(shared_from_this());
    // This pointer shares the client's ownership but points at its callback base. The link takes
    // it as a weak_ptr, so that parameter does not keep the client alive.
    std::shared_ptr<IConnectionEventCallback> facet(self, static_cast<IConnectionEventCallback*>(this));
    if (link_.joinHeartbeat)
      link_.joinHeartbeat(appId_, endPoint_, facet, std::make_shared<HeartbeatContxet>(smType, ip));
  } else if (type == 0) {
    // A leave with no address kept for this smType ends here without calling the governor.
    const std::string ip = heartbeatPeers_.Take(smType);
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
  // A loss reported in another state is dropped, since there is no connection left to end.
  if (GetCurrentState() != kStateConnected) {
    RUX_LOGI(kRemoteAppClientTag, "current status is not connected, no need reset");
    return;
  }
  // Only posts, with -145 as the result code; the state change itself happens on the App Thread.
  auto data = std::make_shared<FlexMap>();
  (*data)[kClientKeyResultCode] = static_cast<int32_t>(kResultConnectionLost);
  post(MSG_DATA_LOCAL_DISCONNECT_QUIETLY, data);
}

}  // namespace rux
