// The client agent: the record of a remote service, the agent's identity and lifetime, and
// discovery (found and lost services, invitations, account changes). Its connections are in
// client_agent_connect.cpp.
#include "service_manager/client_agent.h"

#include <exception>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "identity/endpoint.h"
#include "ipc/service_type_ids.h"
#include "service_manager/agent_common.h"
#include "service_manager/service_manager.h"
#include "service_manager/service_text.h"

namespace rux {

namespace {

// Turns what the app manager reports about remote endpoints into service records and client
// callbacks. A found endpoint or accepted invitation goes through handleRemoteServiceFound, which
// derives the service id, and addFoundService, which creates or refreshes the record; only then is
// the client told. Records, endpoint-to-service ids and connection state managers each have a
// table with its own mutex, while mutex_ covers the agent's identity, callback and discovery
// settings. These locks are not nested here, and the app manager and the client are called with
// none held, so either may call back into the agent.
constexpr const char* kAgentRemoteTag = "SMGR_RemoteServiceAgent";
constexpr int kRmiFirstVersionRequest = 0;
constexpr int kRmiRequest = 2;
constexpr int kRequestHandedOn = 2;
constexpr int32_t kFirstVersionProtocol = 0x00010002;
constexpr int32_t kFirstVersionSdk = 1003000;

}  // namespace

// Covers states 0 to 6, one per entry of kNames, so a new state needs both a new entry and a
// higher bound. Any other value gives an empty string, never null, which keeps the result usable
// with %s: 6 gives "LOCAl_CONNECTED", 7 and -1 give "".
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

int RemoteServiceAgent::ClampLevel(int level) { return ClampConnLevel(level, kAgentRemoteTag); }

// The level passes through ClampLevel before it indexes levels_, and the entry is copied under the
// lock, so the caller gets a consistent snapshot that later updates don't change.
LevelConnInfo RemoteServiceAgent::getConnInfo(int level) const {
  const int l = ClampLevel(level);
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return levels_[l];
}

bool RemoteServiceAgent::isConnected() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return AnyLevelConnected(levels_);
}

// Picks the level through TrafficLevel, which needs the service type as well as the levels. It
// takes agent_mutex_ itself, and that mutex is not recursive, so it must not be called with the
// lock already held.
LevelConnInfo RemoteServiceAgent::selectConnInfo() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return TrafficLevel(levels_, type_);
}

// Either field alone is enough, and both are compared for equality, not as a minimum. A peer with
// sdk_version 1003000 counts whatever its quv_version is; one with sdk_version 1003001 counts only
// if its quv_version is 0x00010002.
bool RemoteServiceAgent::speaksFirstRequestVersion(const AgentEndpointInfo& info) {
  return info.quv_version == kFirstVersionProtocol || info.sdk_version == kFirstVersionSdk;
}

// Sends the request in the form the peer understands and returns at once with a receipt, not with
// the service's answer. The receipt repeats the three ids of the request so that the caller can
// match it.
RUXServiceProto::RUXResponse RemoteServiceAgent::request(RUXServiceProto::RUXRequest& req, IRmiController& rmi) {
  const AgentEndpointInfo e = getInfo();
  std::string payload;
  int command = kRmiRequest;
  if (speaksFirstRequestVersion(e)) {
    // The first version expects ip and port inside the request and the bytes in base64, under
    // command 0; other peers get the plain serialized bytes under command 2. The fields are set on
    // the caller's own object, so req is changed after the call, and they must be set before it is
    // serialized.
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
  // The code is 2 whatever send returned; the send result goes to the log only, so callers can't
  // read a delivery failure from this response.
  resp.set_code(kRequestHandedOn);
  return resp;
}

// ---------------------------------------------------------------------------------------------
// RUXClientAgent: identity and lifecycle

RUXClientAgent::RUXClientAgent(ServiceManagerV2* manager)
    : RUXClientAgent(manager, manager != nullptr ? manager->appManager() : nullptr) {}

// Either pointer may be null: the shorter constructor passes a null app manager when it has no
// manager. That is why each use of them below is guarded by a null test, which new code has to
// repeat.
RUXClientAgent::RUXClientAgent(ServiceManagerV2* manager, IAppManager* apps) : manager_(manager), app_manager_(apps) {}

// Only empties the tables. Detaching the records, releasing the registered apps and telling the
// local services is the work of destroy(), so dropping the last reference does not replace that
// call.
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

// Replaces the whole endpoint record, including the id hash that accountChanged() sets on its own.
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

// Returns a counted copy, so the callback object stays alive during a call on it even if
// setCallback() replaces it meanwhile, and mutex_ is free again before the client runs.
std::shared_ptr<IRUXClient> RUXClientAgent::getCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

// Registers each app id once: insert reports whether the id was new, and a repeated id returns
// early. The lock ends before registerApp. The app manager receives a bare pointer to this agent,
// so the agent has to outlive the registration; the ids kept here are the ones destroy() later
// hands back.
void RUXClientAgent::registerAppIfNeeded(uint16_t appId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_app_ids_.insert(appId).second) return;
  }
  if (app_manager_ != nullptr) app_manager_->registerApp(appId, kRoleClient, this);
}

