#include "service_manager/client_agent.h"

#include "base/log/rux_log.h"
#include "service_manager/byo_service_agent.h"

namespace rux {

namespace {
constexpr const char* kTag = "SMGR_RUXClientAgent";
constexpr int kLocalConnected = 6;
}  // namespace

LevelConnInfo RemoteServiceAgent::getConnInfo(int level) const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  if (level < 0 || level > 2) {
    RUX_LOGE("SMGR_RemoteServiceAgent", "conn_level is Invalid");
    level = 0;
  }
  return levels_[level];
}

bool RemoteServiceAgent::isConnected() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return levels_[0].connected || levels_[1].connected || levels_[2].connected;
}

void RUXClientAgent::setLocalEndpoint(const AgentEndpointInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_ = info;
}

AgentEndpointInfo RUXClientAgent::localEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_;
}

void RUXClientAgent::setClientId(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(mutex_);
  clientId_ = clientId;
}

std::string RUXClientAgent::clientId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientId_;
}

void RUXClientAgent::setCallback(const std::shared_ptr<IRUXClient>& cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = cb;
}

std::shared_ptr<IRUXClient> RUXClientAgent::getCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

void RUXClientAgent::destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  discovering_ = false;
  localStatus_.clear();
}

int RUXClientAgent::startDiscovery(const std::vector<std::string>& types, const std::vector<std::string>& ids,
                                   uint16_t, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  discTypes_ = std::set<std::string>(types.begin(), types.end());
  discIds_ = std::set<std::string>(ids.begin(), ids.end());
  discovering_ = true;
  return 0;
}

int RUXClientAgent::stopDiscovery() {
  std::lock_guard<std::mutex> lock(mutex_);
  discovering_ = false;
  return 0;
}

void RUXClientAgent::inviteConnection(const std::string& type, const RUXServiceProto::InviteParam&) {
  RUX_LOGE(kTag, "%s: invitations are not available, service_type %s", "inviteConnection", type.c_str());
}

void RUXClientAgent::abortInvitation(const std::string& type, const RUXServiceProto::InviteParam&) {
  RUX_LOGE(kTag, "%s: invitations are not available, service_type %s", "abortInvitation", type.c_str());
}

void RUXClientAgent::connectService(const RUXServiceProto::RUXService& service, int, int, int, int, uint16_t,
                                    const std::string&) {
  RUX_LOGE(kTag, "%s: connections are not available, sid %s", "connectService", service.serviceid().c_str());
}

void RUXClientAgent::acceptServiceConnection(const std::string& serviceId, int) {
  RUX_LOGE(kTag, "%s: connections are not available, sid %s", "acceptServiceConnection", serviceId.c_str());
}

void RUXClientAgent::rejectServiceConnection(const std::string& serviceId, int) {
  RUX_LOGE(kTag, "%s: connections are not available, sid %s", "rejectServiceConnection", serviceId.c_str());
}

void RUXClientAgent::disconnectService(const std::string& serviceId, int, int) {
  RUX_LOGE(kTag, "%s: connections are not available, sid %s", "disconnectService", serviceId.c_str());
}

void RUXClientAgent::sendBlock(const RUXServiceProto::RUXBlock& block) {
  RUX_LOGE(kTag, "%s: blocks are not available, sid %s", "sendBlock", block.serviceid().c_str());
}

RUXServiceProto::RUXResponse RUXClientAgent::request(const RUXServiceProto::RUXRequest& request) {
  RUXServiceProto::RUXResponse response;
  response.set_code(-15);
  response.set_msg("Remote service " + request.serviceid() + " is not connected");
  response.set_requestid(request.requestid());
  response.set_serviceid(request.serviceid());
  response.set_clientid(request.clientid());
  return response;
}

std::shared_ptr<RemoteServiceAgent> RUXClientAgent::findRemoteService(const std::string& serviceId) {
  RUX_LOGI(kTag, "services' size: %u, can't find remote service %s", 0u, serviceId.c_str());
  return nullptr;
}

void RUXClientAgent::accountChanged(const RUXServiceProto::OnAccountChangeResult& change) {
  std::shared_ptr<IRUXClient> cb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local_.id_hash = change.idhash();
    cb = callback_;
  }
  if (cb) cb->onAccountChanged(change);
}

bool RUXClientAgent::matchesDiscoveryFilter(const std::string& type, const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovering_ && (discTypes_.count(type) != 0 || discIds_.count(serviceId) != 0);
}

void RUXClientAgent::notifyServiceFound(const std::shared_ptr<ByoServiceAgent>& agent) {
  std::shared_ptr<IRUXClient> cb = getCallback();
  if (!cb || !agent) return;
  RUXServiceProto::RUXService service;
  service.set_serviceid(agent->getServiceId());
  service.set_type(agent->getType());
  service.set_name(agent->getName());
  const AgentEndpointInfo info = agent->getInfo();
  RUXServiceProto::Endpoint* ep = service.mutable_endpoint();
  ep->set_idhash(info.id_hash);
  ep->set_name(info.name);
  service.set_appdata(agent->serviceAppData());
  cb->onServiceFound(service);
}

void RUXClientAgent::notifyServiceLost(const std::shared_ptr<ByoServiceAgent>& agent) {
  std::shared_ptr<IRUXClient> cb = getCallback();
  if (cb && agent) cb->onServiceLost(agent->getServiceId());
}

void RUXClientAgent::syncStatusFromService(const std::string& serviceId, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  localStatus_[serviceId] = status;
}

bool RUXClientAgent::isConnectedToLocalService(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = localStatus_.find(serviceId);
  return it != localStatus_.end() && it->second == kLocalConnected;
}

}  // namespace rux
