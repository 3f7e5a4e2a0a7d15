#include "service_manager/client_agent.h"

#include <exception>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "identity/endpoint.h"
#include "rmi_framework/service_type_ids.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/service_manager.h"
#include "service_manager/service_text.h"

namespace rux {

namespace {

constexpr const char* kClientAgentTag = "SMGR_RUXClientAgent";
constexpr const char* kAgentRemoteTag = "SMGR_RemoteServiceAgent";
constexpr uint32_t kRoleClient = 2;
constexpr int kRmiFirstVersionRequest = 0;
constexpr int kRmiRequest = 2;
constexpr int kRmiClientBlock = 9;
constexpr int kRequestHandedOn = 2;
constexpr int kResultKeptUnchanged = -152;
constexpr uint16_t kAgentAppIdWithBasicReport = 4;
constexpr int32_t kFirstVersionProtocol = 0x00010002;
constexpr int32_t kFirstVersionSdk = 1003000;

void EndpointInfoToProto(const AgentEndpointInfo& info, RUXServiceProto::Endpoint* ep) {
  if (ep == nullptr) return;
  ep->set_idhash(info.id_hash);
  ep->set_name(info.name);
  ep->set_mac(info.mac);
  ep->set_ip(info.ip);
  ep->set_bdaddr(info.bd_addr);
  ep->set_quvversion(info.quv_version);
  ep->set_verifystatus(info.verify_status);
  ep->set_sdkversion(info.sdk_version);
  ep->set_devicetype(info.aux_int_3);
  ep->set_rssi(info.aux_int_4);
  ep->set_distance(info.aux_int_5);
  ep->set_altitude(info.aux_float_1);
  ep->set_azimuth(info.aux_float_2);
}

AgentEndpointInfo EndpointInfoFromProto(const RUXServiceProto::Endpoint& ep) {
  AgentEndpointInfo info;
  info.id_hash = ep.idhash();
  info.name = ep.name();
  info.mac = ep.mac();
  info.ip = ep.ip();
  info.bd_addr = ep.bdaddr();
  info.quv_version = ep.quvversion();
  info.verify_status = ep.verifystatus();
  info.sdk_version = ep.sdkversion();
  info.aux_int_3 = ep.devicetype();
  return info;
}

std::string LevelText(const LevelConnInfo& l) {
  char buf[96];
  snprintf(buf, sizeof(buf), "id: , comm_type:%d, conn_type:%d, role:%d, local_ip:", l.comm_type, l.conn_type,
           l.role);
  std::string s(buf);
  s += l.local_ip + ", remote_ip:" + l.remote_ip + ", wifi_mac:" + l.wifi_mac + ", ssid:" + l.ssid;
  snprintf(buf, sizeof(buf), ", channel:%d, use5GBand:%d, bd_addr:", l.channel, l.use5GBand);
  return s + buf + l.bd_addr;
}

}  // namespace

const char* ClientLocalStateName(int state) {
  static const char* const kNames[] = {"LOCAl_DISCONNECTED",
                                       "LOCAl_CONNECTION_INITIATED",
                                       "LOCAl_CONNECTION_CLIENT_ACCEPTED",
                                       "LOCAl_CONNECTION_CLIENT_REJECT",
                                       "LOCAl_CONNECTION_SERVICE_ACCEPTED",
                                       "LOCAl_CONNECTION_SERVICE_REJECT",
                                       "LOCAl_CONNECTED"};
  return state >= 0 && state <= 6 ? kNames[state] : "";
}

// ---------------------------------------------------------------------------------------------
// RemoteServiceAgent

int RemoteServiceAgent::ClampLevel(int level) {
  if (level >= 0 && level <= 2) return level;
  RUX_LOGE(kAgentRemoteTag, "conn_level is Invalid");
  return 0;
}

LevelConnInfo RemoteServiceAgent::getConnInfo(int level) const {
  const int l = ClampLevel(level);
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return levels_[l];
}

bool RemoteServiceAgent::isConnected() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return levels_[0].connected || levels_[1].connected || levels_[2].connected;
}

LevelConnInfo RemoteServiceAgent::selectConnInfo() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  if (type_ == ServiceTypeIds::QUV_ZEB_MIRROR_TYPE && levels_[1].connected) return levels_[1];
  if (levels_[2].connected) return levels_[2];
  if (levels_[1].connected) return levels_[1];
  return levels_[0];
}

bool RemoteServiceAgent::speaksFirstRequestVersion(const AgentEndpointInfo& info) {
  return info.quv_version == kFirstVersionProtocol || info.sdk_version == kFirstVersionSdk;
}

RUXServiceProto::RUXResponse RemoteServiceAgent::request(RUXServiceProto::RUXRequest& req, IRmiController& rmi) {
  const AgentEndpointInfo e = getInfo();
  std::string payload;
  int command = kRmiRequest;
  if (speaksFirstRequestVersion(e)) {
    req.set_ip(selectConnInfo().local_ip);
    req.set_port(e.rmi_port);
    payload = base64::encode(req.SerializeAsString());
    command = kRmiFirstVersionRequest;
  } else {
    payload = req.SerializeAsString();
  }
  const int r = rmi.send(selectConnInfo(), e, command, payload);
  RUX_LOGD(kAgentRemoteTag, "request finished, return code=%d", r);
  RUXServiceProto::RUXResponse resp;
  resp.set_requestid(req.requestid());
  resp.set_serviceid(req.serviceid());
  resp.set_clientid(req.clientid());
  resp.set_code(kRequestHandedOn);
  return resp;
}

// ---------------------------------------------------------------------------------------------
// RUXClientAgent: identity and lifecycle

