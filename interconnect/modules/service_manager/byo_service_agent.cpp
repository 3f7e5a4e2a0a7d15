/*
 * Stands between one local service's application and its clients, which are either on this device
 * or remote. For a remote peer, onConnectionInitiated files a RemoteClient under a full id and
 * maps the endpoint id to it; later results and disconnections find the record through that map.
 * Local clients go through a state manager per client instead. Both routes end in
 * reportConnectStatus, which tells the application, and requests are passed on from connected
 * clients. The map locks are released before the application, the app manager or a local client is
 * called, so those may call back in.
 */
#include "service_manager/byo_service_agent.h"

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "ipc/service_type_ids.h"
#include "service_manager/service_manager.h"
#include "service_manager/service_text.h"

namespace rux {

namespace {

constexpr const char* kByoServiceAgentTag = "SMGR_ByoServiceAgent";
constexpr int kRoleServer = 1;
constexpr int kRmiResponse = 3;
constexpr int kRmiServerBlock = 10;
// Connection report codes this agent makes itself.
constexpr int kReportConnected = 0;
constexpr int kReportDisconnected = 8;
constexpr int kReportConnectRequest = 13;
// Block results for the application: -15 when no connected client has the id, -14 when the RMI
// layer returns a negative value.
constexpr int kBlockPeerNotConnected = -15;
constexpr int kBlockRefused = -14;
// For this app id a level 1 connect request is reported to the application; for other ids
// onConnectionInitiated stops once the client is filed.
constexpr uint16_t kAppIdWithBasicReport = 4;

// The short id hash of a 24-bit endpoint id: its three low bytes, lowest first.
std::string EndPointIdToShortIdHash(int id) {
  // For example 0x434241 gives "ABC": 0x41 first, then 0x42, then 0x43. The length is 3 even when
  // some bytes are zero, and bits above the 24th are dropped.
  std::string s(3, '\0');
  s[0] = static_cast<char>(id & 0xFF);
  s[1] = static_cast<char>((id >> 8) & 0xFF);
  s[2] = static_cast<char>((id >> 16) & 0xFF);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RemoteClient

int RemoteClient::ClampLevel(int level) { return ClampConnLevel(level, "RemoteClient"); }

// Hands out a copy, so the caller can read it without the lock while another thread updates the
// record.
AgentEndpointInfo RemoteClient::getInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

void RemoteClient::setInfo(const AgentEndpointInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = info;
}

LevelConnInfo RemoteClient::getLevelInfo(int level) const {
  // Clamping comes first because it may log, which then happens outside the lock. A level of 5
  // reads the record of level 0.
  const int l = ClampLevel(level);
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_[l];
}

bool RemoteClient::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return AnyLevelConnected(levels_);
}

// The service type matters here as well as the connected flags, since TrafficLevel prefers level 1
// for the mirror type. The copy may be out of date as soon as the lock is released.
LevelConnInfo RemoteClient::getCurrentLevelInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return TrafficLevel(levels_, type_);
}

bool RemoteClient::hasConnectedIp(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every connected level counts, not just the one that carries traffic. An empty address matches
  // nothing, otherwise it would equal the address of a connected level that has none.
  for (const auto& l : levels_)
    if (l.connected && !ip.empty() && l.remote_ip == ip) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// ByoServiceAgent

const char* ByoServiceAgent::LocalStateName(int state) {
  switch (state) {
    case kLocalDisconnected: return "LOCAl_DISCONNECTED";
    case kLocalConnectionInitiated: return "LOCAl_CONNECTION_INITIATED";
    case kLocalClientAccepted: return "LOCAl_CONNECTION_CLIENT_ACCEPTED";
    case kLocalClientReject: return "LOCAl_CONNECTION_CLIENT_REJECT";
    case kLocalServiceAccepted: return "LOCAl_CONNECTION_SERVICE_ACCEPTED";
    case kLocalServiceReject: return "LOCAl_CONNECTION_SERVICE_REJECT";
    case kLocalConnected: return "LOCAl_CONNECTED";
    default: return "UNKNOWN";
  }
}

// The app manager may be null and each use tests for it. The service manager is used without a
// test, so it must be valid and outlive the agent.
ByoServiceAgent::ByoServiceAgent(ServiceManagerV2* manager, IAppManager* appManager)
    : manager_(manager), appManager_(appManager) {}

ByoServiceAgent::~ByoServiceAgent() {
  {
    std::lock_guard<std::mutex> lock(endpointClientsLock);
    endpointClients.clear();
  }
  std::lock_guard<std::mutex> lock(remoteClientsLock);
  remoteClients.clear();
}

void ByoServiceAgent::setService(const std::shared_ptr<IRUXService>& service) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  service_ = service;
}

std::shared_ptr<IRUXService> ByoServiceAgent::getService() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return service_;
}

std::string ByoServiceAgent::serviceAppData() const {
  std::shared_ptr<IRUXService> s = getService();
  return s ? s->appData : std::string();
}

