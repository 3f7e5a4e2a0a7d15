// The service manager: its remote-method parts and identity, its lifetime, the client side (the
// agents of registered client applications and what they ask of services), requests and responses
// between them, and account changes. The server side is in service_manager_services.cpp.
#include "service_manager/service_manager.h"

#include <algorithm>

#include "appmanager/app_manager.h"
#include "base/log/rux_log.h"
#include "identity/account_module.h"
#include "identity/zeb_identity.h"
#include "ipc/service_type_ids.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_text.h"

namespace rux {

namespace {

// Payloads are logged by their length only.
std::string RequestLogText(const RUXServiceProto::RUXRequest& r) {
  // The body is cleared on a copy before the text is made, so it cannot reach the log; the length
  // is taken from the untouched original.
  RUXServiceProto::RUXRequest copy(r);
  copy.clear_request();
  return RequestToString(copy) + " request_len:" + std::to_string(r.request().size());
}

std::string ResponseLogText(const RUXServiceProto::RUXResponse& r) {
  RUXServiceProto::RUXResponse copy(r);
  copy.clear_response();
  return ResponseToString(copy) + " response_len:" + std::to_string(r.response().size());
}

ServicePortMakers& PortMakers() {
  // A function-local static is built on first use, so makers can be installed during static
  // initialisation without depending on the order of source files.
  static ServicePortMakers makers;
  return makers;
}

}  // namespace

// Replaces the whole set. The manager's constructors call the makers, so they must be installed
// before the first GetInstance(); a later set does not change the ports a manager already holds.
void InstallServicePortMakers(ServicePortMakers makers) { PortMakers() = std::move(makers); }
const ServicePortMakers& GetServicePortMakers() { return PortMakers(); }

ServiceManagerV2& ServiceManagerV2::GetInstance() {
  static ServiceManagerV2 instance;
  return instance;
}

// The process-wide manager drives the process-wide RMI controller over the runtime's CoAP
// governors; the controller is made first, so it outlives the manager at exit.
ServiceManagerV2::ServiceManagerV2()
    : ServiceManagerV2(AppManager::GetInstance(), GetServicePortMakers().processController(), nullptr) {
  // The delegated constructor has finished by now, so the controller is wired to a manager whose
  // ports and tables exist.
  GetServicePortMakers().wireProcessController(this, apps_);
}

// A null rmi or station selects the manager's own port. The own ports are made even when others
// are passed in, because the setters fall back to them later. Since rmi_ and station_ are
// initialised from own_rmi_ and own_station_, the owned members must be declared first in the
// class: members are initialised in declaration order, whatever the order of this list.
ServiceManagerV2::ServiceManagerV2(IAppManager* apps, IRmiController* rmi, IEventStation* station)
    : apps_(apps),
      own_rmi_(GetServicePortMakers().controller()),
      own_station_(GetServicePortMakers().station(this)),
      rmi_(rmi ? rmi : own_rmi_.get()),
      station_(station ? station : own_station_.get()) {
  ServiceTypeIds::init();
}

ServiceManagerV2::~ServiceManagerV2() {
  // Agents are let go outside the locks: their destructors may log or call out.
  std::unordered_map<std::string, std::shared_ptr<RUXClientAgent>> clients;
  {
    // The swap empties the table under the lock, and the agents die with the local maps when the
    // destructor body ends. The manager's members are destroyed only after that, so an agent that
    // calls back while dying meets an empty table and a usable mutex.
    std::lock_guard<std::mutex> lock(client_mutex_);
    clients.swap(client_agents_);
  }
  std::unordered_map<std::string, std::shared_ptr<ByoServiceAgent>> services;
  {
    std::lock_guard<std::mutex> lock(service_mutex_);
    services.swap(service_agents_);
  }
}

// The manager does not own the controller it is given. Null switches back to its own one, so rmi_
// is not cleared here.
void ServiceManagerV2::setRmiController(IRmiController* rmi) {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  rmi_ = rmi ? rmi : own_rmi_.get();
}

void ServiceManagerV2::setEventStation(IEventStation* station) {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  station_ = station ? station : own_station_.get();
}

// The lock covers reading the pointer, not the use of the returned reference. A controller that
// has been replaced must therefore stay alive until calls already under way on it have ended. The
// same holds for eventStation().
IRmiController& ServiceManagerV2::rmi() {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  return *rmi_;
}

IEventStation& ServiceManagerV2::eventStation() {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  return *station_;
}

// May be called again: the listener is created once and then registered anew, and the identity is
// read afresh. The account module is handed a raw pointer, while account_listener_ holds the
// owning reference.
void ServiceManagerV2::init() {
  if (!account_listener_) {
    account_listener_ = std::make_shared<ZebAccountStateListener>(
        [this](const RUXServiceProto::OnAccountChangeResult& change) { accountChanged(change); });
  }
  AccountModule::getInstance().setAccountStateListener(account_listener_.get());
  ZebIdentity& identity = ZebIdentity::getInstance();
  setIdentity(identity.getShortIdHash(), identity.getDeviceName());
}

// Both values change under one lock, so localEndpoint() cannot pair the hash of one identity with
// the device name of another.
void ServiceManagerV2::setIdentity(const std::string& shortIdHash, const std::string& deviceName) {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  short_id_hash_ = shortIdHash;
  device_name_ = deviceName;
}

std::string ServiceManagerV2::getShortIdHash() const {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  return short_id_hash_;
}

std::string ServiceManagerV2::getDeviceName() const {
  std::lock_guard<std::mutex> lock(identity_mutex_);
  return device_name_;
}

// Reads the fields directly instead of through the two getters. Those lock the same non-recursive
// mutex, so calling them here would deadlock, and calling them without the lock could mix old and
// new values.
AgentEndpointInfo ServiceManagerV2::localEndpoint() const {
  AgentEndpointInfo info;
  std::lock_guard<std::mutex> lock(identity_mutex_);
  info.name = device_name_;
  info.id_hash = short_id_hash_;
  return info;
}

// Works from copied ids, because unRegisterRuxClient locks client_mutex_ itself and erases from
// the table; calling it while iterating under the lock would deadlock. Clients go before services.
void ServiceManagerV2::deinit() {
  std::vector<std::string> clients;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (const auto& e : client_agents_) clients.push_back(e.first);
  }
  for (const auto& id : clients) unRegisterRuxClient(id);
  for (const auto& real : serviceIds()) {
    // The table is keyed by the real service id, while stopAdvertising is called with the server
    // id and uuid, so both are looked up first.
    const std::string serverId = getServerIdByServiceId(real);
    const std::string uuid = getServiceUuidByServiceId(real);
    stopAdvertising(serverId, uuid);
  }
}