RUXClientAgent::RUXClientAgent(ServiceManagerV2* manager)
    : RUXClientAgent(manager, manager != nullptr ? manager->appManager() : nullptr) {}

RUXClientAgent::RUXClientAgent(ServiceManagerV2* manager, IAppManager* apps) : manager_(manager), app_manager_(apps) {}

RUXClientAgent::~RUXClientAgent() {
  RUX_LOGD(kClientAgentTag, "Destruct RUXClientAgent enter");
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    remote_services_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(endpoint_ids_mutex_);
    endpoint_service_ids_.clear();
  }
  RUX_LOGD(kClientAgentTag, "Destruct RUXClientAgent exit");
}

void RUXClientAgent::setLocalEndpoint(const AgentEndpointInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_endpoint_ = info;
}

AgentEndpointInfo RUXClientAgent::localEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_endpoint_;
}

void RUXClientAgent::setClientId(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_id_ = clientId;
}

std::string RUXClientAgent::clientId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_id_;
}

void RUXClientAgent::setCallback(const std::shared_ptr<IRUXClient>& cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = cb;
}

std::shared_ptr<IRUXClient> RUXClientAgent::getCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

void RUXClientAgent::registerAppIfNeeded(uint16_t appId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_app_ids_.insert(appId).second) return;
  }
  if (app_manager_ != nullptr) app_manager_->registerApp(appId, kRoleClient, this);
}

void RUXClientAgent::destroy() {
  RUX_LOGI(kClientAgentTag, "%s", "destroy");
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceAgent>> services;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    services.swap(remote_services_);
  }
  for (const auto& e : services) {
    e.second->detach();
    transmitRPCIpGovernorInfo(nullptr, nullptr, 2, e.first);
  }
  std::set<uint16_t> apps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    apps.swap(registered_app_ids_);
    discovering_ = false;
  }
  if (app_manager_ != nullptr)
    for (uint16_t id : apps) app_manager_->destroy(id, kRoleClient);
  // The managers are taken out under the lock and told outside it: the local service agent takes
  // its own state-manager lock when it hears of the disconnection.
  std::unordered_map<std::string, std::shared_ptr<ClientConnStateMgr>> mgrs;
  {
    std::lock_guard<std::mutex> lock(state_mgrs_mutex_);
    mgrs.swap(conn_state_mgrs_);
  }
  for (const auto& e : mgrs) e.second->synConnectStatusToService(kLocalDisconnected);
}

// ---------------------------------------------------------------------------------------------
// Discovery and found services

int RUXClientAgent::startDiscovery(const std::vector<std::string>& types, const std::vector<std::string>& ids,
                                   uint16_t securityType, int discType) {
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::startDiscovery enter");
  std::string clientId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discovering_ = true;
    service_types_ = types;
    service_uuids_ = ids;
    clientId = client_id_;
  }
  for (const std::string& type : types) {
    const uint16_t appId = ServiceTypeIds::getServiceTypeId(type);
    if (appId == ServiceTypeIds::kUnknownId) {
      RUX_LOGD(kClientAgentTag, "%s is invalidServiceType, continue", type.c_str());
      if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onDiscoveryResult(kInvalidServiceType);
      continue;
    }
    if (app_manager_ == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      discovering_app_ids_.insert(appId);
    }
    registerAppIfNeeded(appId);
    RUXServiceProto::CommunicationData data;
    data.set_clientid(clientId);
    const std::string bytes = data.SerializeAsString();
    app_manager_->startDiscovery(appId, std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                 static_cast<uint32_t>(discType), 0, 0, securityType);
  }
  if (manager_ != nullptr) {
    for (const auto& agent : manager_->serviceAgentsSnapshot())
      if (matchesDiscoveryFilter(agent->getType(), agent->getServiceId())) notifyServiceFound(agent);
  }
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::startDiscovery exit");
  return 0;
}

int RUXClientAgent::stopDiscovery() {
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::stopDiscovery enter");
  std::set<uint16_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discovering_ = false;
    ids = discovering_app_ids_;
  }
  if (app_manager_ != nullptr)
    for (uint16_t id : ids) app_manager_->stopDiscovery(id);
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::stopDiscovery exit");
  return 0;
}

bool RUXClientAgent::discovering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovering_;
}

bool RUXClientAgent::matchesDiscoveryFilter(const std::string& type, const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!discovering_) return false;
  for (const auto& t : service_types_)
    if (t == type) return true;
  for (const auto& id : service_uuids_)
    if (id == serviceId) return true;
  return false;
}

RUXServiceProto::RUXService RUXClientAgent::generateRUXService(const std::shared_ptr<RUXServiceAgent>& agent) {
  RUXServiceProto::RUXService service;
  if (!agent) {
    RUX_LOGE(kClientAgentTag, "%s: serviceAgent is null, return a empty service_proto", "generateRUXService");
    return service;
  }
  service.set_serviceid(agent->getServiceId());
  service.set_type(agent->getType());
  service.set_name(agent->getName());
  // A local service keeps its app data in its registration record.
  auto local = std::dynamic_pointer_cast<ByoServiceAgent>(agent);
  service.set_appdata(local ? local->serviceAppData() : agent->getAppData());
  EndpointInfoToProto(agent->getInfo(), service.mutable_endpoint());
  RUX_LOGI(kClientAgentTag, "%s, app_data length %u", "generateRUXService",
           static_cast<unsigned>(service.appdata().size()));
  return service;
}