// Derived from the type at each call, whereas appId_ holds the id advertising was started with,
// which stopAdvertising and updateAdvertising use.
uint16_t ByoServiceAgent::ownAppId() { return ServiceTypeIds::getServiceTypeId(getType()); }

// The manager translates the service id into the one the application is addressed by. Messages to
// the application carry this id, while blocks and status sent to clients carry getServiceId().
std::string ByoServiceAgent::serverSideServiceId() { return manager_->getServiceUuidByServiceId(getServiceId()); }

// Looked up again at each use and possibly null, so callers test the result before they call it.
std::shared_ptr<IRUXServer> ByoServiceAgent::serverCallback() {
  return manager_->getRuxServerProcByServiceId(getServiceId());
}

// Builds the header that goes in front of the application's data. It depends on the current RMI
// port, so it is assembled anew for each start and update.
std::vector<uint8_t> ByoServiceAgent::advHeader() {
  ServiceAdvHeader header{};
  assembleServiceAdvData(&header, getInfo().rmi_port);
  const std::string air = header.ToAir();
  return std::vector<uint8_t>(air.begin(), air.end());
}

void ByoServiceAgent::startAdvertising(int discType, int commType, uint16_t securityType) {
  RUX_LOGI(kByoServiceAgentTag, "%s enter", "startAdvertising");
  std::shared_ptr<IRUXService> service = getService();
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(service ? service->type : std::string());
  appId_.store(appId);
  // Cleared before the app manager is called, because onAdvertisingResult drops results while the
  // flag is set.
  withdrawn_.store(false);
  std::vector<uint8_t> data = advHeader();
  // The header comes first and the application data right after it, the layout updateAdvertising
  // has to reproduce.
  if (service) data.insert(data.end(), service->appData.begin(), service->appData.end());
  if (appManager_ != nullptr) {
    // Names this agent as the callback for the app id in the server role before advertising begins
    // under that id.
    appManager_->registerApp(appId, kRoleServer, this);
    appManager_->startAdvertising(appId, data, static_cast<uint32_t>(discType), static_cast<uint32_t>(commType),
                                  std::string(), securityType);
  }
  RUX_LOGI(kByoServiceAgentTag, "%s exit", "startAdvertising");
}

// Withdraws the service in order: stop the advertising, send state 2 for each remote client,
// remove the app's registration, then tell the local clients they are disconnected. The remote
// records themselves stay in the map.
int ByoServiceAgent::stopAdvertising() {
  RUX_LOGI(kByoServiceAgentTag, "%s enter", "stopAdvertising");
  const uint16_t appId = appId_.load();
  // The stop is answered here; the worker's own "stopped" result must not race the removal of
  // the app's callback below and reach the app after that answer.
  withdrawn_.store(true);
  if (appManager_ != nullptr) appManager_->stopAdvertising(appId);
  std::vector<std::string> ids;
  {
    // Copies the ids so that the RMI calls below run without the lock.
    std::lock_guard<std::mutex> lock(remoteClientsLock);
    for (const auto& e : remoteClients) ids.push_back(e.first);
  }
  for (const auto& id : ids) transmitRPCIpGovernorInfo(nullptr, nullptr, 2, id);
  if (appManager_ != nullptr) appManager_->destroy(appId, kRoleServer);
  std::unordered_map<std::string, std::shared_ptr<ServiceConnStateMgr>> mgrs;
  {
    std::lock_guard<std::mutex> lock(stateMgrsLock);
    // Swapping empties the map under the lock and leaves the managers to this function alone.
    // onClientConnectStatus takes the same lock, so a client that calls back while being told of
    // the disconnect would block if it were still held.
    mgrs.swap(stateMgrs);
  }
  for (const auto& e : mgrs) e.second->synConnectStatusToClient(kLocalDisconnected);
  RUX_LOGI(kByoServiceAgentTag, "%s exit", "stopAdvertising");
  return 0;
}

int ByoServiceAgent::updateAdvertising(RUXServiceProto::ServerUpdateService& msg) {
  RUX_LOGI(kByoServiceAgentTag, "%s enter", "updateAdvertising");
  if (msg.updateappdata()) {
    std::vector<uint8_t> header = advHeader();
    // Changes the caller's message in place. It must arrive with the bare application data: a
    // message that already has the header would get a second one.
    msg.set_appdata(std::string(header.begin(), header.end()) + msg.appdata());
  } else {
    RUX_LOGI(kByoServiceAgentTag, "%s, appdata not need to update", "updateAdvertising");
  }
  if (appManager_ != nullptr) appManager_->updateAdvertising(appId_.load(), msg);
  return 0;
}

