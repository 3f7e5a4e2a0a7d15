#include "service_manager/service_text.h"

#include <stdio.h>

#include "common/app_types.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace rux {

namespace {

std::string Dec(int32_t v) { return std::to_string(v); }
std::string UDec(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }
std::string Float(float v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%f", static_cast<double>(v));
  return buf;
}
std::string Bool(bool v) { return v ? "1" : "0"; }


bool IsBtConnType(int32_t t) { return t == 4 || t == 8; }

template <class M>
std::string ConnectServiceText(const M& m) {
  std::string s = m.GetTypeName() + "{";
  s += "conn_result: " + Dec(m.connresult());
  s += ", service_id: " + m.serviceid();
  s += ", client_id: " + m.clientid();
  s += ",\nendpoint: " + EndpointToString(m.endpoint());
  s += ",\nconnparam: " + ConnParamToString(m.connparam());
  return s + "}";
}

}  // namespace

std::string HideSensitive(const std::string&) { return std::string(); }

bool ParseProtoFromString(const std::string& data, google::protobuf::MessageLite& message) {
  return message.ParseFromString(data);
}

void SerializeProtoToBytes(std::vector<uint8_t>& out, const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  out.assign(bytes.begin(), bytes.end());
}

std::string EndpointToString(const RUXServiceProto::Endpoint& m) {
  std::string s = m.GetTypeName() + "{";
  s += "id_hash: " + m.idhash();
  s += HideSensitive(", name: " + m.name());
  s += HideSensitive(", ip: " + m.ip());
  s += HideSensitive(", wifi_mac: " + m.mac());
  s += HideSensitive(", bd_addr: " + m.bdaddr());
  s += ", quv_version: " + Dec(m.quvversion());
  s += ", sdk_version: " + Dec(m.sdkversion());
  s += ", verify_status: " + RUXVerifyStatusToString(m.verifystatus());
  s += ", compare_num: " + m.comparenum();
  s += ", device_type: " + Dec(m.devicetype());
  s += ", rssi: " + Dec(m.rssi());
  s += ", distance: " + Dec(m.distance());
  s += ", altitude: " + Float(m.altitude());
  s += ", azimuth: " + Float(m.azimuth());
  return s + "}";
}

std::string ServiceToString(const RUXServiceProto::RUXService& m) {
  std::string s = m.GetTypeName() + "{";
  s += "service_id: " + m.serviceid();
  s += ", service_type: " + m.type();
  s += ", name: " + m.name();
  s += ", endpoint: " + EndpointToString(m.endpoint());
  return s + "}";
}

std::string RequestToString(const RUXServiceProto::RUXRequest& m) {
  std::string s = m.GetTypeName() + "{";
  s += "service_id: " + m.serviceid();
  s += ", aid: " + Dec(m.aid());
  s += ", requestId: " + m.requestid();
  s += ", clientId: " + m.clientid();
  s += HideSensitive(", ip: " + m.ip());
  s += ", port: " + Dec(m.port());
  s += ", request: " + m.request();
  return s + "}";
}

std::string ResponseToString(const RUXServiceProto::RUXResponse& m) {
  std::string s = m.GetTypeName() + "{";
  s += "code: " + Dec(m.code());
  s += ", msg: " + m.msg();
  s += ", requestId: " + m.requestid();
  s += ", serviceId: " + m.serviceid();
  s += ", clientId: " + m.clientid();
  s += HideSensitive(", ip: " + m.ip());
  s += ", port: " + Dec(m.port());
  s += ", response: " + m.response();
  return s + "}";
}

std::string EventToString(const RUXServiceProto::RUXEvent& m) {
  std::string s = m.GetTypeName() + "{";
  s += "serviceId: " + m.serviceid();
  s += ", eid: " + Dec(m.eid());
  s += ", enable: " + Bool(m.enable());
  s += ", event: " + m.event();
  return s + "}";
}