void RUXClientAgent::notifyServiceFound(const std::shared_ptr<RUXServiceAgent>& agent) {
  if (!agent) {
    RUX_LOGE(kClientAgentTag, "serviceAgent is null");
    return;
  }
  try {
    const RUXServiceProto::RUXService service = generateRUXService(agent);
    RUX_LOGD(kClientAgentTag, "[%s]\n%s", "notifyServiceFound", ServiceToString(service).c_str());
    if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceFound(service);
  } catch (const std::exception& e) {
    RUX_LOGE(kClientAgentTag, "exception : %s\n", e.what());
  }
}

void RUXClientAgent::notifyInvitationAccepted(const std::shared_ptr<RUXServiceAgent>& agent) {
  if (!agent) {
    RUX_LOGE(kClientAgentTag, "%s: serviceAgent is null", "notifyInvitationAccepted");
    return;
  }
  try {
    const RUXServiceProto::RUXService service = generateRUXService(agent);
    if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onInvitationAccepted(service);
  } catch (const std::exception& e) {
    RUX_LOGE(kClientAgentTag, "exception : %s\n", e.what());
  }
}

void RUXClientAgent::notifyServiceLost(const std::shared_ptr<RUXServiceAgent>& agent) {
  if (!agent) return;
  try {
    const std::string id = agent->getServiceId();
    RUX_LOGI(kClientAgentTag, "%s: service_id: %s", "notifyServiceLost", id.c_str());
    if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceLost(id);
  } catch (const std::exception& e) {
    RUX_LOGE(kClientAgentTag, "exception : %s\n", e.what());
  }
}

std::shared_ptr<RemoteServiceAgent> RUXClientAgent::findRemoteService(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(services_mutex_);
  auto it = remote_services_.find(serviceId);
  if (it != remote_services_.end()) return it->second;
  RUX_LOGI(kClientAgentTag, "services' size: %u, can't find remote service %s",
           static_cast<unsigned>(remote_services_.size()), serviceId.c_str());
  return nullptr;
}

std::string RUXClientAgent::findRemoteServiceId(int endpointId) {
  std::lock_guard<std::mutex> lock(endpoint_ids_mutex_);
  auto it = endpoint_service_ids_.find(endpointId);
  if (it != endpoint_service_ids_.end()) {
    RUX_LOGI(kClientAgentTag, "%s, found remote service %s", "findRemoteServiceId", it->second.c_str());
    return it->second;
  }
  RUX_LOGI(kClientAgentTag, "%s, endpoint_id %d not found", "findRemoteServiceId", endpointId);
  return std::string();
}

void RUXClientAgent::addFoundService(const std::string& type, const std::string& serviceId,
                                     const AgentEndpointInfo& record, const std::string& appData) {
  RUX_LOGI(kClientAgentTag, "addFoundService, service_type %s service_id %s,app_data length %u", type.c_str(),
           serviceId.c_str(), static_cast<unsigned>(appData.size()));
  if (std::shared_ptr<RemoteServiceAgent> found = findRemoteService(serviceId)) {
    found->update(0, [&record](AgentEndpointInfo& info, LevelConnInfo&) {
      if (record.quv_version != 0 && record.quv_version != -128) info.quv_version = record.quv_version;
      info.sdk_version = record.sdk_version;
      info.name = record.name;
      info.ip = record.ip;
      info.mac = record.mac;
      info.bd_addr = record.bd_addr;
      if (!record.id_hash.empty()) info.id_hash = record.id_hash.substr(0, 3);
      info.verify_status = record.verify_status;
      info.app_endpoint_id = record.app_endpoint_id;
      info.aux_int_4 = record.aux_int_4;
      info.aux_int_5 = record.aux_int_5;
      info.aux_float_1 = record.aux_float_1;
      info.aux_float_2 = record.aux_float_2;
    });
    found->setAppData(appData);
    return;
  }
  auto service = std::make_shared<RemoteServiceAgent>();
  service->setInfo(record);
  service->setType(type);
  service->setServiceId(serviceId);
  service->setAppData(appData);
  std::lock_guard<std::mutex> lock(services_mutex_);
  remote_services_[serviceId] = service;
}

std::shared_ptr<RemoteServiceAgent> RUXClientAgent::handleRemoteServiceFound(int appId, int endpointId,
                                                                             const AppEndPointInfo* info,
                                                                             const std::vector<uint8_t>& advData) {
  if (info == nullptr) {
    RUX_LOGE(kClientAgentTag, "%s: appEndPointInfo is null", "handleRemoteServiceFound");
    return nullptr;
  }
  AgentEndpointInfo record;
  FillEndpointInfo(record, info);
  record.app_endpoint_id = endpointId;
  int port = record.rmi_port;
  int offset = 0;
  if (disassembleServiceAdvData(&port, advData, &offset) != 0) {
    RUX_LOGE(kClientAgentTag, "Invalid advertising data");
    offset = 0;
  }
  record.rmi_port = port;
  RUX_LOGD(kClientAgentTag, "found rmi port %d", record.rmi_port);
  const uint16_t id = static_cast<uint16_t>(appId);
  const std::string type = ServiceTypeIds::getServiceType(id);
  // The short id hash, as every other lookup of this endpoint's service builds it.
  const std::string serviceId = ShortIdHashOf(*info) + std::to_string(id);
  {
    std::lock_guard<std::mutex> lock(endpoint_ids_mutex_);
    endpoint_service_ids_[endpointId] = serviceId;
  }
  const size_t from = offset > 0 && static_cast<size_t>(offset) <= advData.size() ? static_cast<size_t>(offset) : 0;
  const std::string appData(advData.begin() + static_cast<std::ptrdiff_t>(from), advData.end());
  RUX_LOGI(kClientAgentTag, "%s app_data length %u", serviceId.c_str(), static_cast<unsigned>(appData.size()));
  addFoundService(type, serviceId, record, appData);
  return findRemoteService(serviceId);
}