// Takes each table out by swapping it with an empty one under its lock, then works on the local
// copy without the lock. A second call therefore finds nothing left to detach, release or report.
void RUXClientAgent::destroy() {
  RUX_LOGI(kClientAgentTag, "%s", "destroy");
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceAgent>> services;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    services.swap(remote_services_);
  }
  // Each record is detached before its disconnection is passed on. Other holders of the shared
  // pointer may keep the record alive after this loop, so removing it from the table would not be
  // enough.
  for (const auto& e : services) {
    e.second->detach();
    transmitRPCIpGovernorInfo(nullptr, nullptr, 2, e.first);
  }
  std::set<uint16_t> apps;
  {
    // Emptying the registered ids also lets a later startDiscovery() or inviteConnection()
    // register the same app ids again, since registerAppIfNeeded() skips ids that are still in the
    // set.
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
    // The filter and the flag must be in place before the local services are checked at the end,
    // because matchesDiscoveryFilter() refuses everything while discovering_ is false.
    std::lock_guard<std::mutex> lock(mutex_);
    discovering_ = true;
    service_types_ = types;
    service_uuids_ = ids;
    clientId = client_id_;
  }
  for (const std::string& type : types) {
    const uint16_t appId = ServiceTypeIds::getServiceTypeId(type);
    // An unknown type is reported to the client and skipped, while the remaining types still
    // start. The function returns 0 even then, so the callback is the only sign of a bad type.
    if (appId == ServiceTypeIds::kUnknownId) {
      RUX_LOGD(kClientAgentTag, "%s is invalidServiceType, continue", type.c_str());
      if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onDiscoveryResult(kInvalidServiceType);
      continue;
    }
    if (app_manager_ == nullptr) continue;
    {
      // Remembered so that stopDiscovery(), which gets no arguments, knows which app ids to stop.
      std::lock_guard<std::mutex> lock(mutex_);
      discovering_app_ids_.insert(appId);
    }
    // Registration comes before the discovery starts, so that the app manager already has this
    // agent as its callback when the first results arrive.
    registerAppIfNeeded(appId);
    RUXServiceProto::CommunicationData data;
    data.set_clientid(clientId);
    const std::string bytes = data.SerializeAsString();
    app_manager_->startDiscovery(appId, std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                 static_cast<uint32_t>(discType), 0, 0, securityType);
  }
  // Services on this device are taken straight from the manager's records and reported right away,
  // within this call. The requested uuids matter only here: the app manager is given app ids made
  // from the types, not the uuids.
  if (manager_ != nullptr) {
    for (const auto& agent : manager_->localServiceRecords())
      if (matchesDiscoveryFilter(agent->getType(), agent->getServiceId())) notifyServiceFound(agent);
  }
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::startDiscovery exit");
  return 0;
}

int RUXClientAgent::stopDiscovery() {
  RUX_LOGD(kClientAgentTag, "RUXClientAgent::stopDiscovery enter");
  std::set<uint16_t> ids;
  {
    // The flag is cleared before the app manager is told, so local services stop matching at once.
    // The ids are copied so that the loop below runs without mutex_.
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

// A service passes if its type or its id is listed; it needn't match both. With types {"print"}
// and ids {"u1"}, a service of type "scan" with id "u1" matches. Two empty lists match nothing.
bool RUXClientAgent::matchesDiscoveryFilter(const std::string& type, const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!discovering_) return false;
  for (const auto& t : service_types_)
    if (t == type) return true;
  for (const auto& id : service_uuids_)
    if (id == serviceId) return true;
  return false;
}

// Builds the message the client sees for both local and remote services. A null agent gives an
// empty message, not an error, so callers that must not report an empty service test for null
// first.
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
  auto local = std::dynamic_pointer_cast<ILocalServiceEnd>(agent);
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
  // The try block covers building the message as well as the client's callback, so a standard
  // exception thrown by the client ends here and does not unwind into the thread that delivered
  // the event. Other thrown types still pass through.
  try {
    const RUXServiceProto::RUXService service = generateRUXService(agent);
    RUX_LOGD(kClientAgentTag, "[%s]\n%s", "notifyServiceFound", ServiceToString(service).c_str());
    if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceFound(service);
  } catch (const std::exception& e) {
    RUX_LOGE(kClientAgentTag, "exception : %s\n", e.what());
  }
}