// A local client is answered through its state manager, a remote one through the app manager, and
// an id known to neither is ignored. The connection level matters for remote clients alone.
void ByoServiceAgent::acceptClientConnection(const std::string& clientId, int connLevel) {
  RUX_LOGI(kByoServiceAgentTag, "%s: client_id %s", "acceptClientConnection", clientId.c_str());
  if (isLocalClient(clientId)) {
    if (std::shared_ptr<ServiceConnStateMgr> mgr = getServiceConnectStateMgr(clientId)) {
      // The service's own handshake state moves first, then the client is told of it.
      mgr->sendMessage(kLocalServiceAccepted, nullptr);
      mgr->synConnectStatusToClient(kLocalServiceAccepted);
    }
    return;
  }
  if (std::shared_ptr<RemoteClient> peer = findRemoteClient(clientId)) {
    if (appManager_ != nullptr)
      appManager_->acceptConnection(ownAppId(), kRoleServer, static_cast<uint32_t>(peer->getInfo().app_endpoint_id),
                                    true, static_cast<uint32_t>(connLevel));
  }
}

// Takes the same two routes as acceptClientConnection, with the reject state for a local client
// and the app manager's reject call for a remote one.
void ByoServiceAgent::rejectClientConnection(const std::string& clientId, int connLevel) {
  RUX_LOGI(kByoServiceAgentTag, "%s: client_id %s", "rejectClientConnection", clientId.c_str());
  if (isLocalClient(clientId)) {
    if (std::shared_ptr<ServiceConnStateMgr> mgr = getServiceConnectStateMgr(clientId)) {
      mgr->sendMessage(kLocalServiceReject, nullptr);
      mgr->synConnectStatusToClient(kLocalServiceReject);
    }
    return;
  }
  if (std::shared_ptr<RemoteClient> peer = findRemoteClient(clientId)) {
    if (appManager_ != nullptr)
      appManager_->rejectConnection(ownAppId(), kRoleServer, static_cast<uint32_t>(peer->getInfo().app_endpoint_id),
                                    static_cast<uint32_t>(connLevel));
  }
}

// For a remote client this just asks the app manager to close the given level. The record is left
// alone here; onDisconnection marks the level down and reports it to the application.
void ByoServiceAgent::disconnectClient(const std::string& clientId, int connLevel) {
  RUX_LOGI(kByoServiceAgentTag, "%s: client_id:%s, conn_level:0x%02x", "disconnectClient", clientId.c_str(), connLevel);
  if (isLocalClient(clientId)) {
    if (std::shared_ptr<ServiceConnStateMgr> mgr = getServiceConnectStateMgr(clientId)) {
      mgr->sendMessage(kLocalDisconnected, nullptr);
      mgr->synConnectStatusToClient(kLocalDisconnected);
    }
    return;
  }
  if (std::shared_ptr<RemoteClient> peer = findRemoteClient(clientId)) {
    if (appManager_ != nullptr)
      appManager_->disconnectFromEndPointOfLevel(ownAppId(), kRoleServer,
                                                 static_cast<uint32_t>(peer->getInfo().app_endpoint_id),
                                                 static_cast<uint32_t>(connLevel), 0);
  }
}

int ByoServiceAgent::acceptInvitation(const std::string& inviteStr) {
  RUX_LOGI(kByoServiceAgentTag, "%s: service_id %s, inviteStr length %u", "acceptInvitation", getServiceId().c_str(),
           static_cast<unsigned>(inviteStr.size()));
  if (appManager_ != nullptr) appManager_->acceptInvitation(ownAppId(), inviteStr);
  return 0;
}

// Returns 1 when the request is accepted and 0 when it is dropped. The sender is checked in one of
// three ways: as a local client, by address when the request carries one, or by client id. A
// missing application callback still gives 1.
uint8_t ByoServiceAgent::request(RUXServiceProto::RUXRequest& req) {
  RUX_LOGI(kByoServiceAgentTag, "%s: enter", "request");
  // Saved before the next line replaces it: the local client's check needs the id the client sent,
  // the application needs the server side one.
  const std::string incoming = req.serviceid();
  req.set_serviceid(serverSideServiceId());
  if (std::shared_ptr<ILocalClientEnd> local = manager_->findLocalClient(req.clientid())) {
    if (!local->isConnectedToLocalService(incoming)) return 0;
    if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onRequest(req);
    return 1;
  }
  if (!req.ip().empty()) {
    // A version-1 request carries its sender's address: it is taken only from a remote client of
    // this service connected at that address.
    bool known = false;
    {
      // The address may belong to any connected level of any client. The result is taken out of
      // the block so that the application is called without the lock.
      std::lock_guard<std::mutex> lock(remoteClientsLock);
      for (const auto& e : remoteClients)
        if (e.second->hasConnectedIp(req.ip())) known = true;
    }
    if (!known) {
      RUX_LOGE(kByoServiceAgentTag, "Receive a request from an unconnected client, dropped");
      return 0;
    }
    if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onRequest(req);
    return 1;
  }
  RUX_LOGD(kByoServiceAgentTag, "Receive a v2 request");
  std::shared_ptr<RemoteClient> peer = findRemoteClient(req.clientid());
  // The traffic level falls back to level 0 whether or not it is connected, so this flag is false
  // exactly when no level is up.
  if (peer && peer->getCurrentLevelInfo().connected) {
    if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onRequest(req);
    return 1;
  }
  RUX_LOGE(kByoServiceAgentTag, "Receive a request from an unconnected client, dropped");
  return 0;
}