std::shared_ptr<RemoteServiceAgent> RUXClientAgent::addRemoteServiceKnown(const RUXServiceProto::RUXService& msg) {
  RUX_LOGD(kClientAgentTag, "[%s]\n%s", "addRemoteServiceKnown", ServiceToString(msg).c_str());
  const RUXServiceProto::Endpoint& ep = msg.endpoint();
  const int32_t endpointId = Endpoint::ShortIdHashToEndPointId(ep.idhash());
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(msg.type());
  const std::string serviceId = ep.idhash() + std::to_string(appId);
  AgentEndpointInfo record = EndpointInfoFromProto(ep);
  record.app_endpoint_id = endpointId;
  {
    std::lock_guard<std::mutex> lock(endpoint_ids_mutex_);
    endpoint_service_ids_[endpointId] = serviceId;
  }
  addFoundService(msg.type(), serviceId, record, msg.appdata());
  return findRemoteService(serviceId);
}

void RUXClientAgent::onDiscoveryResult(int appId, int result) {
  RUX_LOGD(kClientAgentTag, "%s: appId %d result %d", "onDiscoveryResult", appId, result);
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onDiscoveryResult(result);
}

void RUXClientAgent::onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                                     const std::vector<uint8_t>& advData) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x", "onEndpointFound", appId, endpointId);
  std::shared_ptr<RemoteServiceAgent> service = handleRemoteServiceFound(appId, endpointId, info, advData);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: remote_service is null, return", "onEndpointFound");
    return;
  }
  notifyServiceFound(service);
}

void RUXClientAgent::onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                                          const std::vector<uint8_t>& advData) {
  RUX_LOGI(kClientAgentTag, "%s: clientId %s appId %d endpointId 0x%x", "onInvitationAccepted", clientId().c_str(),
           appId, endpointId);
  std::shared_ptr<RemoteServiceAgent> service = handleRemoteServiceFound(appId, endpointId, info, advData);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: remote_service is null, return", "onInvitationAccepted");
    return;
  }
  notifyInvitationAccepted(service);
}

void RUXClientAgent::onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x", "onEndpointLost", appId, endpointId);
  if (info == nullptr) {
    RUX_LOGE(kClientAgentTag, "onEndpointLost appEndPointInfo is null");
    return;
  }
  const std::string serviceId = ShortIdHashOf(*info) + std::to_string(static_cast<uint16_t>(appId));
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceLost(serviceId);
}

void RUXClientAgent::onInviteConnection(int appId, int code, const std::string& text) {
  RUX_LOGI(kClientAgentTag, "%s: clientId %s appId %d code %d str length %u", "onInviteConnection", clientId().c_str(),
           appId, code, static_cast<unsigned>(text.size()));
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onInviteConnection(code, text);
}

void RUXClientAgent::inviteConnection(const std::string& type, const RUXServiceProto::InviteParam& param) {
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(type);
  RUX_LOGI(kClientAgentTag, "%s: service type %s appId %d", "inviteConnection", type.c_str(), appId);
  if (app_manager_ == nullptr) return;
  registerAppIfNeeded(appId);
  app_manager_->inviteConnection(appId, param);
}

void RUXClientAgent::abortInvitation(const std::string& type, const RUXServiceProto::InviteParam& param) {
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(type);
  RUX_LOGI(kClientAgentTag, "%s: service type %s appId %d", "abortInvitation", type.c_str(), appId);
  if (app_manager_ != nullptr) app_manager_->abortInvitation(appId, param);
}

void RUXClientAgent::accountChanged(const RUXServiceProto::OnAccountChangeResult& change) {
  std::shared_ptr<IRUXClient> cb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RUX_LOGI(kClientAgentTag, "%s oldIdhsh %s, newIdhash %s", "accountChanged", local_endpoint_.id_hash.c_str(),
             change.idhash().c_str());
    local_endpoint_.id_hash = change.idhash();
    cb = callback_;
  }
  if (cb) cb->onAccountChanged(change);
}

// ---------------------------------------------------------------------------------------------
// Connections

std::shared_ptr<ByoServiceAgent> RUXClientAgent::localService(const std::string& serviceId) {
  return manager_ != nullptr ? manager_->findServiceAgent(serviceId) : nullptr;
}

bool RUXClientAgent::isByoService(const std::string& serviceId) {
  if (manager_ == nullptr) return false;
  for (const auto& agent : manager_->serviceAgentsSnapshot()) {
    if (agent->getServiceId() == serviceId) {
      RUX_LOGD(kClientAgentTag, "%s isByoService", serviceId.c_str());
      return true;
    }
  }
  return false;
}

