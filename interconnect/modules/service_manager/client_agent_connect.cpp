// The client agent's connections: connecting to a service (a remote one through the app manager,
// a local one by the local handshake), the app manager's reports of each connection step, the
// connection reports to the client application, and requests and blocks on a connected service.
#include "service_manager/client_agent.h"

#include <stdio.h>

#include "base/log/rux_log.h"
#include "identity/endpoint.h"
#include "ipc/service_type_ids.h"
#include "service_manager/agent_common.h"
#include "service_manager/service_manager.h"
#include "service_manager/service_text.h"

namespace rux {

namespace {

// Message kind that sendBlock passes to remote invocation together with a serialized RUXBlock.
constexpr int kRmiClientBlock = 9;
// A result that leaves both records as they are. It is negative, so updateEndPointAndConnInfo has
// to test it before the general failure branch, which would mark the level as disconnected.
constexpr int kResultKeptUnchanged = -152;
// The one app id whose level 1 connection-initiated step is recorded and passed on to the client.
constexpr uint16_t kAgentAppIdWithBasicReport = 4;

// Formats a level record for the logs. Only integers go through the fixed buffer: the first format
// has 46 characters of fixed text plus at most 11 per int, so 79 of 96 bytes. The strings, whose
// length has no bound here, are appended to the std::string instead.
std::string LevelText(const LevelConnInfo& l) {
  char buf[96];
  snprintf(buf, sizeof(buf), "id: , comm_type:%d, conn_type:%d, role:%d, local_ip:", l.comm_type, l.conn_type,
           l.role);
  std::string s(buf);
  s += l.local_ip + ", remote_ip:" + l.remote_ip + ", wifi_mac:" + l.wifi_mac + ", ssid:" + l.ssid;
  // Reuses buf, which is possible because its first content was already copied into s.
  snprintf(buf, sizeof(buf), ", channel:%d, use5GBand:%d, bd_addr:", l.channel, l.use5GBand);
  return s + buf + l.bd_addr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections

std::shared_ptr<ILocalServiceEnd> RUXClientAgent::localService(const std::string& serviceId) {
  // Null means "not local" to the callers, so an agent without a manager treats each service id as
  // a remote one.
  return manager_ != nullptr ? manager_->findLocalService(serviceId) : nullptr;
}

// Tells whether the id belongs to a local service by asking the manager's id list, without
// fetching the service. Callers that go on to use the service still look it up with localService
// and handle null, as it can go away between the two calls.
bool RUXClientAgent::isByoService(const std::string& serviceId) {
  if (manager_ == nullptr || !manager_->hasLocalServiceId(serviceId)) return false;
  RUX_LOGD(kClientAgentTag, "%s isByoService", serviceId.c_str());
  return true;
}

void RUXClientAgent::connectService(const RUXServiceProto::RUXService& service, int commType, int commDataType,
                                    int connLevel, int role, uint16_t securityType, const std::string& privateData) {
  RUX_LOGI(kClientAgentTag,
           "%s: service_id %s comm_type %d comm_data_type %d conn_level 0x%x, role %#x, service_security_type:%d, "
           "private_data length:%u",
           "connectService", service.serviceid().c_str(), commType, commDataType, connLevel, role, securityType,
           static_cast<unsigned>(privateData.size()));
  // The local test comes first, so a local service never reaches the app manager. Communication
  // types, level, role, security type and private data play no part in the local handshake.
  if (localService(service.serviceid())) {
    RUX_LOGI(kClientAgentTag, "%s: service is byoService", "connectService");
    std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(service.serviceid());
    // This side's machine gets the step before the service hears of it. A service that answers at
    // once through syncStatusFromService therefore has its answer sent to the machine after the
    // initiation, not ahead of it.
    mgr->sendMessage(kLocalConnectionInitiated, nullptr);
    mgr->synConnectStatusToService(kLocalConnectionInitiated);
    return;
  }
  std::shared_ptr<RemoteServiceAgent> remote = findRemoteService(service.serviceid());
  // A service that discovery has not recorded can still be connected if its device is known from
  // storage; the record is then made from the caller's description.
  if (!remote) {
    const std::string& idHash = service.endpoint().idhash();
    Endpoint stored;
    stored.setIdHash(idHash);
    // A hash under three characters is refused without reading storage: "ab" fails on the size
    // test alone. A longer one must also be found in storage.
    if (idHash.size() < 3 || !stored.readFromStorage()) {
      RUX_LOGE(kClientAgentTag, "%s: endpoint is invalid, id_hash %s", "connectService", idHash.c_str());
      // There is no record to report from, so the client gets back the endpoint it passed in, with
      // an empty level record.
      reportConnectStatus(kEndpointInvalid, service.serviceid(), EndpointInfoFromProto(service.endpoint()), connLevel,
                          LevelConnInfo(), std::string());
      return;
    }
    remote = addRemoteServiceKnown(service);
  }
  RUX_LOGD(kClientAgentTag, "%s: begin handleConnectService", "connectService");
  handleConnectService(remote, commType, commDataType, connLevel, role, securityType, privateData);
}

// Starts a remote connection and returns without an outcome. The app manager reports the steps
// later through onConnectionInitiated and onConnectionResult, which is where the level records
// change.
void RUXClientAgent::handleConnectService(const std::shared_ptr<RemoteServiceAgent>& service, int commType,
                                          int commDataType, int connLevel, int role, uint16_t securityType,
                                          const std::string& privateData) {
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: remoteService is null, can't connect", "handleConnectService");
    return;
  }
  RUXServiceProto::CommunicationData data;
  // The private data travels wrapped in a CommunicationData message with the client id.
  // onConnectionInitiated unwraps the same message type from what the peer sent, so both sides
  // must keep to this format.
  data.set_clientid(clientId());
  data.set_privatedata(privateData);
  const std::string bytes = data.SerializeAsString();
  // The app id is derived from the service type. Accept, reject and disconnect derive it the same
  // way, so they address the same app at the app manager.
  const uint16_t appId = ServiceTypeIds::getServiceTypeId(service->getType());
  registerAppIfNeeded(appId);
  if (app_manager_ == nullptr) return;
  app_manager_->requestConnectionOfLevel(appId, static_cast<uint32_t>(service->getInfo().app_endpoint_id),
                                         static_cast<uint32_t>(commType), static_cast<uint32_t>(commDataType),
                                         static_cast<uint32_t>(connLevel), static_cast<uint32_t>(role),
                                         std::vector<uint8_t>(bytes.begin(), bytes.end()), securityType);
}

// Accepts for the client: a local service through the handshake machine, a remote one through the
// app manager. An unknown remote service is ignored without a report to the client.
void RUXClientAgent::acceptServiceConnection(const std::string& serviceId, int connLevel) {
  RUX_LOGI(kClientAgentTag, "%s: service_id %s", "acceptServiceConnection", serviceId.c_str());
  if (isByoService(serviceId)) {
    // If the service went away after the test above, stop before getClientConnectStateMgr, which
    // would create a manager for a service that no longer exists.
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

// Follows the same two paths as acceptServiceConnection. No level record is touched here; for a
// remote service that is left to the app manager's later reports.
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

// Returns 0 on every path, also for an unknown service or without an app manager, so the value
// does not tell whether a link was closed. For a remote service the outcome arrives through
// onDisconnection. A local service ignores both level and mode.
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

// Builds the key of the remote service table, the short id hash followed by the app id in decimal:
// hash "ab1" with app id 4 gives "ab14". The app id is cut to 16 bits first, so 65540 would also
// end in "4". Without endpoint info the hash is worked out from the endpoint id.
std::string RUXClientAgent::serviceIdOfEndpoint(int appId, int endpointId, const AppEndPointInfo* info) {
  const std::string hash =
      info != nullptr ? ShortIdHashOf(*info) : Endpoint::EndPointIdToShortIdHash(endpointId);
  return hash + std::to_string(static_cast<uint16_t>(appId));
}

void RUXClientAgent::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                           std::string compareNumber, const std::string& privateData) {
  // A report without a level counts as level 0 and carries no connection info.
  onConnectionInitiated(appId, endpointId, info, 0, nullptr, std::move(compareNumber), privateData);
}

void RUXClientAgent::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                           const AppConnectionInfo* connInfo, std::string compareNumber,
                                           const std::string& privateData) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x connLevel 0x%x", "onConnectionInitiated", appId,
           endpointId, connLevel);
  // The id is computed from the hash and app id here, while onConnectionResult and onDisconnection
  // look it up by endpoint id in the agent's own table.
  const std::string serviceId = serviceIdOfEndpoint(appId, endpointId, info);
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (!service) {
    RUX_LOGE(kClientAgentTag, "%s: find remote_service_agent %s fail", "onConnectionInitiated", serviceId.c_str());
    return;
  }
  // Drops basic-level steps of other apps before anything is stored or reported. App 5 at level 1
  // stops here; app 4 at level 1 and app 5 at level 2 go on.
  if (connLevel == 1 && appId != kAgentAppIdWithBasicReport) return;
  // Runs under the record's lock, so it only fills fields and calls nothing outside. The connected
  // flag is left alone, since an initiated connection still has to be accepted.
  service->update(connLevel, [&](AgentEndpointInfo& record, LevelConnInfo& level) {
    FillEndpointInfo(record, info);
    record.compare_num = compareNumber;
    level.app_id = static_cast<uint16_t>(appId);
    FillLevelConnInfo(level, connLevel, info, connInfo);
  });
  // Works on a copy from here on, so that the client is called without the record's lock being
  // held.
  const LevelConnInfo level = service->getConnInfo(connLevel);
  RUX_LOGD(kClientAgentTag, "%s, conn_info %s", "onConnectionInitiated", LevelText(level).c_str());
  RUXServiceProto::CommunicationData data;
  // Data that does not parse as CommunicationData becomes empty private data; the step itself is
  // still reported.
  const std::string priv = data.ParseFromString(privateData) ? data.privatedata() : std::string();
  RUX_LOGD(kClientAgentTag, "%s, disassemble private_data length:%u", "onConnectionInitiated",
           static_cast<unsigned>(priv.size()));
  reportConnectStatus(kConnectionInitiated, serviceId, service->getInfo(), connLevel, level, priv);
}