void ByoServiceAgent::response(RUXServiceProto::RUXResponse& resp) {
  if (std::shared_ptr<RemoteClient> peer = findRemoteClient(resp.clientid())) {
    RUX_LOGD(kByoServiceAgentTag, "Response: Is v2 Response");
    // The level is chosen now, not remembered from the request. If level 2 came up in between, the
    // answer goes over level 2 even though the request arrived on level 1.
    const LevelConnInfo level = peer->getCurrentLevelInfo();
    const AgentEndpointInfo info = peer->getInfo();
    if (manager_->rmi().send(level, info, kRmiResponse, resp.SerializeAsString()) != 0)
      RUX_LOGE(kByoServiceAgentTag, "Unsuccessful call");
    return;
  }
  RUX_LOGD(kByoServiceAgentTag, "Response: Remote client not found, try V1 response");
  // An id without a remote record is handed to the version 1 path, which gets the whole message
  // and no level or endpoint.
  if (manager_->rmi().sendV1Response(resp) != 0) RUX_LOGD(kByoServiceAgentTag, "Response: Is Invalid response");
}

void ByoServiceAgent::sendBlock(RUXServiceProto::RUXBlock& blk) {
  std::shared_ptr<IRUXServer> server = serverCallback();
  // The ids are copied before the service id in the block is rewritten, so the application's send
  // result names the same ids it passed in.
  const std::string serviceId = blk.serviceid();
  const std::string clientId = blk.clientid();
  const int32_t sn = blk.sn();
  // Captures copies and a shared pointer, not references, because the RMI layer receives this
  // callback and may run it after sendBlock has returned.
  auto done = [server, serviceId, clientId, sn](int code) {
    if (server) server->onBlockSendResult(serviceId, clientId, sn, code);
  };
  // A client on this device that finished the local handshake gets the block directly.
  if (std::shared_ptr<ILocalClientEnd> local = manager_->findLocalClient(clientId)) {
    if (local->isConnectedToLocalService(getServiceId())) {
      blk.set_serviceid(getServiceId());
      local->handleBlockReceived(blk);
      done(0);
      return;
    }
  }
  std::shared_ptr<RemoteClient> peer = findRemoteClient(clientId);
  if (peer && peer->isConnected()) {
    blk.set_serviceid(getServiceId());
    // A negative return is turned into a result here. For other values the result is left to the
    // callback passed along.
    if (manager_->rmi().sendMessage(peer->getCurrentLevelInfo(), peer->getInfo(), done, kRmiServerBlock,
                                    blk.SerializeAsString()) < 0)
      done(kBlockRefused);
    return;
  }
  RUX_LOGE(kByoServiceAgentTag, "%s error, remote_client is null or not connected", "sendBlock");
  done(kBlockPeerNotConnected);
}

void ByoServiceAgent::onBlockReceived(RUXServiceProto::RUXBlock& blk) {
  blk.set_serviceid(serverSideServiceId());
  if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onBlockReceived(blk);
}

void ByoServiceAgent::onAdvertisingResult(int appId, int result) {
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d result %d", "onAdvertisingResult", appId, result);
  if (withdrawn_.load()) return;
  RUXServiceProto::RUXAdvertisingResult msg;
  msg.set_serviceid(serverSideServiceId());
  msg.set_code(result);
  if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onAdvertisingResult(msg);
}

void ByoServiceAgent::onConnectionInitiated(int appId, int appEndPointId, const AppEndPointInfo* desc,
                                            std::string compareNum, const std::string& commData) {
  // A call without a level counts as level 0 without link parameters, so FillLevelConnInfo takes
  // the link from the description.
  onConnectionInitiated(appId, appEndPointId, desc, 0, nullptr, std::move(compareNum), commData);
}