void RUXClientAgent::connectService(const RUXServiceProto::RUXService& service, int commType, int commDataType,
                                    int connLevel, int role, uint16_t securityType, const std::string& privateData) {
  RUX_LOGI(kClientAgentTag,
           "%s: service_id %s comm_type %d comm_data_type %d conn_level 0x%x, role %#x, service_security_type:%d, "
           "private_data length:%u",
           "connectService", service.serviceid().c_str(), commType, commDataType, connLevel, role, securityType,
           static_cast<unsigned>(privateData.size()));
  if (localService(service.serviceid())) {
    RUX_LOGI(kClientAgentTag, "%s: service is byoService", "connectService");
    std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(service.serviceid());
    mgr->sendMessage(kLocalConnectionInitiated, nullptr);
    mgr->synConnectStatusToService(kLocalConnectionInitiated);
    return;
  }
  std::shared_ptr<RemoteServiceAgent> remote = findRemoteService(service.serviceid());
  if (!remote) {
    const std::string& idHash = service.endpoint().idhash();
    Endpoint stored;
    stored.setIdHash(idHash);
    if (idHash.size() < 3 || !stored.readFromStorage()) {
      RUX_LOGE(kClientAgentTag, "%s: endpoint is invalid, id_hash %s", "connectService", idHash.c_str());
      reportConnectStatus(kEndpointInvalid, service.serviceid(), EndpointInfoFromProto(service.endpoint()), connLevel,
                          LevelConnInfo(), std::string());
      return;
    }
    remote = addRemoteServiceKnown(service);
  }
  RUX_LOGD(kClientAgentTag, "%s: begin handleConnectService", "connectService");
  handleConnectService(remote, commType, commDataType, connLevel, role, securityType, privateData);
}

void RUXClientAgent::handleConnectService(const std::shared_ptr<RemoteServiceAgent>& service, int commType,
                                          int commDataType, int connLevel, int role, uint16_t securityType,
                                          const std::string& privateData) {
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: remoteService is null, can't connect", "handleConnectService");
    return;
  }
  RUXServiceProto::CommunicationData data;
  data.set_clientid(clientId());
  data.set_privatedata(privateData);
  const std::string bytes = data.SerializeAsString();
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(service->getType());
  registerAppIfNeeded(appId);
  if (app_manager_ == nullptr) return;
  app_manager_->requestConnectionOfLevel(appId, static_cast<uint32_t>(service->getInfo().app_endpoint_id),
                                         static_cast<uint32_t>(commType), static_cast<uint32_t>(commDataType),
                                         static_cast<uint32_t>(connLevel), static_cast<uint32_t>(role),
                                         std::vector<uint8_t>(bytes.begin(), bytes.end()), securityType);
}

void RUXClientAgent::acceptServiceConnection(const std::string& serviceId, int connLevel) {
  RUX_LOGI(kClientAgentTag, "%s: service_id %s", "acceptServiceConnection", serviceId.c_str());
  if (isByoService(serviceId)) {
    if (!localService(serviceId)) return;
    std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(serviceId);
    mgr->sendMessage(kLocalClientAccepted, nullptr);
    mgr->synConnectStatusToService(kLocalClientAccepted);
    return;
  }
  std::shared_ptr<RemoteServiceAgent> remote = findRemoteService(serviceId);
  if (!remote || app_manager_ == nullptr) return;
  app_manager_->acceptConnection(ServiceTypeIds::getServiceTypeId(remote->getType()), kRoleClient,
                                 static_cast<uint32_t>(remote->getInfo().app_endpoint_id), true,
                                 static_cast<uint32_t>(connLevel));
}

void RUXClientAgent::rejectServiceConnection(const std::string& serviceId, int connLevel) {
  RUX_LOGI(kClientAgentTag, "%s: service_id %s", "rejectServiceConnection", serviceId.c_str());
  if (isByoService(serviceId)) {
    if (!localService(serviceId)) return;
    std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(serviceId);
    mgr->sendMessage(kLocalClientReject, nullptr);
    mgr->synConnectStatusToService(kLocalClientReject);
    return;
  }
  std::shared_ptr<RemoteServiceAgent> remote = findRemoteService(serviceId);
  if (!remote || app_manager_ == nullptr) return;
  app_manager_->rejectConnection(ServiceTypeIds::getServiceTypeId(remote->getType()), kRoleClient,
                                 static_cast<uint32_t>(remote->getInfo().app_endpoint_id),
                                 static_cast<uint32_t>(connLevel));
}

int RUXClientAgent::disconnectService(const std::string& serviceId, int connLevel, int mode) {
  RUX_LOGI(kClientAgentTag, "%s: service_id %s, conn_level:0x%02x", "disconnectService", serviceId.c_str(), connLevel);
  if (isByoService(serviceId)) {
    if (!localService(serviceId)) return 0;
    std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(serviceId);
    mgr->sendMessage(kLocalDisconnected, nullptr);
    mgr->synConnectStatusToService(kLocalDisconnected);
    return 0;
  }
  std::shared_ptr<RemoteServiceAgent> remote = findRemoteService(serviceId);
  if (!remote || app_manager_ == nullptr) return 0;
  app_manager_->disconnectFromEndPointOfLevel(ServiceTypeIds::getServiceTypeId(remote->getType()), kRoleClient,
                                              static_cast<uint32_t>(remote->getInfo().app_endpoint_id),
                                              static_cast<uint32_t>(connLevel), static_cast<uint32_t>(mode));
  return 0;
}

std::string RUXClientAgent::serviceIdOfEndpoint(int appId, int endpointId, const AppEndPointInfo* info) {
  const std::string hash =
      info != nullptr ? ShortIdHashOf(*info) : Endpoint::EndPointIdToShortIdHash(endpointId);
  return hash + std::to_string(static_cast<uint16_t>(appId));
}

void RUXClientAgent::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                           std::string compareNumber, const std::string& privateData) {
  onConnectionInitiated(appId, endpointId, info, 0, nullptr, std::move(compareNumber), privateData);
}