std::string WifiConfigToString(const RUXServiceProto::WifiConfig& m) {
  std::string s = m.GetTypeName() + "{";
  s += "ssid: " + m.ssid();
  s += HideSensitive(", pwd: " + m.pwd());
  s += ", use5GBand: " + Bool(m.use5gband());
  s += ", channel: " + Dec(m.channel());
  s += HideSensitive(", macAddr: " + m.macaddr());
  s += HideSensitive(", localIp: " + m.localip());
  s += HideSensitive(", remoteIp: " + m.remoteip());
  return s + "}";
}

std::string BTConfigToString(const RUXServiceProto::BTConfig& m) {
  std::string s = m.GetTypeName() + "{";
  s += HideSensitive("staticBTAddress: " + m.staticbtaddress());
  s += ", rssi: " + Dec(m.rssi());
  return s + "}";
}

std::string ConnParamToString(const RUXServiceProto::ConnParam& m) {
  std::string s = m.GetTypeName() + "{";
  s += "conn_type: " + RUXAppConnTypeToString(m.conntype());
  s += ", err_code: " + Dec(m.errcode());
  s += ", err_msg: " + m.errmsg();
  s += ", id_hash: " + m.idhash();
  s += ", conn_level: " + RUXAppConnLevelToString(m.connlevel());
  s += ", link_role: " + Dec(m.linkrole());
  // Whatever the parse leaves is printed, also when the bytes do not parse.
  if (IsWifiConnType(m.conntype())) {
    RUXServiceProto::WifiConfig wifi;
    ParseProtoFromString(m.config(), wifi);
    s += ", wifi_config: " + WifiConfigToString(wifi);
  } else if (IsBtConnType(m.conntype())) {
    RUXServiceProto::BTConfig bt;
    ParseProtoFromString(m.config(), bt);
    s += ", bt_config: " + BTConfigToString(bt);
  }
  return s + "}";
}

std::string ConnectServiceRequestToString(const RUXServiceProto::RUXConnectServiceRequest& m) {
  return ConnectServiceText(m);
}

std::string ConnectServiceResponseToString(const RUXServiceProto::RUXConnectServiceResponse& m) {
  return ConnectServiceText(m);
}

std::string AccountChangeResultToString(const RUXServiceProto::OnAccountChangeResult& m) {
  std::string s = m.GetTypeName() + "{";
  s += "subChangeType: " + UDec(m.subchangetype());
  s += ", idHash: " + m.idhash();
  s += HideSensitive(", oldAccount: " + m.oldaccount());
  s += HideSensitive(", newAccount: " + m.newaccount());
  return s + "}";
}

std::string ServiceChangeResultToString(const RUXServiceProto::OnServiceChangeResult& m) {
  std::string s = m.GetTypeName() + "{";
  s += "oldServiceId: " + m.oldserviceid();
  s += ", newServiceId: " + m.newserviceid();
  s += ", idHash: " + m.idhash();
  s += "\xEF\xBC\x8C subChangeType: " + UDec(m.subchangetype());  // a full-width comma
  return s + "}";
}

std::shared_ptr<RemoteServiceAgent> getRemoteServiceForClient(const std::string& clientId,
                                                              const std::string& serviceId) {
  std::shared_ptr<RUXClientAgent> client = ServiceManagerV2::GetInstance().findClientAgent(clientId);
  return client ? client->findRemoteService(serviceId) : nullptr;
}

std::shared_ptr<RemoteClient> getRemoteClientForService(const std::string& clientId, const std::string& serviceId) {
  std::shared_ptr<ByoServiceAgent> agent = ServiceManagerV2::GetInstance().findServiceAgent(serviceId);
  if (!agent) return nullptr;
  if (clientId.size() > 8 && clientId.find(':') != std::string::npos) return agent->findRemoteClient(clientId);
  return agent->findRemoteClientByPureId(clientId);
}

}  // namespace rux