// A snapshot: an id in it may already be gone from the table when the caller uses it, so each
// later lookup has to allow for a miss.
std::vector<std::string> ServiceManagerV2::serviceIds() {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(service_mutex_);
  for (const auto& e : service_agents_) ids.push_back(e.first);
  return ids;
}

// The shared pointers keep the agents alive for the caller even if they leave the table meanwhile,
// and let it call them with service_mutex_ free.
std::vector<std::shared_ptr<ByoServiceAgent>> ServiceManagerV2::serviceAgentsSnapshot() {
  std::vector<std::shared_ptr<ByoServiceAgent>> out;
  std::lock_guard<std::mutex> lock(service_mutex_);
  out.reserve(service_agents_.size());
  for (const auto& e : service_agents_) out.push_back(e.second);
  return out;
}

size_t ServiceManagerV2::serverMapSize() {
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  return server_map_.size();
}

// ---------------------------------------------------------------------------------------------
// Client side.

int ServiceManagerV2::registerRuxClient(const std::shared_ptr<IRUXClient>& client) {
  if (!client) return -1;
  const std::string id = client->GetClientId();
  RUX_LOGI(kServiceManagerTag, "registerRuxClient enter, id:%s", id.c_str());
  // An early exit only. The lock is released after the lookup, so two threads registering the same
  // id can both get past it; the insertion in fileClientAgent decides which one wins.
  if (findClientAgent(id)) {
    RUX_LOGE(kServiceManagerTag, "rux_client_agent is exsited!");
    return -1;
  }
  auto agent = std::make_shared<RUXClientAgent>(this);
  AgentEndpointInfo local = localEndpoint();
  // The agent gets its endpoint, id and callback before it is filed, so another thread that finds
  // it in the table does not meet it half set up.
  agent->setLocalEndpoint(local);
  agent->setClientId(id);
  agent->setCallback(client);
  return fileClientAgent(agent);
}

