#include "service_manager/service_ports.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kRmiTag = "RMIController";
constexpr const char* kStationTag = "SMGR_EventStation";
}  // namespace

int RefusingRmiController::send(const LevelConnInfo&, const AgentEndpointInfo&, int type, const std::string&) {
  RUX_LOGE(kRmiTag, "remote method invocation is not available, message type %d refused", type);
  return -1;
}

int RefusingRmiController::sendMessage(const LevelConnInfo&, const AgentEndpointInfo&, std::function<void(int)>,
                                       int command, const std::string&) {
  RUX_LOGE(kRmiTag, "remote method invocation is not available, command %d refused", command);
  return -1;
}

int RefusingRmiController::sendV1Response(const RUXServiceProto::RUXResponse&) {
  RUX_LOGE(kRmiTag, "remote method invocation is not available, v1 response refused");
  return -1;
}

void RefusingRmiController::transmitRPCIpGovernorInfo(const RpcIpGovernorInfo& info) {
  RUX_LOGE(kRmiTag, "remote method invocation is not available, governor info connStat %d dropped", info.connStat);
}

int RefusingEventStation::subscribe(const std::string& clientId, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGE(kStationTag, "event station is not available, subscribe of %s to eid %d refused", clientId.c_str(),
           event.eid());
  return -1;
}

int RefusingEventStation::unsubscribe(const std::string& clientId, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGE(kStationTag, "event station is not available, unsubscribe of %s from eid %d refused", clientId.c_str(),
           event.eid());
  return -1;
}

void RefusingEventStation::notifyEventResponse(const RUXServiceProto::RUXEventResponse& response) {
  RUX_LOGE(kStationTag, "event station is not available, event response of %s dropped", response.clientid().c_str());
}

void RefusingEventStation::subscribeEventResult(const RUXServiceProto::RUXEventResult& result) {
  RUX_LOGE(kStationTag, "event station is not available, subscribe result of eid %d dropped", result.eid());
}

void RefusingEventStation::publish(int eventId, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGE(kStationTag, "event station is not available, event %d of %s dropped", eventId,
           event.serviceid().c_str());
}

void RefusingEventStation::handleRemoteServiceRemoved(const std::string& serviceId) {
  RUX_LOGE(kStationTag, "event station is not available, removal of %s dropped", serviceId.c_str());
}

int RefusingEventStation::handleClientUnregister(const std::string& clientId) {
  RUX_LOGE(kStationTag, "event station is not available, unregister of %s dropped", clientId.c_str());
  return -1;
}

}  // namespace rux