// Applies a connection result to one level. Result 0 fills the records and marks the level
// connected; 7, 8 and negative values clear it. Other positive values, such as 3, and
// kResultKeptUnchanged change nothing.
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
      // Read after FillEndpointInfo, so it sees the verification status as this report left it. A
      // status other than 1 leaves the level's earlier value in place.
      if (record.verify_status == 1) level.verified = 1;
    });
  } else if (result < 0 || result == 7 || result == 8) {
    // Only the reported level is cleared. The service can stay connected on another one, which is
    // why the caller asks isConnected() afterwards.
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
  // Looks the service up by endpoint id. The id is a local copy and the service a shared pointer,
  // so both remain usable below even if handleServiceLost drops the table entry.
  const std::string serviceId = findRemoteServiceId(endpointId);
  std::shared_ptr<RemoteServiceAgent> service = findRemoteService(serviceId);
  if (service) {
    updateEndPointAndConnInfo(service, appId, connLevel, result, info, connInfo);
    // Must follow the update above, because it judges by the new state. The service counts as lost
    // only when no connection is left, and the manager hears of it before the client gets its
    // report.
    if (!service->isConnected() && manager_ != nullptr) manager_->handleServiceLost(serviceId);
    const LevelConnInfo level = service->getConnInfo(connLevel);
    RUX_LOGD(kClientAgentTag, "onConnectionResult, conn_info %s", LevelText(level).c_str());
    const AgentEndpointInfo record = service->getInfo();
    // The app manager's result goes to the client unchanged as the report code.
    reportConnectStatus(result, serviceId, record, connLevel, level, std::string());
    transmitRPCIpGovernorInfo(&record, info, 1, serviceId);
    return;
  }
  // Success for an endpoint without a record has nothing to update and is passed over. A failure
  // is still reported, so that a waiting client gets an answer, with an id built from the hash and
  // app id and with empty records.
  if (result == 0) return;
  RUX_LOGE(kClientAgentTag, "onConnectionResult, find remote_service_agent %s fail", serviceId.c_str());
  reportConnectStatus(result, serviceIdOfEndpoint(appId, endpointId, info), AgentEndpointInfo(), connLevel,
                      LevelConnInfo(), std::string());
}