int ServiceManagerV2::fileClientAgent(const std::shared_ptr<RUXClientAgent>& agent) {
  const std::string id = agent->clientId();
  if (id.empty()) return -1;
  std::lock_guard<std::mutex> lock(client_mutex_);
  // emplace keeps an existing entry and reports failure, so lookup and insertion are one step
  // under the lock and a duplicate cannot displace the agent in use.
  if (!client_agents_.emplace(id, agent).second) {
    RUX_LOGE(kServiceManagerTag, "rux_client_agent is exsited!");
    return -1;
  }
  return 0;
}

// Returns -1 for an unknown id, so a repeated call after a completed one does no harm. The local
// shared pointer keeps the agent alive through all the steps.
int ServiceManagerV2::unRegisterRuxClient(const std::string& clientId) {
  RUX_LOGI(kServiceManagerTag, "unRegisterRuxClient enter, id:%s", clientId.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "client is not existed, not need unRegister!");
    return -1;
  }
  // Called without client_mutex_, so the agent can call back into the manager. It is still in the
  // table at this point and leaves it only afterwards.
  agent->destroy();
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_agents_.erase(clientId);
  }
  // The event station is told last, when lookups no longer find the client.
  eventStation().handleClientUnregister(clientId);
  return 0;
}

// Returns null for an unknown id. The caller holds a shared reference and the lock is already
// free, so the agent outlives a concurrent unregistration and may itself use the client table
// while being called.
std::shared_ptr<RUXClientAgent> ServiceManagerV2::findClientAgent(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  auto it = client_agents_.find(clientId);
  return it == client_agents_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RUXClientAgent>> ServiceManagerV2::clientAgents() {
  std::vector<std::shared_ptr<RUXClientAgent>> out;
  std::lock_guard<std::mutex> lock(client_mutex_);
  out.reserve(client_agents_.size());
  for (const auto& e : client_agents_) out.push_back(e.second);
  return out;
}

// The result is -1 for an unknown client and otherwise whatever the agent returns, so -1 alone
// need not mean that the client is missing.
int ServiceManagerV2::startDiscovery(const std::string& clientId, const std::vector<std::string>& types,
                                     const std::vector<std::string>& ids, uint16_t securityType, int discType) {
  RUX_LOGD(kServiceManagerTag, "startDiscovery enter, id:%s, disc_type:%d, service_security_type:0x%04x",
           clientId.c_str(), discType, securityType);
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "startDiscovery: RUXClientAgent is null");
    return -1;
  }
  return agent->startDiscovery(types, ids, securityType, discType);
}

int ServiceManagerV2::stopDiscovery(const std::string& clientId) {
  RUX_LOGD(kServiceManagerTag, "stopDiscovery enter, id:%s", clientId.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "stopDiscovery: RUXClientAgent is null");
    return -1;
  }
  return agent->stopDiscovery();
}

// An unknown client is only logged; with no return value and no agent to report through, the
// caller learns nothing of it. abortInvitation, connectService and disconnectService behave the
// same way.
void ServiceManagerV2::inviteConnection(const std::string& clientId, const std::string& type,
                                        const RUXServiceProto::InviteParam& p) {
  RUX_LOGI(kServiceManagerTag, "%s: client_id %s, service_type %s", "inviteConnection", clientId.c_str(), type.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "inviteConnection: RUXClientAgent is null");
    return;
  }
  agent->inviteConnection(type, p);
}

