// The service manager's server side: registering the services of server applications, their
// advertising, the connections of clients to them, and the map from a server's service uuids to
// the service ids the runtime uses.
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

// The uuid part may itself hold ':', because only the first one separates: server "app1" with uuid
// "a:b" gives "app1:a:b", which the two helpers below split back into "app1" and "a:b".
std::string MapKey(const std::string& serverId, const std::string& uuid) { return serverId + ":" + uuid; }

// A key without a ':' comes back whole as the server id, while KeyUuid gives an empty uuid for it.
std::string KeyServer(const std::string& key) {
  size_t p = key.find(':');
  return p == std::string::npos ? key : key.substr(0, p);
}

std::string KeyUuid(const std::string& key) {
  size_t p = key.find(':');
  // Taking everything after the first ':' keeps later colons in the uuid.
  return p == std::string::npos ? std::string() : key.substr(p + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server side.

int ServiceManagerV2::registerRuxServerProc(const std::shared_ptr<IRUXServer>& server) {
  // A null server gets an empty id here, so the one check below turns away both a null pointer and
  // a nameless server.
  const std::string id = server ? server->GetServerId() : std::string();
  if (id.empty()) {
    RUX_LOGE(kServiceManagerTag, "%s: serverId is empty", "registerRuxServerProc");
    return -1;
  }
  RUX_LOGI(kServiceManagerTag, "%s: serverId %s", "registerRuxServerProc", id.c_str());
  // The server map splits its keys at the first ':': such an id could never find its services.
  if (id.find(':') != std::string::npos) {
    RUX_LOGE(kServiceManagerTag, "%s: serverId %s holds ':'", "registerRuxServerProc", id.c_str());
    return -1;
  }
  // A server id belongs to the connection that registered it until that one unregisters or goes:
  // taking it over would hand its requests to another app and stop its services when that app left.
  std::lock_guard<std::mutex> lock(server_mutex_);
  auto it = server_procs_.find(id);
  // The comparison is by object, not by id: the same object may register again and gets 0, while a
  // second object with the same id is refused. Check and insert share one lock, so two threads
  // cannot both claim an id.
  if (it != server_procs_.end() && it->second != server) {
    RUX_LOGE(kServiceManagerTag, "%s: serverId %s is registered already", "registerRuxServerProc", id.c_str());
    return -1;
  }
  server_procs_[id] = server;
  return 0;
}

// The services are stopped first and the process object is dropped last, so the reports an agent
// makes while stopping can still reach the server. Returns 0 even when the id was not registered;
// -1 is for an empty id.
int ServiceManagerV2::unRegisterRuxServerProc(const std::string& serverId) {
  RUX_LOGI(kServiceManagerTag, "%s: serverId %s", "unRegisterRuxServerProc", serverId.c_str());
  if (serverId.empty()) {
    RUX_LOGI(kServiceManagerTag, "%s: serverId is empty", "unRegisterRuxServerProc");
    return -1;
  }
  // The uuids come as a finished copy. stopAdvertising takes the map lock and erases entries, so
  // looping over the map itself would deadlock on the mutex or break the iterator.
  for (const auto& uuid : getServiceUuidListByServerId(serverId)) stopAdvertising(serverId, uuid);
  // Locals are destroyed in reverse order, so this must stay declared before the lock guard: if
  // this is the last reference, the server's destructor then runs with server_mutex_ free.
  std::shared_ptr<IRUXServer> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(server_mutex_);
  auto it = server_procs_.find(serverId);
  if (it != server_procs_.end()) {
    gone = it->second;
    server_procs_.erase(it);
  }
  return 0;
}

// Hands out a shared copy, so the caller can use the server after the lock is dropped even if it
// unregisters meanwhile. Null means the id is not registered.
std::shared_ptr<IRUXServer> ServiceManagerV2::getServerProc(const std::string& serverId) {
  std::lock_guard<std::mutex> lock(server_mutex_);
  auto it = server_procs_.find(serverId);
  return it == server_procs_.end() ? nullptr : it->second;
}

// Goes from the service id to the server id through the server map, then to the process object.
// The two lookups lock separately, so the server may leave in between; the result is then null, as
// for an unknown service.
std::shared_ptr<IRUXServer> ServiceManagerV2::getRuxServerProcByServiceId(const std::string& serviceId) {
  const std::string serverId = getServerIdByServiceId(serviceId);
  if (serverId.empty()) {
    RUX_LOGE(kServiceManagerTag, "getRuxServerProcByServiceId: server_id is empty");
    return nullptr;
  }
  return getServerProc(serverId);
}

// The result carries the server's own uuid, the id the server knows the service by, since a
// refusal yields no real id. The callback runs after getServerProc has released its lock, so the
// server may call back into the manager. With no such server registered, nothing is reported.
void ServiceManagerV2::refuseAdvertising(const std::string& serverId, const std::string& uuid) {
  RUXServiceProto::RUXAdvertisingResult result;
  result.set_serviceid(uuid);
  result.set_code(kAdvertisingRefused);
  if (std::shared_ptr<IRUXServer> server = getServerProc(serverId)) server->onAdvertisingResult(result);
}

// Works out the real service id, then creates or reuses the agent filed under it and fills it from
// the record, which must not be null. Each refusal reports to the server first and then returns an
// empty string. The server map is not touched here: startAdvertising adds the entry afterwards.
std::string ServiceManagerV2::registerService(const std::string& serverId, const std::shared_ptr<IRUXService>& record,
                                              int discType) {
  if (record->type.empty()) {
    RUX_LOGE(kServiceManagerTag, "service type is empty, registerService fail");
    refuseAdvertising(serverId, record->uuid);
    return std::string();
  }
  std::string real;
  if (discType != 0) {
    uint16_t typeId = ServiceTypeIds::getServiceTypeId(record->type);
    // Without a known type id there is nothing to build the real id from, so a type that the table
    // does not know cannot be discoverable; a local-only service skips this check.
    if (typeId == ServiceTypeIds::kUnknownId) {
      RUX_LOGE(kServiceManagerTag, "%s: service type is invalid, registerService fail", "registerService");
      refuseAdvertising(serverId, record->uuid);
      return std::string();
    }
    // The number is appended in decimal with no separator: with short hash "Ab3" and type id
    // 0x1234 the real id is "Ab34660". The server's uuid plays no part in it.
    real = getShortIdHash() + std::to_string(typeId);
  } else {
    RUX_LOGI(kServiceManagerTag, "%s: register local service %s", "registerService", record->type.c_str());
    // A local service is filed under its uuid: one that another server holds is not taken over.
    const std::string holder = getServerIdByServiceId(record->uuid);
    // The same server may register its uuid again; it then goes on to the existing agent below.
    // The holder is looked up by real id, which for a local service is the uuid itself.
    if (!holder.empty() && holder != serverId) {
      RUX_LOGE(kServiceManagerTag, "%s: service uuid %s is held by server %s, registerService fail", "registerService",
               record->uuid.c_str(), holder.c_str());
      refuseAdvertising(serverId, record->uuid);
      return std::string();
    }
    real = record->uuid;
  }
  std::shared_ptr<ByoServiceAgent> agent;
  {
    std::lock_guard<std::mutex> lock(service_mutex_);
    // Indexing creates an empty slot for a new id, and it is filled under the same lock, so no
    // other thread finds a null agent in the table. An id already present keeps its agent object,
    // which takes on the new record.
    std::shared_ptr<ByoServiceAgent>& slot = service_agents_[real];
    if (!slot) slot = std::make_shared<ByoServiceAgent>(this, apps_);
    agent = slot;
  }
  // From here on the agent is called without service_mutex_, on the shared copy taken above; its
  // own code may therefore use the manager's lookups without deadlock.
  agent->setService(record);
  agent->setName(record->name);
  agent->setType(record->type);
  agent->setServiceId(real);
  return real;
}

// Registers the service, files its map entry, prepares and starts the agent, then tells matching
// clients on this device. The returned value is the server's uuid on refusal too; a refusal shows
// in the onAdvertisingResult callback with kAdvertisingRefused, not in this result.
std::string ServiceManagerV2::startAdvertising(const std::string& serverId, const RUXServiceProto::RUXService& service,
                                               int discType, int commType, uint16_t securityType) {
  auto record = std::make_shared<IRUXService>(service.name(), service.type(), service.serviceid(), service.appdata());
  const std::string real = registerService(serverId, record, discType);
  RUX_LOGI(kServiceManagerTag, "%s, service_id:%s, disc_type:%d, comm_type:%d, service_security_type:0x%04x",
           "startAdvertising", real.c_str(), discType, commType, securityType);
  // With an empty real id no map entry is made and nothing is advertised.
  if (!real.empty()) {
    // The map entry comes first: the agent's reports look the server up through it.
    addServerMapServie(serverId, service.serviceid(), real);
    if (std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(real)) {
      AgentEndpointInfo local = localEndpoint();
      // The port is read at each start rather than kept, since setRmiController may have put
      // another controller in place.
      local.rmi_port = static_cast<int32_t>(rmi().serverPort());
      agent->setInfo(local);
      agent->setSecurityType(securityType);
      // Endpoint and security type are set before this call, so the agent has them when it starts.
      // Local clients hear of the service only afterwards.
      agent->startAdvertising(discType, commType, securityType);
      notifyLocalClients(agent, true);
    }
  }
  return service.serviceid();
}

// Tells the clients on this device whose discovery filter matches that a service came or went.
// Type and id are read once, so each client is matched against the same values even if an account
// change gives the agent a new id during the loop.
void ServiceManagerV2::notifyLocalClients(const std::shared_ptr<ByoServiceAgent>& agent, bool found) {
  const std::string type = agent->getType();
  const std::string id = agent->getServiceId();
  for (const auto& client : clientAgents()) {
    if (!client->matchesDiscoveryFilter(type, id)) continue;
    if (found)
      client->notifyServiceFound(agent);
    else
      client->notifyServiceLost(agent);
  }
}

// Returns -1 when the server has no map entry for the uuid. A 0 says that the entry was found, not
// what the agent made of the update.
int ServiceManagerV2::updateAdvertising(const std::string& serverId, const std::string& uuid,
                                        RUXServiceProto::ServerUpdateService& update) {
  RUX_LOGI(kServiceManagerTag, "%s, server_id:%s,service_uuid:%s", "updateAdvertising", serverId.c_str(), uuid.c_str());
  const std::string real = getRealServiceId(serverId, uuid);
  if (real.empty()) {
    RUX_LOGI(kServiceManagerTag, "getRealServiceId failed");
    return -1;
  }
  if (std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(real)) agent->updateAdvertising(update);
  return 0;
}

// Undoes startAdvertising, and the order matters: the agent stops, its map entry goes, local
// clients are told, its event subscriptions are dropped, and last it leaves the table. Returns -1
// when the uuid has no map entry or the real id has no agent.
int ServiceManagerV2::stopAdvertising(const std::string& serverId, const std::string& uuid) {
  RUX_LOGI(kServiceManagerTag, "%s, server_id:%s,service_uuid:%s", "stopAdvertising", serverId.c_str(), uuid.c_str());
  const std::string real = getRealServiceId(serverId, uuid);
  if (real.empty()) {
    RUX_LOGI(kServiceManagerTag, "getRealServiceId failed");
    return -1;
  }
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(real);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "stopAdvertising: service is null");
    return -1;
  }
  // The agent's last reports still find the server through the map entry.
  agent->stopAdvertising();
  delServerMapService(serverId, uuid);
  notifyLocalClients(agent, false);
  // Its subscriptions go with it: a service advertised again under the same id starts without any.
  eventStation().handleRemoteServiceRemoved(real);
  // The agent leaves under whatever id it holds now: an account change may have moved it.
  std::lock_guard<std::mutex> lock(service_mutex_);
  // The id read at the start may be out of date. If an account change moved the agent from
  // "Ab34660" to "Cd94660" meanwhile, the lookup of "Ab34660" finds nothing or a different agent,
  // so the table is searched for this very object.
  auto it = service_agents_.find(real);
  if (it == service_agents_.end() || it->second != agent)
    it = std::find_if(service_agents_.begin(), service_agents_.end(),
                      [&agent](const std::pair<const std::string, std::shared_ptr<ByoServiceAgent>>& e) {
                        return e.second == agent;
                      });
  // Another thread may have removed the agent already, hence the check. The local agent pointer
  // was declared before the lock, so the object outlives the erase and cannot be destroyed under
  // service_mutex_.
  if (it != service_agents_.end()) service_agents_.erase(it);
  return 0;
}