void RUXClientAgent::onDisconnection(int appId, int endpointId) { onDisconnection(appId, endpointId, 0); }

// Clears the level, tells the manager if that was the last connection, then reports to the client.
// The order matters: isConnected() and the reported level record must already show the
// disconnected state. An endpoint without a record is only logged.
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
  // No endpoint data is passed, so the address and port keep their defaults and the key stays
  // empty; the service is identified by the identification string alone.
  transmitRPCIpGovernorInfo(nullptr, nullptr, 2, serviceId);
}

// Only logged. The client learns how a block went from the callback that sendBlock builds.
void RUXClientAgent::onPayloadSentResult(int appId, int endpointId, int result) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x result %d ", "onPayloadSentResult", appId, endpointId,
           result);
}

// Only logged. Blocks for the client come in through handleBlockReceived.
void RUXClientAgent::onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>&) {
  RUX_LOGI(kClientAgentTag, "%s: appId %d appEndPointId 0x%x", "onPayloadReceived", appId, endpointId);
}

// The single way out for connection reports, shared by remote connections and the local handshake.
// It takes copies or caller-owned data and must be called without holding a table lock, since it
// calls into the client.
void RUXClientAgent::reportConnectStatus(int code, const std::string& serviceId, const AgentEndpointInfo& info,
                                         int connLevel, const LevelConnInfo& level, const std::string& privateData) {
  RUXServiceProto::RUXConnectServiceResponse msg;
  msg.set_connresult(code);
  msg.set_serviceid(serviceId);
  RUXServiceProto::Endpoint* ep = msg.mutable_endpoint();
  EndpointInfoToProto(info, ep);
  // The compare number is copied here only for the initiated step, the one at which the client
  // still has to accept or reject.
  if (code == kConnectionInitiated) ep->set_comparenum(info.compare_num);
  FillConnParam(msg.mutable_connparam(), connLevel, level, privateData);
  RUX_LOGI(kClientAgentTag, "[%s]\n%s", "reportConnectStatus", ConnectServiceResponseToString(msg).c_str());
  // The local shared pointer keeps the callback alive during the call even if setCallback replaces
  // it meanwhile. Without a callback the report is dropped.
  if (std::shared_ptr<IRUXClient> cb = getCallback()) cb->onServiceConnectStatus(msg);
}