void ServiceManagerV2::abortInvitation(const std::string& clientId, const std::string& type,
                                       const RUXServiceProto::InviteParam& p) {
  RUX_LOGI(kServiceManagerTag, "%s: client_id %s, service_type %s", "abortInvitation", clientId.c_str(), type.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "abortInvitation: RUXClientAgent is null");
    return;
  }
  agent->abortInvitation(type, p);
}

void ServiceManagerV2::connectService(const std::string& clientId, const RUXServiceProto::RUXService& service,
                                      int commType, int commDataType, int connLevel, int role, uint16_t securityType,
                                      const std::string& privateData) {
  RUX_LOGI(kServiceManagerTag,
           "connectService enter, id:%s, sid:%s, comm_type:%d, comm_data_type:%d, conn_level:0x%02x, role:%#x, "
           "service_security_type:%d private_data_len:%d",
           clientId.c_str(), service.serviceid().c_str(), commType, commDataType, connLevel, role, securityType,
           static_cast<int>(privateData.size()));
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "client is not existed, return!");
    return;
  }
  agent->connectService(service, commType, commDataType, connLevel, role, securityType, privateData);
}

// Returns 0 both when the acceptance was handed to the agent and when the client is unknown, so
// the result does not show that a connection was accepted. rejectServiceConnection follows the
// same rule.
int ServiceManagerV2::acceptServiceConnection(const std::string& clientId, const std::string& serviceId,
                                              int connLevel) {
  RUX_LOGI(kServiceManagerTag, "acceptServiceConnection enter, id:%s, sid:%s", clientId.c_str(), serviceId.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "client is not existed, return!");
    return 0;
  }
  agent->acceptServiceConnection(serviceId, connLevel);
  return 0;
}

int ServiceManagerV2::rejectServiceConnection(const std::string& clientId, const std::string& serviceId,
                                              int connLevel) {
  RUX_LOGI(kServiceManagerTag, "rejectServiceConnection enter, id:%s, sid:%s", clientId.c_str(), serviceId.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "client is not existed, return!");
    return 0;
  }
  agent->rejectServiceConnection(serviceId, connLevel);
  return 0;
}

void ServiceManagerV2::disconnectService(const std::string& clientId, const std::string& serviceId, int connLevel,
                                         int mode) {
  RUX_LOGI(kServiceManagerTag, "disconnectService enter, id:%s, sid:%s, conn_level:0x%02x", clientId.c_str(),
           serviceId.c_str(), connLevel);
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "client is not existed, return!");
    return;
  }
  agent->disconnectService(serviceId, connLevel, mode);
}

void ServiceManagerV2::sendBlock(const RUXServiceProto::RUXBlock& block) {
  // The sending client is taken from the block itself, so clientid must be filled in before the
  // call. A block with an unknown id is dropped and logged, without a send result from here.
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(block.clientid());
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "%s error, rux_client is null", "sendBlock");
    return;
  }
  agent->sendBlock(block);
}

// Looks the service up among those known to this client's agent, not in the manager's own service
// table. The result is a serialised protobuf message, so it is binary and must be carried by
// length; an empty string means the client or service was not found.
std::string ServiceManagerV2::getRemoteServiceInfo(const std::string& clientId, const std::string& serviceId) {
  RUX_LOGI(kServiceManagerTag, "%s: clientId %s ,serviceId %s", "getRemoteServiceInfo", clientId.c_str(),
           serviceId.c_str());
  std::shared_ptr<RUXClientAgent> agent = findClientAgent(clientId);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "find client failed");
    return std::string();
  }
  std::shared_ptr<RemoteServiceAgent> remote = agent->findRemoteService(serviceId);
  if (!remote) {
    RUX_LOGE(kServiceManagerTag, "find remote service failed");
    return std::string();
  }
  RUXServiceProto::ServiceInfo info;
  info.set_servicetype(remote->getType());
  info.set_servicetypeid(ServiceTypeIds::getServiceTypeId(remote->getType()));
  return info.SerializeAsString();
}