// Looks up by real id, not by the server's uuid; callers holding a uuid go through
// getRealServiceId first. The shared copy stays usable after the agent has left the table.
std::shared_ptr<ByoServiceAgent> ServiceManagerV2::findServiceAgent(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(service_mutex_);
  auto it = service_agents_.find(serviceId);
  return it == service_agents_.end() ? nullptr : it->second;
}

std::shared_ptr<ILocalServiceEnd> ServiceManagerV2::findLocalService(const std::string& serviceId) {
  // The pointer converts to the interface the other end uses and shares ownership; an unknown id
  // stays null.
  return findServiceAgent(serviceId);
}

std::shared_ptr<ILocalClientEnd> ServiceManagerV2::findLocalClient(const std::string& clientId) {
  return findClientAgent(clientId);
}

bool ServiceManagerV2::hasLocalServiceId(const std::string& serviceId) {
  // Asks the agents for the id they hold now instead of trusting the table's keys, and does so on
  // a snapshot, so no agent is called under service_mutex_.
  for (const auto& agent : serviceAgentsSnapshot())
    if (agent->getServiceId() == serviceId) return true;
  return false;
}

std::vector<std::shared_ptr<RUXServiceAgent>> ServiceManagerV2::localServiceRecords() {
  std::vector<std::shared_ptr<ByoServiceAgent>> agents = serviceAgentsSnapshot();
  // A vector of derived pointers does not convert to a vector of base pointers, so a new one is
  // built element by element. The records are shared with the table, not cloned.
  return std::vector<std::shared_ptr<RUXServiceAgent>>(agents.begin(), agents.end());
}