void RUXClientAgent::transmitRPCIpGovernorInfo(const AgentEndpointInfo* record, const AppEndPointInfo* info,
                                               int status, const std::string& serviceId) {
  if (manager_ == nullptr) return;
  RpcIpGovernorInfo g;
  g.role = 2;
  g.connStat = static_cast<uint8_t>(status);
  // Without endpoint info, as after a disconnection, the key is sent empty.
  g.ltk = info != nullptr ? info->ltk : std::string();
  if (record != nullptr) {
    g.ip = record->ip;
    g.rmi_port = static_cast<uint32_t>(record->rmi_port);
  }
  {
    // Both members are read under one lock so that they belong together; the lock ends with this
    // block, before the call to remote invocation.
    std::lock_guard<std::mutex> lock(mutex_);
    // The client id and service id follow each other without a separator: hash "abc", client "c1"
    // and service "xyz4" give "abc:c1xyz4".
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
  // Tests the record that will really be sent on, as chosen by selectConnInfo, rather than whether
  // some level is connected.
  if (service && service->selectConnInfo().connected && manager_ != nullptr) {
    // The caller's request is const and its client id may have to be rewritten, so the change is
    // made on a copy.
    RUXServiceProto::RUXRequest copy(request);
    // Newer peers get the client id as "<own id hash>:<client id>", for instance "abc:c1", which
    // names the sending device too. Peers of the first request version get it unprefixed, as their
    // format carries the sender's address separately.
    if (!RemoteServiceAgent::speaksFirstRequestVersion(service->getInfo()))
      copy.set_clientid(localEndpoint().id_hash + ":" + request.clientid());
    return service->request(copy, manager_->rmi());
  }
  RUX_LOGE(kClientAgentTag, "Remote service %s is not connected", request.serviceid().c_str());
  RUXServiceProto::RUXResponse resp;
  // The refusal is answered on the spot. It repeats the request, service and client ids so that
  // the caller can match it to its request.
  resp.set_code(kNotConnected);
  resp.set_msg("Remote service " + request.serviceid() + " is not connected");
  resp.set_requestid(request.requestid());
  resp.set_serviceid(request.serviceid());
  resp.set_clientid(request.clientid());
  return resp;
}

// Delivers a block to a local or remote service and tells the client the outcome through
// onBlockSendResult. Nothing is returned, so a failure shows only there.
void RUXClientAgent::sendBlock(const RUXServiceProto::RUXBlock& block) {
  std::shared_ptr<IRUXClient> cb = getCallback();
  const std::string serviceId = block.serviceid();
  const int32_t sn = block.sn();
  // Captures by value, because remote invocation may call it after this method has returned and
  // the block is gone. It reports to the callback that was set when sending began.
  auto done = [cb, serviceId, sn](int result) {
    if (cb) cb->onBlockSendResult(serviceId, sn, result);
  };
  // A local service this client finished the handshake with gets the block directly.
  if (std::shared_ptr<ILocalServiceEnd> local = localService(serviceId)) {
    // A local service must have completed the handshake. If not, the send fails here and never
    // goes on to the remote table.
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
      // Hash and client id are read together under the lock, which is released before the message
      // is sent.
      std::lock_guard<std::mutex> lock(mutex_);
      own = local_endpoint_.id_hash + ":" + client_id_;
    }
    copy.set_clientid(own);
    // The outcome of an accepted message comes through done. A negative return means the message
    // was not taken, and the failure is reported right here.
    if (manager_->rmi().sendMessage(service->selectConnInfo(), service->getInfo(), done, kRmiClientBlock,
                                    copy.SerializeAsString()) < 0)
      done(kSendFailed);
    return;
  }
  RUX_LOGE(kClientAgentTag, "%s error, remote_service is null or not connnected", "sendBlock");
  done(kNotConnected);
}