int ServiceManagerV2::setEventCallback(const std::string& clientId, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGI(kServiceManagerTag, "setEventCallback enter, eid:%d, sid:%s, enable: %s", event.eid(),
           event.serviceid().c_str(), event.enable() ? "t" : "f");
  // One call serves both directions: the event's enable flag picks subscribing or unsubscribing,
  // and the station's result is passed back unchanged.
  return event.enable() ? eventStation().subscribe(clientId, event) : eventStation().unsubscribe(clientId, event);
}

void ServiceManagerV2::notifyEventResponse(const RUXServiceProto::RUXEventResponse& response) {
  eventStation().notifyEventResponse(response);
}

// ---------------------------------------------------------------------------------------------
// Requests and responses.

int ServiceManagerV2::request(const RUXServiceProto::RUXRequest& req) {
  RUX_LOGI(kServiceManagerTag, "request enter, request:%s", RequestLogText(req).c_str());
  if (std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(req.serviceid())) {
    // The agent works on its own copy, so nothing it changes shows in the caller's request.
    RUXServiceProto::RUXRequest copy(req);
    return agent->request(copy);
  }
  if (std::shared_ptr<RUXClientAgent> client = findClientAgent(req.clientid())) {
    RUXServiceProto::RUXResponse resp = client->request(req);
    RUX_LOGD(kServiceManagerTag, "Response with code %d", resp.code());
    // A code of zero or below is delivered to the client at once, while a positive one is only
    // logged. With code -1 the application gets a response now; with code 1 it gets none from
    // here. The empty server id makes response() leave the service id as it is.
    if (resp.code() <= 0) response(std::string(), resp);
    return 1;
  }
  RUX_LOGE(kServiceManagerTag, "serviceId %s is not found, may be V1 request.", req.serviceid().c_str());
  return 0;
}

// Delivers to a client application on this device when the client id matches one, and otherwise
// hands the response to the service agent for a remote client. The caller's resp is modified when
// serverId is set, because its service id is replaced by the real one.
void ServiceManagerV2::response(const std::string& serverId, RUXServiceProto::RUXResponse& resp) {
  RUX_LOGI(kServiceManagerTag, "response enter, serverId:%s,response:%s", serverId.c_str(),
           ResponseLogText(resp).c_str());
  if (!serverId.empty()) resp.set_serviceid(getRealServiceId(serverId, resp.serviceid()));
  const std::string& full = resp.clientid();
  std::string prefix;
  std::string clientId = full;
  // A longer id carries an id hash in front: "abc-12345678" gives prefix "abc" and client
  // "12345678", with the character at index 3 skipped. An id of up to 8 characters is a plain
  // local one and leaves the prefix empty. The length test also keeps both substr positions inside
  // the string, as substr throws when it starts past the end.
  if (full.size() > 8) {
    prefix = full.substr(0, 3);
    clientId = full.substr(4, 8);
  }
  RUX_LOGD(kServiceManagerTag, "find local client %s", clientId.c_str());
  if (std::shared_ptr<RUXClientAgent> client = findClientAgent(clientId)) {
    const std::string own = client->localEndpoint().id_hash;
    // A matching client id is not enough, since a client on another device may have the same one;
    // a prefix must equal this device's hash too. On a mismatch control falls through to the
    // remote path below.
    if (prefix.empty() || prefix == own) {
      RUX_LOGD(kServiceManagerTag, "response on local client");
      // The callback may be null. The response is then dropped, not sent on to the remote path,
      // because the client was already identified as local.
      if (std::shared_ptr<IRUXClient> cb = client->getCallback()) cb->onResponse(resp);
      return;
    }
    RUX_LOGE(kServiceManagerTag, "idhash %s is not matched with client idhash %s", prefix.c_str(), own.c_str());
  }
  // Reached for an unknown client id or a foreign prefix. The lookup uses the service id as
  // rewritten above, which is the form the table is keyed by.
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(resp.serviceid());
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "response: byo_service_agent %s is not found", resp.serviceid().c_str());
    return;
  }
  RUX_LOGI(kServiceManagerTag, "service %s, response on remote client %s", resp.serviceid().c_str(), full.c_str());
  agent->response(resp);
}