void ServiceManagerV2::acceptInvitation(const std::string& serverId, const std::string& uuid,
                                        const std::string& inviteStr) {
  RUX_LOGI(kServiceManagerTag, "acceptInvitation enter, server_id:%s, service_uuid:%s", serverId.c_str(), uuid.c_str());
  // Two steps that the calls below repeat: server id and uuid give the real id, and that gives the
  // agent. The two maps are locked one after the other, not together. There is no return value, so
  // a missing agent shows only in the log.
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(getRealServiceId(serverId, uuid));
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "acceptInvitation: service is null");
    return;
  }
  agent->acceptInvitation(inviteStr);
}

void ServiceManagerV2::acceptClientConnection(const std::string& serverId, const std::string& uuid,
                                              const std::string& clientId, int connLevel) {
  RUX_LOGI(kServiceManagerTag, "acceptClientConnection enter, serverId:%s,serviceUuid:%s, clientId:%s",
           serverId.c_str(), uuid.c_str(), clientId.c_str());
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(getRealServiceId(serverId, uuid));
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "byo service is not existed, return!");
    return;
  }
  // The client id is passed on as it came; only the service's id needs translating.
  agent->acceptClientConnection(clientId, connLevel);
}

void ServiceManagerV2::rejectClientConnection(const std::string& serverId, const std::string& uuid,
                                              const std::string& clientId, int connLevel) {
  RUX_LOGI(kServiceManagerTag, "rejectClientConnection enter, serverId:%s, serviceId:%s, clientId:%s", serverId.c_str(),
           uuid.c_str(), clientId.c_str());
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(getRealServiceId(serverId, uuid));
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "byo service is not existed, return!");
    return;
  }
  agent->rejectClientConnection(clientId, connLevel);
}