// Files the remote client, then reports its connect request to the application with code 13.
// Everything depends on the communication data: if it does not parse or names no client, nothing
// is filed and later results for this endpoint may find no client.
void ByoServiceAgent::onConnectionInitiated(int appId, int appEndPointId, const AppEndPointInfo* desc, int connLevel,
                                            const AppConnectionInfo* params, std::string compareNum,
                                            const std::string& commData) {
  static const char* const kFn = "onConnectionInitiated";
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x", kFn, appId, appEndPointId, connLevel);
  std::string prefix;
  if (desc != nullptr) {
    prefix = ShortIdHashOf(*desc);
  } else {
    RUX_LOGI(kByoServiceAgentTag, "%s: appEndPointInfo is null, convert appEndPointId to idhash.", kFn);
    prefix = EndPointIdToShortIdHash(appEndPointId);
  }
  RUXServiceProto::CommunicationData comm;
  if (!comm.ParseFromString(commData)) {
    RUX_LOGE(kByoServiceAgentTag, "%s: disassembleCommData failed, return ...", kFn);
    return;
  }
  if (comm.clientid().empty()) {
    RUX_LOGE(kByoServiceAgentTag, "%s: client_id is empty, can't add a remoteclient, return ...", kFn);
    return;
  }
  // Logs the length of the private data, not its content.
  RUX_LOGD(kByoServiceAgentTag, "%s, disassemble client_id:%s, private_data_len:%d", kFn, comm.clientid().c_str(),
           static_cast<int>(comm.privatedata().size()));
  // A hash of "abc" and a client id of "12345678" give "abc:12345678". findRemoteClientByPureId
  // relies on this layout, three characters and a colon in front.
  const std::string fullId = prefix + ":" + comm.clientid();
  RUX_LOGI(kByoServiceAgentTag, "%s: remote_client_id: %s", kFn, fullId.c_str());
  // The record is filed before the endpoint is mapped to it, so a callback on another thread that
  // finds the id in the map also finds the record.
  addRemoteClient(fullId, appEndPointId, ServiceTypeIds::getServiceType(static_cast<uint16_t>(appId)), desc);
  {
    std::lock_guard<std::mutex> lock(endpointClientsLock);
    endpointClients[appEndPointId] = fullId;
  }
  std::shared_ptr<RemoteClient> record = findRemoteClient(fullId);
  if (!record) {
    RUX_LOGE(kByoServiceAgentTag, "%s: find remote_client %s fail", kFn, fullId.c_str());
    return;
  }
  // The client is already filed at this point, so its level 1 result can still be matched although
  // the request is not reported.
  if (connLevel == 1 && appId != kAppIdWithBasicReport) return;
  AgentEndpointInfo info;
  LevelConnInfo level;
  // Both halves are copied out inside the callback, so the report shows exactly what was written
  // here even if another thread changes the record right after.
  record->update(connLevel, [&](AgentEndpointInfo& i, LevelConnInfo& l) {
    FillEndpointInfo(i, desc);
    i.compare_num = compareNum;
    l.app_id = static_cast<uint16_t>(appId);
    FillLevelConnInfo(l, connLevel, desc, params);
    info = i;
    level = l;
  });
  reportConnectStatus(kReportConnectRequest, fullId, info, connLevel, level, comm.privatedata());
}

void ByoServiceAgent::addRemoteClient(const std::string& fullId, int appEndPointId, const std::string& type,
                                      const AppEndPointInfo* desc) {
  RUX_LOGI(kByoServiceAgentTag, "%s: client_id %s appEndPointId %d", "addRemoteClient", fullId.c_str(), appEndPointId);
  // Starts from defaults, so a value the description leaves out does not carry over from an
  // earlier connection of the same client.
  AgentEndpointInfo fresh;
  fresh.app_endpoint_id = appEndPointId;
  FillEndpointInfo(fresh, desc);
  std::lock_guard<std::mutex> lock(remoteClientsLock);
  auto it = remoteClients.find(fullId);
  if (it != remoteClients.end()) {
    // A returning client gets a new description but keeps its record object, and with it the three
    // level records and the pointers others hold.
    it->second->setInfo(fresh);
    return;
  }
  remoteClients.emplace(fullId, std::make_shared<RemoteClient>(fullId, type, fresh));
}

// An empty string means the endpoint is unknown, and callers test for it. A disconnection does not
// remove the mapping; a new connect request with the same endpoint id overwrites it.
std::string ByoServiceAgent::fullIdOfEndpoint(int appEndPointId) {
  std::lock_guard<std::mutex> lock(endpointClientsLock);
  auto it = endpointClients.find(appEndPointId);
  return it == endpointClients.end() ? std::string() : it->second;
}

void ByoServiceAgent::onConnectionResult(int appId, int appEndPointId, const AppEndPointInfo* desc, int connResult) {
  onConnectionResult(appId, appEndPointId, desc, 0, nullptr, connResult);
}

void ByoServiceAgent::onConnectionResult(int appId, int appEndPointId, const AppEndPointInfo* desc, int connLevel,
                                         const AppConnectionInfo* params, int connResult) {
  static const char* const kFn = "onConnectionResult";
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x connResult %d", kFn, appId,
           appEndPointId, connLevel, connResult);
  const std::string fullId = fullIdOfEndpoint(appEndPointId);
  if (fullId.empty()) {
    RUX_LOGE(kByoServiceAgentTag, "%s find clientId fail, appEndPointId:%d", kFn, appEndPointId);
    // A failure is reported even without a known client, with an empty client id, so the
    // application learns of it. A success for an unknown endpoint is just logged.
    if (connResult != 0)
      reportConnectStatus(connResult, std::string(), AgentEndpointInfo(), connLevel, LevelConnInfo(), std::string());
    return;
  }
  std::shared_ptr<RemoteClient> record = findRemoteClient(fullId);
  if (!record) {
    RUX_LOGE(kByoServiceAgentTag, "%s: find remote_client %s fail", kFn, fullId.c_str());
    if (connResult != 0)
      reportConnectStatus(connResult, fullId, AgentEndpointInfo(), connLevel, LevelConnInfo(), std::string());
    return;
  }
  updateEndPointAndConnInfo(record, appId, connLevel, connResult, desc, params);
  // Has to follow the update, whose flags it reads. If level 2 fails while level 1 is still up,
  // the client is not treated as lost.
  if (!record->isConnected()) manager_->handleClientLost(fullId);
  const AgentEndpointInfo info = record->getInfo();
  reportConnectStatus(connResult, fullId, info, connLevel, record->getLevelInfo(connLevel), std::string());
  transmitRPCIpGovernorInfo(&info, desc, 1, fullId);
}