void RUXClientAgent::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                           const AppConnectionInfo* connInfo, std::string compareNumber,
                                           const std::string& privateData) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x", "onConnectionInitiated", appId,
           endpointId, connLevel);
  const std::string serviceId = serviceIdOfEndpoint(appId, endpointId, info);
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: find remote_service_agent %s fail", "onConnectionInitiated", serviceId.c_str());
    return;
  }
  if (connLevel == 1 && appId != kAgentAppIdWithBasicReport) return;
  service->update(connLevel, [&](AgentEndpointInfo& record, LevelConnInfo& level) {
    FillEndpointInfo(record, info);
    record.compare_num = compareNumber;
    level.app_id = static_cast<uint16_t>(appId);
    FillLevelConnInfo(level, connLevel, info, connInfo);
  });
  const LevelConnInfo level = service->getConnInfo(connLevel);
  RUX_LOGD(kClientAgentTag, "%s, conn_info %s", "onConnectionInitiated", LevelText(level).c_str());
  RUXServiceProto::CommunicationData data;
  const std::string priv = data.ParseFromString(privateData) ? data.privatedata() : std::string();
  RUX_LOGD(kClientAgentTag, "%s, disassemble private_data length:%u", "onConnectionInitiated",
           static_cast<unsigned>(priv.size()));
  reportConnectStatus(kConnectionInitiated, serviceId, service->getInfo(), connLevel, level, priv);
}

void RUXClientAgent::updateEndPointAndConnInfo(const std::shared_ptr<RemoteServiceAgent>& service, int appId,
                                               int connLevel, int result, const AppEndPointInfo* info,
                                               const AppConnectionInfo* connInfo) {
  RUX_LOGI(kClientAgentTag, "%s conn_level %#x, conn_result %d", "updateEndPointAndConnInfo", connLevel, result);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s, remote service is null", "updateEndPointAndConnInfo");
    return;
  }
  if (result == kResultKeptUnchanged) return;
  if (result == 0) {
    service->update(connLevel, [&](AgentEndpointInfo& record, LevelConnInfo& level) {
      FillEndpointInfo(record, info);
      FillLevelConnInfo(level, connLevel, info, connInfo);
      level.app_id = static_cast<uint16_t>(appId);
      level.connected = true;
      if (record.verify_status == 1) level.verified = 1;
    });
  } else if (result < 0 || result == 7 || result == 8) {
    service->update(connLevel, [](AgentEndpointInfo&, LevelConnInfo& level) {
      level.connected = false;
      level.verified = 0;
    });
  }
}

void RUXClientAgent::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) {
  onConnectionResult(appId, endpointId, info, 0, nullptr, result);
}

void RUXClientAgent::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                        const AppConnectionInfo* connInfo, int result) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x connResult %d", "onConnectionResult", appId,
           endpointId, connLevel, result);
  const std::string serviceId = findRemoteServiceId(endpointId);
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (service) {
    updateEndPointAndConnInfo(service, appId, connLevel, result, info, connInfo);
    if (!service->isConnected() && manager_ != nullptr) manager_->handleServiceLost(serviceId);
    const LevelConnInfo level = service->getConnInfo(connLevel);
    RUX_LOGD(kClientAgentTag, "onConnectionResult, conn_info %s", LevelText(level).c_str());
    const AgentEndpointInfo record = service->getInfo();
    reportConnectStatus(result, serviceId, record, connLevel, level, std::string());
    transmitRPCIpGovernorInfo(&record, info, 1, serviceId);
    return;
  }
  if (result == 0) return;
  RUX_LOGE(kClientAgentTag, "onConnectionResult, find remote_service_agent %s fail", serviceId.c_str());
  reportConnectStatus(result, serviceIdOfEndpoint(appId, endpointId, info), AgentEndpointInfo(), connLevel,
                      LevelConnInfo(), std::string());
}

void RUXClientAgent::onDisconnection(int appId, int endpointId) { onDisconnection(appId, endpointId, 0); }

void RUXClientAgent::onDisconnection(int appId, int endpointId, int connLevel) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x", "onDisconnection", appId, endpointId,
           connLevel);
  const std::string serviceId = findRemoteServiceId(endpointId);
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "onDisconnection, find remote_service_agent %s fail", serviceId.c_str());
    return;
  }
  service->update(connLevel, [](AgentEndpointInfo&, LevelConnInfo& level) {
    level.connected = false;
    level.verified = 0;
  });
  if (!service->isConnected() && manager_ != nullptr) manager_->handleServiceLost(serviceId);
  reportConnectStatus(kDisconnected, serviceId, service->getInfo(), connLevel, service->getConnInfo(connLevel),
                      std::string());
  transmitRPCIpGovernorInfo(nullptr, nullptr, 2, serviceId);
}

void RUXClientAgent::onPayloadSentResult(int appId, int endpointId, int result) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x result %d ", "onPayloadSentResult", appId, endpointId,
           result);
}

void RUXClientAgent::onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>&) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x", "onPayloadReceived", appId, endpointId);
}

void RUXClientAgent::reportConnectStatus(int code, const std::string& serviceId, const AgentEndpointInfo& info,
                                         int connLevel, const LevelConnInfo& level, const std::string& privateData) {
  RUXServiceProto::RUXConnectServiceResponse msg;
  msg.set_connresult(code);
  msg.set_serviceid(serviceId);
  RUXServiceProto::Endpoint* ep = msg.mutable_endpoint();
  EndpointInfoToProto(info, ep);
  if (code == kConnectionInitiated) ep->set_comparenum(info.compare_num);
  RUXServiceProto::ConnParam* param = msg.mutable_connparam();
  param->set_conntype(level.conn_type);
  param->set_connlevel(connLevel);
  param->set_linkrole(level.role);
  param->set_privatedata(privateData);
  if (IsWifiConnType(level.conn_type)) {
    RUXServiceProto::WifiConfig wifi;
    wifi.set_ssid(level.ssid);
    wifi.set_localip(level.local_ip);
    wifi.set_remoteip(level.remote_ip);
    wifi.set_macaddr(level.wifi_mac);
    wifi.set_channel(level.channel);
    wifi.set_use5gband((level.use5GBand & 0xFF) != 0);
    param->set_config(wifi.SerializeAsString());
  } else if (level.conn_type == 4 || level.conn_type == 8) {
    RUXServiceProto::BTConfig bt;
    bt.set_staticbtaddress(level.bd_addr);
    param->set_config(bt.SerializeAsString());
  }
  RUX_LOGI(kClientAgentTag, "[%s]\n%s", "reportConnectStatus", ConnectServiceResponseToString(msg).c_str());
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceConnectStatus(msg);
}