void ServiceManagerV2::disconnectClient(const std::string& serverId, const std::string& uuid,
                                        const std::string& clientId, int connLevel) {
  RUX_LOGI(kServiceManagerTag, "disconnectClient enter, serverId:%s, serviceUuid:%s, clientId:%s, cconn_level:0x%02x",
           serverId.c_str(), uuid.c_str(), clientId.c_str(), connLevel);
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(getRealServiceId(serverId, uuid));
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "byo service is not existed, return!");
    return;
  }
  agent->disconnectClient(clientId, connLevel);
}

void ServiceManagerV2::sendBlock(const std::string& serverId, const RUXServiceProto::RUXBlock& block) {
  // The block names the service by the server's uuid, so it must be translated to find the agent.
  const std::string real = getRealServiceId(serverId, block.serviceid());
  RUX_LOGI(kServiceManagerTag, "%s for service %s", "sendBlock", real.c_str());
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(real);
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "%s error, byo service is null", "sendBlock");
    return;
  }
  // The caller's block is const, so the agent gets a copy of its own. Its service id is still the
  // server's uuid, unlike in the event calls below, which replace it.
  RUXServiceProto::RUXBlock copy(block);
  agent->sendBlock(copy);
}

// Returns a serialized ServiceInfo message with the type and its numeric id. These are binary
// bytes that may hold zeros, so use the string's length, not a C string. An empty string means
// that no agent was found.
std::string ServiceManagerV2::getServiceInfo(const std::string& serverId, const std::string& uuid) {
  RUX_LOGI(kServiceManagerTag, "getServiceInfo: serverId %s ,serviceUuid %s", serverId.c_str(), uuid.c_str());
  std::shared_ptr<ByoServiceAgent> agent = findServiceAgent(getRealServiceId(serverId, uuid));
  if (!agent) {
    RUX_LOGE(kServiceManagerTag, "find service agent falied");
    return std::string();
  }
  RUXServiceProto::ServiceInfo info;
  info.set_servicetype(agent->getType());
  info.set_servicetypeid(ServiceTypeIds::getServiceTypeId(agent->getType()));
  return info.SerializeAsString();
}