void ByoServiceAgent::updateEndPointAndConnInfo(const std::shared_ptr<RemoteClient>& record, int appId, int connLevel,
                                                int connResult, const AppEndPointInfo* desc,
                                                const AppConnectionInfo* params) {
  RUX_LOGI(kByoServiceAgentTag, "%s conn_level %#x, conn_result %d", "updateEndPointAndConnInfo", connLevel,
           connResult);
  if (!record) {
    RUX_LOGE(kByoServiceAgentTag, "%s, remote client is null", "updateEndPointAndConnInfo");
    return;
  }
  // Result 0 marks the level connected, and negative results, 7 and 8 mark it down. Other codes,
  // such as 5, leave the record as it was.
  if (connResult == 0) {
    record->update(connLevel, [&](AgentEndpointInfo& i, LevelConnInfo& l) {
      FillEndpointInfo(i, desc);
      FillLevelConnInfo(l, connLevel, desc, params);
      l.app_id = static_cast<uint16_t>(appId);
      l.connected = true;
      // Reads the verify status that FillEndpointInfo has just stored, so it must come after that
      // call. Without a description the status stored earlier decides.
      if (i.verify_status == 1) l.verified = 1;
    });
  } else if (connResult < 0 || connResult == 7 || connResult == 8) {
    record->update(connLevel, [](AgentEndpointInfo&, LevelConnInfo& l) {
      l.connected = false;
      l.verified = 0;
    });
  }
}

void ByoServiceAgent::onDisconnection(int appId, int appEndPointId) { onDisconnection(appId, appEndPointId, 0); }

void ByoServiceAgent::onDisconnection(int appId, int appEndPointId, int connLevel) {
  static const char* const kFn = "onDisconnection";
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x", kFn, appId, appEndPointId, connLevel);
  const std::string fullId = fullIdOfEndpoint(appEndPointId);
  if (fullId.empty()) {
    RUX_LOGE(kByoServiceAgentTag, "%s: find clientId fail, endPointId:%d", kFn, appEndPointId);
    return;
  }
  std::shared_ptr<RemoteClient> record = findRemoteClient(fullId);
  if (!record) {
    RUX_LOGE(kByoServiceAgentTag, "%s: find remote_client %s fail", kFn, fullId.c_str());
    return;
  }
  // Clears the given level alone, so a client that loses level 2 stays reachable over level 1 if
  // that is up.
  record->update(connLevel, [](AgentEndpointInfo&, LevelConnInfo& l) {
    l.connected = false;
    l.verified = 0;
  });
  // Info and level are read again after the update, so the report carries the cleared flags'
  // record along with the link data kept in it.
  reportConnectStatus(kReportDisconnected, fullId, record->getInfo(), connLevel, record->getLevelInfo(connLevel),
                      std::string());
  transmitRPCIpGovernorInfo(nullptr, nullptr, 2, fullId);
}

void ByoServiceAgent::onPayloadSentResult(int appId, int appEndPointId, int) {
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d appEndPointId %d", "onPayloadSentResult", appId, appEndPointId);
}

void ByoServiceAgent::onPayloadReceived(int appId, int appEndPointId, const std::vector<uint8_t>&) {
  RUX_LOGI(kByoServiceAgentTag, "%s: appId %d appEndPointId 0x%x", "onPayloadReceived", appId, appEndPointId);
}

void ByoServiceAgent::onInviteConnection(int appEndPointId, int, const std::string& bytes) {
  RUXServiceProto::RUXConnectServiceRequest msg;
  if (!msg.ParseFromString(bytes))
    RUX_LOGE(kByoServiceAgentTag, "%s: connect request does not parse", "onInviteConnection");
  msg.set_serviceid(serverSideServiceId());
  const std::string fullId = fullIdOfEndpoint(appEndPointId);
  // For a known endpoint the id from the bytes is replaced by the full id, the one the application
  // sees in other reports. For an unknown endpoint the id from the bytes stays.
  if (!fullId.empty()) msg.set_clientid(fullId);
  if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onServiceConnectStatus(msg);
}