void RUXClientAgent::transmitRPCIpGovernorInfo(const AgentEndpointInfo* record, const AppEndPointInfo* info,
                                               int status, const std::string& serviceId) {
  if (manager_ == nullptr) return;
  RpcIpGovernorInfo g;
  g.role = 2;
  g.connStat = static_cast<uint8_t>(status);
  g.ltk = info != nullptr ? info->ltk : std::string();
  if (record != nullptr) {
    g.ip = record->ip;
    g.rmi_port = static_cast<uint32_t>(record->rmi_port);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    g.communication_Identification_ = local_endpoint_.id_hash + ":" + client_id_ + serviceId;
  }
  manager_->rmi().transmitRPCIpGovernorInfo(g);
  RUX_LOGD(kClientAgentTag, "%s,role:%d, connStat:%d, ip_len:%d, rmi_port:%u, communication_Identification_:%s",
           "transmitRPCIpGovernorInfo", g.role, g.connStat, static_cast<int>(g.ip.size()), g.rmi_port,
           g.communication_Identification_.c_str());
}

// ---------------------------------------------------------------------------------------------
// Requests and blocks

RUXServiceProto::RUXResponse RUXClientAgent::request(const RUXServiceProto::RUXRequest& request) {
  RUX_LOGI(kClientAgentTag, "%s: service_id %s", "request", request.serviceid().c_str());
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(request.serviceid());
  if (service && service->selectConnInfo().connected && manager_ != nullptr) {
    RUXServiceProto::RUXRequest copy(request);
    if (!RemoteServiceAgent::speaksFirstRequestVersion(service->getInfo()))
      copy.set_clientid(localEndpoint().id_hash + ":" + request.clientid());
    return service->request(copy, manager_->rmi());
  }
  RUX_LOGE(kClientAgentTag, "Remote service %s is not connected", request.serviceid().c_str());
  RUXServiceProto::RUXResponse resp;
  resp.set_code(kNotConnected);
  resp.set_msg("Remote service " + request.serviceid() + " is not connected");
  resp.set_requestid(request.requestid());
  resp.set_serviceid(request.serviceid());
  resp.set_clientid(request.clientid());
  return resp;
}

void RUXClientAgent::sendBlock(const RUXServiceProto::RUXBlock& block) {
  std::shared_ptr<IRUXClient> cb = getCallback();
  const std::string serviceId = block.serviceid();
  const int32_t sn = block.sn();
  auto done = [cb, serviceId, sn](int result) {
    if (cb) cb->onBlockSendResult(serviceId, sn, result);
  };
  // A local service this client finished the handshake with gets the block directly.
  if (std::shared_ptr<ByoServiceAgent> local = localService(serviceId)) {
    if (isConnectedToLocalService(serviceId)) {
      RUXServiceProto::RUXBlock copy(block);
      local->onBlockReceived(copy);
      done(0);
      return;
    }
    RUX_LOGE(kClientAgentTag, "%s error, local service %s is not connected", "sendBlock", serviceId.c_str());
    done(kNotConnected);
    return;
  }
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (service && service->isConnected() && manager_ != nullptr) {
    RUXServiceProto::RUXBlock copy(block);
    std::string own;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      own = local_endpoint_.id_hash + ":" + client_id_;
    }
    copy.set_clientid(own);
    if (manager_->rmi().sendMessage(service->selectConnInfo(), service->getInfo(), done, kRmiClientBlock,
                                    copy.SerializeAsString()) < 0)
      done(kSendFailed);
    return;
  }
  RUX_LOGE(kClientAgentTag, "%s error, remote_service is null or not connnected", "sendBlock");
  done(kNotConnected);
}

void RUXClientAgent::handleBlockReceived(const RUXServiceProto::RUXBlock& block) {
  RUX_LOGI(kClientAgentTag, "%s data size %d, from service %s for client %s", "handleBlockReceived",
           static_cast<int>(block.data().size()), block.serviceid().c_str(), block.clientid().c_str());
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onBlockReceived(block);
}

// ---------------------------------------------------------------------------------------------
// The local handshake

std::shared_ptr<RUXClientAgent::ClientConnStateMgr> RUXClientAgent::getClientConnectStateMgr(
    const std::string& serviceId) {
  RUX_LOGD(kClientAgentTag, "getClientConnectStateMgr serviceId:%s", serviceId.c_str());
  std::lock_guard<std::mutex> lock(state_mgrs_mutex_);
  std::shared_ptr<ClientConnStateMgr>& slot = conn_state_mgrs_[serviceId];
  if (!slot) slot = std::make_shared<ClientConnStateMgr>(shared_from_this(), serviceId);
  return slot;
}

void RUXClientAgent::syncStatusFromService(const std::string& serviceId, int state) {
  std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(serviceId);
  if (state == kLocalDisconnected) mgr->reportStatusToRuxClient(kDisconnected);
  mgr->sendMessage(state, nullptr);
}