void ServiceManagerV2::handleServiceLost(const std::string& serviceId) {
  RUX_LOGD(kServiceManagerTag, "handleServiceLost, serviceId=%s", serviceId.c_str());
  eventStation().handleRemoteServiceRemoved(serviceId);
}

// Clears the client's event state in the same way as unRegisterRuxClient, but leaves the client
// table alone and destroys no agent.
void ServiceManagerV2::handleClientLost(const std::string& clientId) {
  RUX_LOGD(kServiceManagerTag, "handleServiceLost, clientId=%s", clientId.c_str());
  eventStation().handleClientUnregister(clientId);
}

// Applies a new account in a fixed order: the manager's own identity, the app manager, the client
// agents, then the service agents with their keys. The same account on both sides ends the call
// before anything is touched, even if the message carries a different id hash.
void ServiceManagerV2::accountChanged(const RUXServiceProto::OnAccountChangeResult& change) {
  RUX_LOGI(kServiceManagerTag, "%s, result %s", "accountChanged", AccountChangeResultToString(change).c_str());
  if (change.newaccount() == change.oldaccount()) {
    RUX_LOGI(kServiceManagerTag, "%s, newaccount equals oldaccount, return", "accountChanged");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    // Updated before anyone is told, so an agent or the app manager that asks for the local
    // endpoint during its notification gets the new hash. The device name does not depend on the
    // account and stays.
    short_id_hash_ = change.idhash();
  }
  if (apps_ != nullptr) apps_->onAccountChanged();
  for (const auto& client : clientAgents()) client->accountChanged(change);

  // Agents are re-keyed one by one: each is told (outside the table lock), then its server-map
  // entry follows, then the table moves it to its new key unless the key is taken.
  std::vector<std::pair<std::string, std::shared_ptr<ByoServiceAgent>>> agents;
  {
    std::lock_guard<std::mutex> lock(service_mutex_);
    // Copied so that the agents can be called without the lock and the table can be changed inside
    // the loop.
    for (const auto& e : service_agents_) agents.emplace_back(e.first, e.second);
  }
  bool notified = false;
  for (const auto& e : agents) {
    const std::string& oldId = e.first;
    const std::shared_ptr<ByoServiceAgent>& agent = e.second;
    const uint16_t typeId = ServiceTypeIds::getServiceTypeId(agent->getType());
    if (typeId == ServiceTypeIds::kUnknownId) continue;
    // A service id is the id hash followed by the decimal type id: hash "abc" and type 16 give
    // "abc16". This value only tells whether the id changes; the new key is read from the agent
    // after it has been told.
    const std::string newId = change.idhash() + std::to_string(typeId);
    // With an unchanged id there is nothing to move, and the agent is not notified either.
    if (newId == oldId) continue;
    agent->accountChanged(change, notified);
    // The map entry and the table key move together (service lock, then server-map lock), so a
    // concurrent stop finds the agent under one id or the other. A service stopped meanwhile is
    // not filed again.
    {
      std::lock_guard<std::mutex> lock(service_mutex_);
      auto it = service_agents_.find(oldId);
      // The pointer is compared as well as the key, because the service may have been stopped and
      // another agent filed under the same id while the lock was free. Leaving here also skips the
      // renaming of subscriptions.
      if (it == service_agents_.end() || it->second != agent) continue;
      // This runs with service_mutex_ held and takes the server-map lock inside it. Code that
      // needs both must lock in this order, or two threads could block each other for good.
      updateServerMapServie(oldId, agent->getServiceId());
      // Erasing drops only the table's reference; the copied list still holds the agent, so it
      // survives until it is filed under its new key.
      service_agents_.erase(it);
      service_agents_.emplace(agent->getServiceId(), agent);
    }
    // The subscriptions follow the service (the station looks agents up under its own lock, so
    // it is called with the table's free).
    eventStation().renameService(oldId, agent->getServiceId());
  }
}

}  // namespace rux