void ByoServiceAgent::onOobInfoCreatedResult(int requestId, int code, const std::string& info) {
  static const char* const kFn = "onOobInfoCreatedResult";
  RUX_LOGI(kByoServiceAgentTag, "%s, requestId %d, code %d, info_len %d", kFn, requestId, code,
           static_cast<int>(info.size()));
  // The cast turns a negative id into a large number, so one comparison catches both ends: -1
  // becomes 4294967295 where int has 32 bits, and 10 is out of range as well. Both branches just
  // log.
  if (static_cast<unsigned>(requestId) > 9)
    RUX_LOGE(kByoServiceAgentTag, "%s error, request %d illeagle", kFn, requestId);
  else
    RUX_LOGE(kByoServiceAgentTag, "%s error, request %d not find", kFn, requestId);
}

void ByoServiceAgent::accountChanged(const RUXServiceProto::OnAccountChangeResult& acc, bool& notified) {
  RUX_LOGI(kByoServiceAgentTag, "%s enter", "accountChanged");
  RUXServiceProto::OnServiceChangeResult msg;
  msg.set_oldserviceid(getServiceId());
  // The new service id is the id hash followed by the decimal app id: hash "abc" and app id 6 give
  // "abc6".
  msg.set_newserviceid(acc.idhash() + std::to_string(ownAppId()));
  msg.set_idhash(acc.idhash());
  msg.set_subchangetype(acc.subchangetype());
  // The flag belongs to the caller and is set after the first notice, so handing the same flag to
  // further agents does not repeat it.
  if (!notified) {
    notifySDKAccountChange(acc);
    notified = true;
  }
  // Comes last because the application's callback is looked up by the service id that this call
  // replaces.
  updateServiceInfo(msg);
}

void ByoServiceAgent::notifySDKAccountChange(const RUXServiceProto::OnAccountChangeResult& acc) {
  RUX_LOGI(kByoServiceAgentTag, "%s: enter", "notifySDKAccountChange");
  if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onAccountChanged(acc);
}

void ByoServiceAgent::updateServiceInfo(const RUXServiceProto::OnServiceChangeResult& msg) {
  RUX_LOGI(kByoServiceAgentTag, "%s, result %s", "updateServiceInfo", ServiceChangeResultToString(msg).c_str());
  std::lock_guard<std::mutex> lock(agent_mutex_);
  serviceId_ = msg.newserviceid();
  info_.id_hash = msg.idhash();
}

// Builds the connection report for the application. Code 13 is a connect request, 0 connected and
// 8 disconnected; other codes are results from the app layer passed through unchanged. Callers
// pass copies of the endpoint and level records, so no record lock is held during the
// application's callback.
void ByoServiceAgent::reportConnectStatus(int code, const std::string& clientId, const AgentEndpointInfo& info,
                                          int connLevel, const LevelConnInfo& level, const std::string& privateData) {
  RUXServiceProto::RUXConnectServiceRequest msg;
  msg.set_connresult(code);
  msg.set_serviceid(serverSideServiceId());
  msg.set_clientid(clientId);
  RUXServiceProto::Endpoint* ep = msg.mutable_endpoint();
  EndpointInfoToProto(info, ep);
  // The compare number belongs to the request alone, so reports of results and disconnections
  // leave it out.
  if (code == kReportConnectRequest) ep->set_comparenum(info.compare_num);
  // The certificate fields go out for app id 6 and as a pair: a name without an expiry time, or
  // the reverse, is left out.
  if (level.app_id == 6 && !info.cert_common_name.empty() && !info.cert_expiry_time.empty()) {
    ep->set_certcommonname(info.cert_common_name);
    ep->set_certexpirytime(info.cert_expiry_time);
    RUX_LOGD(kByoServiceAgentTag, "%s info.cert_common_name:%s, info.cert_expiry_time:%s", "reportConnectStatus",
             info.cert_common_name.c_str(), info.cert_expiry_time.c_str());
  }
  FillConnParam(msg.mutable_connparam(), connLevel, level, privateData);
  RUX_LOGD(kByoServiceAgentTag, "[%s]\n%s", "reportConnectStatus", ConnectServiceRequestToString(msg).c_str());
  if (std::shared_ptr<IRUXServer> server = serverCallback()) server->onServiceConnectStatus(msg);
}

// Tells the RMI layer about a client's link: state 1 follows a connection result, state 2 a
// disconnection or the end of advertising. The state 2 callers pass no endpoint or description, so
// the key stays empty and no address is filled in.
void ByoServiceAgent::transmitRPCIpGovernorInfo(const AgentEndpointInfo* info, const AppEndPointInfo* desc,
                                                int connStat, const std::string& clientId) {
  RpcIpGovernorInfo g;
  g.role = 1;
  g.connStat = static_cast<uint8_t>(connStat);
  g.ltk = desc != nullptr ? desc->ltk : std::string();
  if (info != nullptr) {
    g.ip = info->ip;
    g.rmi_port = static_cast<uint32_t>(info->rmi_port);
  }
  // Client "abc:12345678" of service "xyz6" gives "abc:12345678xyz6". Both states build the string
  // the same way.
  g.communication_Identification_ = clientId + getServiceId();
  manager_->rmi().transmitRPCIpGovernorInfo(g);
  RUX_LOGD(kByoServiceAgentTag, "%s,role:%d, connStat:%d, ip_len:%d, rmi_port:%u, communication_Identification_:%s",
           "transmitRPCIpGovernorInfo", g.role, g.connStat, static_cast<int>(g.ip.size()), g.rmi_port,
           g.communication_Identification_.c_str());
}