bool RUXClientAgent::isConnectedToLocalService(const std::string& serviceId) {
  if (getClientConnectStateMgr(serviceId)->stateId() == kLocalConnected) return true;
  RUX_LOGD(kClientAgentTag, "local client do not connected local service");
  return false;
}

class RUXClientAgent::ClientConnStateMgr::ClientState final : public base::State {
 public:
  ClientState(ClientConnStateMgr* owner, int id) : owner_(owner), id_(id) {}
  void Enter() override {
    static const char* const kNames[] = {"DisconnectedState", "ConnectionInitiatedState",
                                         "ConnectionClientAcceptedState", "", "ConnectionServiceAcceptedState", "",
                                         "ConnectedState"};
    RUX_LOGD(kClientAgentTag, "%s enter", kNames[id_]);
    owner_->state_id_.store(id_);
  }

 private:
  ClientConnStateMgr* owner_;
  const int id_;
};

RUXClientAgent::ClientConnStateMgr::ClientConnStateMgr(const std::shared_ptr<RUXClientAgent>& owner,
                                                       std::string serviceId)
    : AppTaskRunner(base::threading::kServiceThread),
      StateMachineRunner(&clientStateMachine_),
      owner_(owner),
      service_id_(std::move(serviceId)) {
  for (int id : {kLocalDisconnected, kLocalConnectionInitiated, kLocalClientAccepted, kLocalServiceAccepted,
                 kLocalConnected})
    states_[id].reset(new ClientState(this, id));
  auto* disconnected = states_[kLocalDisconnected].get();
  auto* initiated = states_[kLocalConnectionInitiated].get();
  auto* clientAccepted = states_[kLocalClientAccepted].get();
  auto* serviceAccepted = states_[kLocalServiceAccepted].get();
  auto* connected = states_[kLocalConnected].get();
  disconnected->AddTransition(kLocalConnectionInitiated, initiated);
  initiated->AddTransition(kLocalClientAccepted, clientAccepted);
  initiated->AddTransition(kLocalServiceAccepted, serviceAccepted);
  initiated->AddTransition(kLocalDisconnected, disconnected);
  clientAccepted->AddTransition(kLocalConnected, connected);
  clientAccepted->AddTransition(kLocalDisconnected, disconnected);
  serviceAccepted->AddTransition(kLocalConnected, connected);
  serviceAccepted->AddTransition(kLocalDisconnected, disconnected);
  connected->AddTransition(kLocalDisconnected, disconnected);
  clientStateMachine_.SetInitialState(disconnected);
}

RUXClientAgent::ClientConnStateMgr::~ClientConnStateMgr() = default;

bool RUXClientAgent::ClientConnStateMgr::TransitionToState(int target) {
  RUX_LOGI(kClientAgentTag, "ClientConnectionStateManage from state = %s to state %s",
           ClientLocalStateName(state_id_.load()), ClientLocalStateName(target));
  return clientStateMachine_.ProcessEvent(target) == 0;
}

void RUXClientAgent::ClientConnStateMgr::processMessage(int msg, const std::shared_ptr<FlexMap>&) {
  const int state = state_id_.load();
  const bool down = msg == kLocalDisconnected || msg == kLocalClientReject || msg == kLocalServiceReject;
  switch (state) {
    case kLocalDisconnected:
      if (msg == kLocalConnectionInitiated) {
        TransitionToState(kLocalConnectionInitiated);
        reportStatusToRuxClient(RUXClientAgent::kConnectionInitiated);
      }
      break;
    case kLocalConnectionInitiated:
      if (msg == kLocalClientAccepted || msg == kLocalServiceAccepted) {
        TransitionToState(msg);
      } else if (down) {
        TransitionToState(kLocalDisconnected);
        reportStatusToRuxClient(RUXClientAgent::kDisconnected);
      }
      break;
    case kLocalClientAccepted:
    case kLocalServiceAccepted: {
      const int other = state == kLocalClientAccepted ? kLocalServiceAccepted : kLocalClientAccepted;
      if (msg == other) {
        TransitionToState(kLocalConnected);
        reportStatusToRuxClient(RUXClientAgent::kConnected);
      } else if (down) {
        TransitionToState(kLocalDisconnected);
        reportStatusToRuxClient(RUXClientAgent::kDisconnected);
      }
      break;
    }
    case kLocalConnected:
      if (msg == kLocalDisconnected) {
        TransitionToState(kLocalDisconnected);
        reportStatusToRuxClient(RUXClientAgent::kDisconnected);
      }
      break;
    default:
      break;
  }
}

void RUXClientAgent::ClientConnStateMgr::reportStatusToRuxClient(int code) {
  RUX_LOGD(kClientAgentTag, "reportStatusToRuxClient code:%d", code);
  std::shared_ptr<RUXClientAgent> owner = owner_.lock();
  if (!owner) return;
  if (std::shared_ptr<ByoServiceAgent> agent = owner->localService(service_id_))
    owner->reportConnectStatus(code, service_id_, agent->getInfo(), 0, LevelConnInfo(), std::string());
}

void RUXClientAgent::ClientConnStateMgr::synConnectStatusToService(int state) {
  RUX_LOGD(kClientAgentTag, "synConnectStatusToService state:%d", state);
  std::shared_ptr<RUXClientAgent> owner = owner_.lock();
  if (!owner) return;
  if (std::shared_ptr<ByoServiceAgent> agent = owner->localService(service_id_))
    agent->onClientConnectStatus(owner->clientId(), state);
}

}  // namespace rux