// Hands an incoming block to the client unchanged; without a callback it is dropped after logging.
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
  // The lock covers both lookup and creation, so two threads asking for the same id get the same
  // manager. The slot is a reference into the map and is copied into the return value while the
  // lock is still held.
  std::lock_guard<std::mutex> lock(state_mgrs_mutex_);
  std::shared_ptr<ClientConnStateMgr>& slot = conn_state_mgrs_[serviceId];
  // shared_from_this needs the agent to be owned by a shared_ptr already. The agent owns its
  // managers and they point back weakly, so no ownership cycle arises.
  if (!slot) slot = std::make_shared<ClientConnStateMgr>(shared_from_this(), serviceId);
  return slot;
}

// Takes a step the local service made and passes it to this side's machine only. Nothing is sent
// back to the service, which keeps the two machines from relaying a step to and fro.
void RUXClientAgent::syncStatusFromService(const std::string& serviceId, int state) {
  std::shared_ptr<ClientConnStateMgr> mgr = getClientConnectStateMgr(serviceId);
  // A disconnection is reported to the client directly, before the machine gets the message,
  // because the report needs the service's endpoint and finds it only while the service is still
  // registered.
  if (state == kLocalDisconnected) mgr->reportStatusToRuxClient(kDisconnected);
  mgr->sendMessage(state, nullptr);
}

// Asking creates the state manager if there was none. A new one starts disconnected, so a service
// never contacted gives false.
bool RUXClientAgent::isConnectedToLocalService(const std::string& serviceId) {
  if (getClientConnectStateMgr(serviceId)->stateId() == kLocalConnected) return true;
  RUX_LOGD(kClientAgentTag, "local client do not connected local service");
  return false;
}

// The three codes are what the machine hands to report() for the initiated, connected and
// disconnected steps, in that order; swapping them would send the client the wrong codes.
RUXClientAgent::ClientConnStateMgr::ClientConnStateMgr(const std::shared_ptr<RUXClientAgent>& owner,
                                                       std::string serviceId)
    : LocalHandshakeMachine(kClientAgentTag, "ClientConnectionStateManage", ClientLocalStateName,
                            {RUXClientAgent::kConnectionInitiated, RUXClientAgent::kConnected,
                             RUXClientAgent::kDisconnected}),
      owner_(owner),
      service_id_(std::move(serviceId)) {}

RUXClientAgent::ClientConnStateMgr::~ClientConnStateMgr() = default;

// Reports at level 0 with an empty level record, as a local connection has no transport. It does
// nothing once the agent is gone or the service is no longer registered, since the endpoint comes
// from the service.
void RUXClientAgent::ClientConnStateMgr::reportStatusToRuxClient(int code) {
  RUX_LOGD(kClientAgentTag, "reportStatusToRuxClient code:%d", code);
  std::shared_ptr<RUXClientAgent> owner = owner_.lock();
  if (!owner) return;
  if (std::shared_ptr<ILocalServiceEnd> agent = owner->localService(service_id_))
    owner->reportConnectStatus(code, service_id_, agent->serviceEndpoint(), 0, LevelConnInfo(), std::string());
}

// Relays this client's step to the service, the counterpart of syncStatusFromService. The client
// id tells the service which client's handshake the step belongs to.
void RUXClientAgent::ClientConnStateMgr::synConnectStatusToService(int state) {
  RUX_LOGD(kClientAgentTag, "synConnectStatusToService state:%d", state);
  std::shared_ptr<RUXClientAgent> owner = owner_.lock();
  if (!owner) return;
  if (std::shared_ptr<ILocalServiceEnd> agent = owner->localService(service_id_))
    agent->onClientConnectStatus(owner->clientId(), state);
}

}  // namespace rux