// Sends the same message as notifyServiceFound() through a different callback, so the client can
// tell an accepted invitation from an ordinary discovery.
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

// The returned pointer shares ownership, so the record stays usable after the lock is released and
// even after destroy() has emptied the table. Callers have to handle null for an unknown id.
std::shared_ptr<RemoteServiceAgent> RUXClientAgent::findRemoteService(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(services_mutex_);
  auto it = remote_services_.find(serviceId);
  if (it != remote_services_.end()) return it->second;
  RUX_LOGI(kClientAgentTag, "services' size: %u, can't find remote service %s",
           static_cast<unsigned>(remote_services_.size()), serviceId.c_str());
  return nullptr;
}

// Translates the app manager's endpoint id into the key of the record table. An unknown endpoint
// gives an empty string.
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
  // A service found again keeps its record object: only the advertised fields are refreshed. Code
  // that already holds the pointer sees the new values, and the connection levels are left alone,
  // so a repeated advert does not drop the state of a live connection.
  if (std::shared_ptr<RemoteServiceAgent> found = findRemoteService(serviceId)) {
    found->update(0, [&record](AgentEndpointInfo& info, LevelConnInfo&) {
      // Advertised versions of 0 and -128 don't replace the stored one. If 0x00010002 is stored
      // and 0 arrives, 0x00010002 stays, and request() goes on choosing the first-version form for
      // this peer.
      if (record.quv_version != 0 && record.quv_version != -128) info.quv_version = record.quv_version;
      info.sdk_version = record.sdk_version;
      info.name = record.name;
      info.ip = record.ip;
      info.mac = record.mac;
      info.bd_addr = record.bd_addr;
      // An empty hash keeps the stored one; a longer one is cut to its first three characters, so
      // "abcdef" is stored as "abc".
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
  // The record is filled completely before it enters the table, so no other thread can find it
  // half set.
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
  // The port goes in with the value already in the record and comes back through the pointer,
  // along with the length of the header. If the header can't be read, the offset returns to 0 and
  // the service is still recorded, with the whole advert as its app data.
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
    // There is one service id per endpoint id, so a later find with the same endpoint id replaces
    // the entry.
    endpoint_service_ids_[endpointId] = serviceId;
  }
  // Only an offset inside the data is skipped. With 10 bytes, offset 2 leaves 8 bytes of app data,
  // offset 10 leaves none, and offset 12 is ignored, so all 10 are kept.
  const size_t from = offset > 0 && static_cast<size_t>(offset) <= advData.size() ? static_cast<size_t>(offset) : 0;
  const std::string appData(advData.begin() + static_cast<std::ptrdiff_t>(from), advData.end());
  RUX_LOGI(kClientAgentTag, "%s app_data length %u", serviceId.c_str(), static_cast<unsigned>(appData.size()));
  addFoundService(type, serviceId, record, appData);
  // Looked up again because addFoundService() may have refreshed an existing record instead of
  // storing a new one; the caller gets the record in the table.
  return findRemoteService(serviceId);
}

// Adds a service described by a message, without a discovery event. The endpoint id is computed
// from the id hash, and the service id uses that hash as it stands, so the message must carry the
// short form for the id to equal the one discovery builds.
std::shared_ptr<RemoteServiceAgent> RUXClientAgent::addRemoteServiceKnown(const RUXServiceProto::RUXService& msg) {
  RUX_LOGD(kClientAgentTag, "[%s]\n%s", "addRemoteServiceKnown", ServiceToString(msg).c_str());
  const RUXServiceProto::Endpoint& ep = msg.endpoint();
  const int32_t endpointId = Endpoint::ShortIdHashToEndPointId(ep.idhash());
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(msg.type());
  const std::string serviceId = ep.idhash() + std::to_string(appId);
  AgentEndpointInfo record = EndpointInfoFromProto(ep);
  // Set after the conversion, so the computed endpoint id replaces whatever the conversion left in
  // this field and agrees with the key used in the table below.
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

// Stores the service exactly as a discovered one before the client hears of it, so the client can
// use the service id from within the callback.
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

// Only reports the loss; the record and the endpoint entry stay in their tables, so
// findRemoteService() still finds the service. The id is rebuilt from the endpoint info, which is
// why null info ends the call without a report.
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

// Registers the app first, because an invitation may be sent without any earlier discovery for
// this type. abortInvitation() does not register.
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

// Changes the stored hash and reads the callback under one lock, then calls the client after
// releasing it. A client that asks for localEndpoint() inside the callback therefore gets the new
// hash and does not block on mutex_.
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

}  // namespace rux