std::shared_ptr<RemoteClient> ByoServiceAgent::findRemoteClient(const std::string& fullId) {
  std::lock_guard<std::mutex> lock(remoteClientsLock);
  auto it = remoteClients.find(fullId);
  return it == remoteClients.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteClient> ByoServiceAgent::findRemoteClientByPureId(const std::string& pureId) {
  RUX_LOGD(kByoServiceAgentTag, "%s: client_id %s", "findRemoteClientByPureId", pureId.c_str());
  std::lock_guard<std::mutex> lock(remoteClientsLock);
  for (const auto& e : remoteClients) {
    // Skips the three hash characters and the colon and takes up to eight more: "abc:12345678"
    // gives "12345678". A longer client id is compared by its first eight characters, and the
    // first match in map order wins.
    const std::string pure = e.first.size() > 4 ? e.first.substr(4, 8) : std::string();
    RUX_LOGD(kByoServiceAgentTag, "Loop on pure id %s", pure.c_str());
    if (pure == pureId) return e.second;
  }
  return nullptr;
}

bool ByoServiceAgent::isLocalClient(const std::string& clientId) {
  if (!manager_->findLocalClient(clientId)) return false;
  RUX_LOGD(kByoServiceAgentTag, "%s isLocalClient", clientId.c_str());
  return true;
}

std::shared_ptr<ByoServiceAgent::ServiceConnStateMgr> ByoServiceAgent::getServiceConnectStateMgr(
    const std::string& clientId) {
  RUX_LOGD(kByoServiceAgentTag, "getServiceConnectStateMgr clientId:%s", clientId.c_str());
  if (clientId.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(stateMgrsLock);
  // Indexing creates an empty slot for a new client, which the next line fills, so later calls for
  // the same id share one manager and its handshake state.
  std::shared_ptr<ServiceConnStateMgr>& slot = stateMgrs[clientId];
  // The agent must already be owned by a shared_ptr, or shared_from_this fails. The manager keeps
  // it as a weak pointer, since the agent's map owns the manager and strong pointers both ways
  // would keep both alive.
  if (!slot) slot = std::make_shared<ServiceConnStateMgr>(shared_from_this(), clientId);
  return slot;
}

void ByoServiceAgent::onClientConnectStatus(const std::string& clientId, int code) {
  std::shared_ptr<ServiceConnStateMgr> mgr = getServiceConnectStateMgr(clientId);
  if (!mgr) return;
  // The application hears of the client's disconnect with code 8 before the handshake machine
  // receives the new state.
  if (code == kLocalDisconnected) mgr->reportStatusToRuxService(kReportDisconnected);
  mgr->sendMessage(code, nullptr);
}

// ---------------------------------------------------------------------------------------------
// ServiceConnStateMgr

ByoServiceAgent::ServiceConnStateMgr::ServiceConnStateMgr(const std::shared_ptr<ByoServiceAgent>& agent,
                                                          std::string clientId)
    : LocalHandshakeMachine(kByoServiceAgentTag, "ServiceConnectionStateManage", LocalStateName,
                            {kReportConnectRequest, kReportConnected, kReportDisconnected}),
      agent_(agent),
      clientId_(std::move(clientId)) {}

ByoServiceAgent::ServiceConnStateMgr::~ServiceConnStateMgr() = default;

void ByoServiceAgent::ServiceConnStateMgr::synConnectStatusToClient(int status) {
  RUX_LOGD(kByoServiceAgentTag, "synConnectStatusToClient state:%d", status);
  // Holding the locked pointer keeps the agent alive for the rest of the call; if it is already
  // gone there is nothing to tell.
  std::shared_ptr<ByoServiceAgent> agent = agent_.lock();
  if (!agent) return;
  // The client is looked up at each call, so one that has left in the meantime is skipped.
  if (std::shared_ptr<ILocalClientEnd> client = agent->manager_->findLocalClient(clientId_))
    client->syncStatusFromService(agent->getServiceId(), status);
}

void ByoServiceAgent::ServiceConnStateMgr::reportStatusToRuxService(int code) {
  RUX_LOGD(kByoServiceAgentTag, "reportStatusToRuxService code:%d", code);
  std::shared_ptr<ByoServiceAgent> agent = agent_.lock();
  if (!agent) return;
  // A local client has no link, so the report uses level 0 with a default link record, and the
  // endpoint is the one the client gives for itself.
  if (std::shared_ptr<ILocalClientEnd> client = agent->manager_->findLocalClient(clientId_))
    agent->reportConnectStatus(code, clientId_, client->localEndpoint(), 0, LevelConnInfo(), std::string());
}

}  // namespace rux