void ServiceManagerV2::subscribeEventResult(const std::string& serverId, const RUXServiceProto::RUXEventResult& result) {
  RUXServiceProto::RUXEventResult copy(result);
  // The station is given real service ids, as stopAdvertising does when it clears subscriptions.
  // With an empty server id there is no server to translate for, and the id goes through as given.
  if (!serverId.empty()) copy.set_serviceid(getRealServiceId(serverId, result.serviceid()));
  eventStation().subscribeEventResult(copy);
}

void ServiceManagerV2::notifyEvent(const std::string& serverId, int eventId, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGI(kServiceManagerTag, "Intercept payload with size %d", static_cast<int>(event.event().size()));
  RUXServiceProto::RUXEvent copy(event);
  // Same translation as in subscribeEventResult, so that an event and its subscription carry the
  // same id. It is done on the copy, which leaves the caller's event unchanged.
  if (!serverId.empty()) copy.set_serviceid(getRealServiceId(serverId, event.serviceid()));
  eventStation().publish(eventId, copy);
}

// ---------------------------------------------------------------------------------------------
// Server map.

std::string ServiceManagerV2::getRealServiceId(const std::string& serverId, const std::string& uuid) {
  RUX_LOGD(kServiceManagerTag, "getRealServiceId serverId:%s serviceUuid:%s ", serverId.c_str(), uuid.c_str());
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  auto it = server_map_.find(MapKey(serverId, uuid));
  return it == server_map_.end() ? std::string() : it->second;
}

void ServiceManagerV2::addServerMapServie(const std::string& serverId, const std::string& uuid,
                                          const std::string& realId) {
  RUX_LOGI(kServiceManagerTag, "addServerMapServie serverId:%s serviceUuid:%s serviceId:%s", serverId.c_str(),
           uuid.c_str(), realId.c_str());
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  // Assignment replaces an existing entry: when a server advertises the same uuid again under
  // another real id, the uuid leads to the new one.
  server_map_[MapKey(serverId, uuid)] = realId;
}

bool ServiceManagerV2::updateServerMapServie(const std::string& oldId, const std::string& newId) {
  RUX_LOGI(kServiceManagerTag, "updateServerMapServie oldServiceId:%s newServiceId:%s ", oldId.c_str(), newId.c_str());
  {
    // An account change comes here with service_mutex_ already held, so code holding this lock
    // must not take service_mutex_, or two threads could deadlock.
    std::lock_guard<std::mutex> lock(server_map_mutex_);
    for (auto& e : server_map_) {
      if (e.second == oldId) {
        // The key, server id plus uuid, stays as it is, so the server goes on using its own uuid.
        // The search is by value and ends at the first match.
        e.second = newId;
        return true;
      }
    }
  }
  RUX_LOGI(kServiceManagerTag, "updateServerMapServie failed oldServiceId:%s newServiceId:%s ", oldId.c_str(),
           newId.c_str());
  return false;
}

void ServiceManagerV2::delServerMapService(const std::string& serverId, const std::string& uuid) {
  RUX_LOGI(kServiceManagerTag, "delServerMapService serverId:%s serviceUuid:%s ", serverId.c_str(), uuid.c_str());
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  server_map_.erase(MapKey(serverId, uuid));
}

std::vector<std::string> ServiceManagerV2::getServiceUuidListByServerId(const std::string& serverId) {
  RUX_LOGI(kServiceManagerTag, "getServiceUuidListByServerId: server_id %s", serverId.c_str());
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  for (const auto& e : server_map_) {
    // Compares the whole server part, not a prefix: server "app" does not pick up the key
    // "app1:u1". The order of the result is unspecified, as the map is unordered.
    if (KeyServer(e.first) != serverId) continue;
    out.push_back(KeyUuid(e.first));
    RUX_LOGI(kServiceManagerTag, "getUnitServiceIdListByServerId: add serviceUuid %s", out.back().c_str());
  }
  return out;
}

// Reverse lookup by scanning the values, so its cost grows with the number of entries. An unknown
// service id gives an empty string.
std::string ServiceManagerV2::getServiceUuidByServiceId(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  for (const auto& e : server_map_)
    if (e.second == serviceId) return KeyUuid(e.first);
  return std::string();
}

// Counterpart of getServiceUuidByServiceId for the server part of the key. registerService relies
// on the empty result to tell that nobody holds a local uuid yet.
std::string ServiceManagerV2::getServerIdByServiceId(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(server_map_mutex_);
  for (const auto& e : server_map_)
    if (e.second == serviceId) return KeyServer(e.first);
  return std::string();
}

}  // namespace rux
