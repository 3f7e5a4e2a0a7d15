/*
 * Serves the requests that client apps send over one connection and carries the service manager's
 * notifications back to them. HandleMessage picks a handler by message type; the handler checks
 * that the client is registered here, unpacks the payload and calls the manager. Registration
 * gives the manager a CallbackWrapper, whose callbacks each build one message and send it through
 * Deliver and Send. The wrapper points back at its connection object, so it must be invalidated
 * before that object goes. Registered clients are also counted over all connections, so additions
 * and removals have to balance.
 */
#include "runtime/client_proc.h"

#include "base/log/repeated_line.h"
#include "base/log/rux_log.h"
#include "ipc/service_type_ids.h"
#include "ipc/transport.h"
#include "ipc_param.pb.h"
#include "runtime/rux_runtime.h"
#include "service_manager/service_manager.h"

namespace rux {

namespace {

constexpr const char* kClientProcTag = "RUXClientProcV2";

// Registrations refused at the bound of all connections: said once, then counted once a minute.
// Never destroyed, as the shares below: connections may go while the process exits.
void SayTotalRefusals(uint64_t n) {
  RUX_LOGE(kClientProcTag, "%llu more client registrations were refused since the last line",
           static_cast<unsigned long long>(n));
}

log::RepeatedLine& TotalRefusals() {
  static auto* line = new log::RepeatedLine(60000, nullptr, SayTotalRefusals);
  return *line;
}

// The client apps registered on all connections, and by each peer process.
struct ClientShares {
  // Guards both counts. HandleRegisterClient locks it directly to read the total and one process's
  // share as a matching pair.
  std::mutex mutex;
  size_t total = 0;
  // Keyed by peer process id, so several connections of one process share an entry. Connections
  // without a transport share the key -1.
  std::map<int, size_t> by_process;

  // The index operator starts an unknown process at 0, so its first registration needs no special
  // case.
  void Add(int pid, size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    total += n;
    by_process[pid] += n;
  }
  // Takes back what Add counted, so pid and n must match earlier additions; the counts are
  // unsigned and would wrap below zero. If a process holds 3 clients, removing 1 leaves 2, and
  // removing the other 2 brings it to 0 and erases its entry, so the map keeps only processes that
  // hold clients.
  void Remove(int pid, size_t n) {
    // A connection that closes without clients passes 0 and needs neither the lock nor a lookup.
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    total -= n;
    auto it = by_process.find(pid);
    if (it != by_process.end() && (it->second -= n) == 0) by_process.erase(it);
  }
};

ClientShares& Shares() {
  static auto* shares = new ClientShares();
  return *shares;
}

}  // namespace

// Ties an incoming message type to the member function that handles it, so a new request needs one
// more row in kRequests and its method.
struct RUXClientProcV2::Request {
  int msg_type;
  void (RUXClientProcV2::*handle)(const runtime::ipc::Message& msg);
};

// Incoming types only. CallbackWrapper sends types 8 to 14, 20, 21, 23, 25 and 26 under the same
// message class, so a new row should take a number outside those to keep the two directions
// distinct.
const RUXClientProcV2::Request RUXClientProcV2::kRequests[] = {
    {1, &RUXClientProcV2::HandleRegisterClient},      {2, &RUXClientProcV2::HandleUnregisterClient},
    {3, &RUXClientProcV2::HandleStartDiscovery},      {4, &RUXClientProcV2::HandleStopDiscovery},
    {5, &RUXClientProcV2::HandleRequest},             {6, &RUXClientProcV2::HandleConnectService},
    {7, &RUXClientProcV2::HandleSetEventCallback},    {15, &RUXClientProcV2::HandleInviteConnection},
    {16, &RUXClientProcV2::HandleAbortInvitation},    {17, &RUXClientProcV2::HandleDisconnectService},
    {18, &RUXClientProcV2::HandleAcceptConnection},   {22, &RUXClientProcV2::HandleEventResponse},
    {24, &RUXClientProcV2::HandleClientSendBlock},    {29, &RUXClientProcV2::HandleRejectConnection},
};

RUXClientProcV2::RUXClientProcV2(SDKClient* client, ServiceManagerV2* manager)
    : RUXMessageHandlerBase(client, kMsgClass), manager_(manager ? manager : &ServiceManagerV2::GetInstance()) {
  RUX_LOGI(kClientProcTag, "construct, sdk_client = %p", static_cast<void*>(client));
}

// Withdraws every client that is still registered, so a connection that closes without
// unregistering leaves nothing behind in the manager or in the shared counts.
RUXClientProcV2::~RUXClientProcV2() {
  RUX_LOGI(kClientProcTag, "deconstruct");
  // The first refusal was logged when it happened, so only the rest are reported here: after 5
  // refusals this line says 4, and after a single one it stays silent.
  if (refused_clients_ > 1) {
    RUX_LOGW(kClientProcTag, "%zu more client registrations of this connection were refused at %zu",
             refused_clients_ - 1, kMaxClients);
  }
  for (auto& e : clients_) {
    // Comes before anything is released. SetInvalid waits for a delivery in progress, and a
    // wrapper still referenced elsewhere then no longer touches this object.
    e.second->SetInvalid();
    if (manager_->unRegisterRuxClient(e.first) != 0)
      RUX_LOGE(kClientProcTag, "call ServiceManagerV2 unRegisterRuxClient error, client_id = %s", e.first.c_str());
  }
  // Uses the process id recorded at registration, so the entry that Add raised is the one lowered.
  // It must run before clear(), which would make the size 0.
  Shares().Remove(peer_pid_, clients_.size());
  clients_.clear();
}

// Searches kRequests for the type and calls the handler through its member pointer. A type without
// a row is left to the base class.
void RUXClientProcV2::HandleMessage(const runtime::ipc::Message& msg) {
  RUX_LOGD(kClientProcTag, "client:%s, OnInvokeMessage msg_class=%d, msg_type=%d", msg.client_id().c_str(),
           msg.msg_class(), msg.msg_type());
  for (const Request& r : kRequests) {
    if (r.msg_type == msg.msg_type()) {
      (this->*r.handle)(msg);
      return;
    }
  }
  RUXMessageHandlerBase::HandleMessage(msg);
}

// clients_ holds this connection's clients only, so an id that is registered through another
// connection is refused here as well. The caller decides what the peer sees: handlers that reply
// return -1, the others just stop.
bool RUXClientProcV2::Registered(const runtime::ipc::Message& msg) {
  if (clients_.count(msg.client_id()) != 0) return true;
  RUX_LOGE(kClientProcTag, "client:%s is not registered on this connection, msg_type %d refused",
           msg.client_id().c_str(), msg.msg_type());
  return false;
}

// For payloads that carry a client id of their own beside the one in the envelope. Both must
// agree: if the envelope says "a" and the request inside says "b", it is refused even when both
// are registered on this connection. Without this, one client could act under another's id, as the
// manager is handed the inner message.
bool RUXClientProcV2::SameClient(const runtime::ipc::Message& msg, const std::string& carried, const char* what) {
  if (!Registered(msg)) return false;
  if (carried == msg.client_id()) return true;
  RUX_LOGE(kClientProcTag, "client:%s, %s names client %s, refused", msg.client_id().c_str(), what, carried.c_str());
  return false;
}

// Checks run from cheap to costly: duplicate id, id length, this connection's bound, the bound
// over all connections, the payload, and last the manager. Each failure answers -1 and leaves
// clients_ and the shared counts as they were; success answers 0.
void RUXClientProcV2::HandleRegisterClient(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  if (clients_.count(id) != 0) {
    RUX_LOGE(kClientProcTag, "registerRuxClient, already exists");
    ReturnIntValue(msg, -1);
    return;
  }
  // An id of exactly kMaxClientIdLength characters still passes. The log gives the length rather
  // than the id, which may be very long.
  if (id.empty() || id.size() > kMaxClientIdLength) {
    RUX_LOGE(kClientProcTag, "registerRuxClient, client id of %u characters refused", static_cast<unsigned>(id.size()));
    ReturnIntValue(msg, -1);
    return;
  }
  if (clients_.size() >= kMaxClients) {
    // Said once for the connection; the count comes when it goes.
    if (refused_clients_++ == 0) {
      RUX_LOGE(kClientProcTag, "client:%s refused: this connection has registered %zu client apps, the most it may",
               id.c_str(), clients_.size());
    }
    ReturnIntValue(msg, -1);
    return;
  }
  // Read only while no client is registered. The process id thus stays the same for as long as
  // this connection has clients counted, and Add and Remove work on one entry.
  if (clients_.empty()) {
    Transport* t = sdk_client_ ? sdk_client_->transport() : nullptr;
    peer_pid_ = t ? t->PeerPid() : -1;
  }
  // Below kMaxClientsTotal anyone may register, whatever its process already holds over several
  // connections. From there up to kSpareClients more are admitted, but only for processes holding
  // fewer than kMaxClients. At total == kMaxClientsTotal, a process holding 0 gets in and one
  // holding kMaxClients does not; at kMaxClientsTotal + kSpareClients nobody does. This keeps a
  // few busy processes from shutting out the rest.
  size_t total = 0;
  size_t held = 0;
  {
    ClientShares& shares = Shares();
    std::lock_guard<std::mutex> lock(shares.mutex);
    total = shares.total;
    auto it = shares.by_process.find(peer_pid_);
    // Looked up with find, since the index operator would leave a zero entry behind for a process
    // that is then refused.
    held = it == shares.by_process.end() ? 0 : it->second;
  }
  // Registrations all come on the loop thread: what was read above holds until this one is counted.
  if (total >= kMaxClientsTotal && (held >= kMaxClients || total >= kMaxClientsTotal + kSpareClients)) {
    uint64_t unsaid = 0;
    if (TotalRefusals().Due(&unsaid)) {
      // The count held back so far goes out first, so the log tells the earlier refusals before
      // the new one.
      if (unsaid > 0) SayTotalRefusals(unsaid);
      // Tells apart the two ways to get here. With held below kMaxClients, the spare places must
      // be used up too, and the second text says so.
      if (held >= kMaxClients) {
        RUX_LOGE(kClientProcTag,
                 "client:%s refused: all connections have registered %zu client apps, the most they may; its process "
                 "(pid %d) holds %zu, and the %zu kept past that are for processes holding fewer than %zu",
                 id.c_str(), total, peer_pid_, held, kSpareClients, kMaxClients);
      } else {
        RUX_LOGE(kClientProcTag,
                 "client:%s refused: all connections have registered %zu client apps, the most they may, the %zu "
                 "kept for processes holding fewer than %zu included",
                 id.c_str(), total, kSpareClients, kMaxClients);
      }
    }
    ReturnIntValue(msg, -1);
    return;
  }
  IPCParam::RegisterRUXClient m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "register_rux_client parse error");
    ReturnIntValue(msg, -1);
    return;
  }
  // One value for the whole connection: each registration that parses overwrites it, so it
  // reflects the latest one.
  sdk_version_.store(m.sdkversion());
  // The wrapper gets this object as its owner, the connection its messages go out on. That is why
  // each way out of clients_ calls SetInvalid first.
  auto wrapper = std::make_shared<CallbackWrapper>(id, std::string(), this);
  clients_[id] = wrapper;
  // The manager refuses an id another connection holds. Filing it here anyway would let this
  // connection act for that client and unregister it when this connection closes.
  if (manager_->registerRuxClient(wrapper) != 0) {
    RUX_LOGE(kClientProcTag, "call ServiceManagerV2 registerRuxClient error");
    // Undoes the filing above. Invalidating first keeps a wrapper that is still referenced from
    // sending to a client that was refused.
    wrapper->SetInvalid();
    clients_.erase(id);
    ReturnIntValue(msg, -1);
    return;
  }
  // Counted only once the manager has accepted, so none of the failures above has a count to take
  // back.
  Shares().Add(peer_pid_, 1);
  RUX_LOGI(kClientProcTag, "registerRuxClient emplace callback success, sdk_version = %d", m.sdkversion());
  ReturnIntValue(msg, 0);
}

// Undoes a registration. An id that is not filed here is answered with -1, so a second call for
// the same client fails without lowering the counts again.
void RUXClientProcV2::HandleUnregisterClient(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    RUX_LOGW(kClientProcTag, "UnregisterRuxClient, already disappear");
    ReturnIntValue(msg, -1);
    return;
  }
  // Deliveries stop before the manager is told, so the client gets no notification after its
  // answer. An error from the manager is logged, but the client is removed here all the same and
  // the answer is still 0.
  it->second->SetInvalid();
  if (manager_->unRegisterRuxClient(id) != 0)
    RUX_LOGE(kClientProcTag, "call ServiceManagerV2 unRegisterRuxClient error");
  clients_.erase(it);
  Shares().Remove(peer_pid_, 1);
  RUX_LOGI(kClientProcTag, "UnregisterRuxClient erase callback success");
  ReturnIntValue(msg, 0);
}

// Answers with the manager's own result, or with -1 if the client is unknown or the payload does
// not parse. Results of the search travel separately, through the wrapper's callbacks.
void RUXClientProcV2::HandleStartDiscovery(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGD(kClientProcTag, "client:%s, HandleStartDiscovery...", id.c_str());
  if (!Registered(msg)) {
    ReturnIntValue(msg, -1);
    return;
  }
  IPCParam::StartDiscovery m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "HandleStartDiscovery services filter parse error");
    ReturnIntValue(msg, -1);
    return;
  }
  // Copies the repeated fields into vectors, the form the manager takes. Either list may be empty.
  std::vector<std::string> types(m.servicetypes().begin(), m.servicetypes().end());
  std::vector<std::string> uuids(m.serviceuuids().begin(), m.serviceuuids().end());
  for (const auto& t : types) RUX_LOGD(kClientProcTag, "service_type = %s", t.c_str());
  RUX_LOGD(kClientProcTag, "service_security_type = %d", m.servicesecuritytype());
  const int r = manager_->startDiscovery(id, types, uuids, static_cast<uint16_t>(m.servicesecuritytype()),
                                         m.disctype());
  if (r == 0)
    RUX_LOGD(kClientProcTag, "client:%s, call service manager HandleStartDiscovery success", id.c_str());
  else
    RUX_LOGE(kClientProcTag, "client:%s, call service manager HandleStartDiscovery failed:%d", id.c_str(), r);
  ReturnIntValue(msg, r);
}

// Needs no payload: the client id alone tells the manager whose discovery to stop. The manager's
// result is the answer.
void RUXClientProcV2::HandleStopDiscovery(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGD(kClientProcTag, "client:%s, HandleStopDiscovery", id.c_str());
  if (!Registered(msg)) {
    ReturnIntValue(msg, -1);
    return;
  }
  const int r = manager_->stopDiscovery(id);
  if (r == 0)
    RUX_LOGD(kClientProcTag, "client:%s, call service manager HandleStopDiscovery success", id.c_str());
  else
    RUX_LOGE(kClientProcTag, "client:%s, call service manager HandleStopDiscovery failed:%d", id.c_str(), r);
  ReturnIntValue(msg, r);
}

// Sends no direct answer; failures are only logged, and a response reaches the client through
// onResponse. The payload is parsed before the registration check because SameClient needs the id
// inside it.
void RUXClientProcV2::HandleRequest(const runtime::ipc::Message& msg) {
  RUX_LOGD(kClientProcTag, "client:%s, HandleRequest... msg_id=%d", msg.client_id().c_str(), msg.msg_id());
  IPCParam::Request m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "request.ParseFromString(message.packed_para()) error");
    return;
  }
  if (!m.has_ruxrequest()) {
    RUX_LOGE(kClientProcTag, "request.has_ruxrequest() error");
    return;
  }
  const RUXServiceProto::RUXRequest& req = m.ruxrequest();
  if (!SameClient(msg, req.clientid(), "request")) return;
  manager_->request(req);
  RUX_LOGD(kClientProcTag, "HandleRequest clientid=%s, serviceid=%s, requestid=%s", req.clientid().c_str(),
           req.serviceid().c_str(), req.requestid().c_str());
}

// Sends no direct answer; onServiceConnectStatus reports to the client. A message without a
// service is dropped, since there would be nothing to connect to.
void RUXClientProcV2::HandleConnectService(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kClientProcTag, "client:%s, HandleConnectService", id.c_str());
  if (!Registered(msg)) return;
  IPCParam::ConnectService m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "connect_service.ParseFromString(message.packed_para()) error");
    return;
  }
  // An explicit security type wins; otherwise the same-account flag is translated into one. Type 0
  // with the flag set gives 1, type 0 without it gives 0, and type 2 stays 2 whatever the flag
  // says.
  const int security = m.servicesecuritytype() != 0 ? m.servicesecuritytype() : (m.issameaccount() ? 1 : 0);
  RUX_LOGI(kClientProcTag, "service_security_type = %d, conn_level = %d", security, m.connlevel());
  if (!m.has_ruxservice()) {
    RUX_LOGE(kClientProcTag, "connect_service.service_id() empty()");
    return;
  }
  manager_->connectService(id, m.ruxservice(), m.commtype(), m.commdatatype(), m.connlevel(), m.linkrole(),
                           static_cast<uint16_t>(security), m.privatedata());
}

// Answers with the manager's result, or with -1 for a client that is not registered.
void RUXClientProcV2::HandleSetEventCallback(const runtime::ipc::Message& msg) {
  RUX_LOGI(kClientProcTag, "HandleSetEventCallback");
  if (!Registered(msg)) {
    ReturnIntValue(msg, -1);
    return;
  }
  IPCParam::SetEventCallback m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "parse error");
    // Execution goes on after a failed parse, so fields that were read before the error are wiped.
    // The manager then gets a default, empty event, as it does when the message carries none, and
    // its return value becomes the answer.
    m.Clear();
  } else if (!m.has_ruxevent()) {
    RUX_LOGE(kClientProcTag, "has no ruxevent");
  }
  const int r = manager_->setEventCallback(msg.client_id(), m.ruxevent());
  if (r != 0) RUX_LOGE(kClientProcTag, "HandleSetEventCallback error");
  ReturnIntValue(msg, r);
}

// Sends no direct answer; the client hears back through onInviteConnection and
// onInvitationAccepted. The service type is required, and a message without one is logged and
// dropped.
void RUXClientProcV2::HandleInviteConnection(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kClientProcTag, "client:%s, HandleInviteConnection", id.c_str());
  if (!Registered(msg)) return;
  IPCParam::InviteConnection m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "invite_connection.ParseFromString(message.packed_para()) error");
    return;
  }
  RUX_LOGI(kClientProcTag, "service_type = %s, invite_type = 0x%0x, connect_type = 0x%0x, disc_type = 0x%0x",
           m.servicetype().c_str(), m.invitetype(), m.connecttype(), m.disctype());
  if (m.servicetype().empty()) {
    RUX_LOGE(kClientProcTag, "invite_connection.servicetype() empty()");
    return;
  }
  // The manager takes the three type values in its own message, so they are copied over unchanged.
  RUXServiceProto::InviteParam p;
  p.set_invitetype(m.invitetype());
  p.set_connecttype(m.connecttype());
  p.set_disctype(m.disctype());
  manager_->inviteConnection(id, m.servicetype(), p);
}

// The counterpart of HandleInviteConnection, with the same checks and the same parameters, so that
// the manager receives the invitation described the same way in both calls.
void RUXClientProcV2::HandleAbortInvitation(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kClientProcTag, "client:%s, HandleAbortInvitation", id.c_str());
  if (!Registered(msg)) return;
  IPCParam::AbortInvitation m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "abort_invitation.ParseFromString(message.packed_para()) error");
    return;
  }
  RUX_LOGI(kClientProcTag, "service_type = %s, invite_type = 0x%0x, connect_type = 0x%0x, disc_type = 0x%0x",
           m.servicetype().c_str(), m.invitetype(), m.connecttype(), m.disctype());
  if (m.servicetype().empty()) {
    RUX_LOGE(kClientProcTag, "abort_invitation.servicetype() empty()");
    return;
  }
  RUXServiceProto::InviteParam p;
  p.set_invitetype(m.invitetype());
  p.set_connecttype(m.connecttype());
  p.set_disctype(m.disctype());
  manager_->abortInvitation(id, m.servicetype(), p);
}

// Needs a service id, and passes the level and the reason on as received. Nothing is answered, and
// failures are only logged.
void RUXClientProcV2::HandleDisconnectService(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kClientProcTag, "client:%s, HandleDisconnectService", id.c_str());
  if (!Registered(msg)) return;
  IPCParam::DisconnectService m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "disconnect_service.ParseFromString(message.packed_para()) error");
    return;
  }
  if (m.serviceid().empty()) {
    RUX_LOGE(kClientProcTag, "disconnect_service.service_id() empty()");
    return;
  }
  manager_->disconnectService(id, m.serviceid(), m.connlevel(), m.reason());
}

// Finds the connection level for a client that may not have sent one. A nonzero hasLevel means
// that level was really set, which matters because an unset number also reads as 0.
int RUXClientProcV2::GetRealConnLevel(int hasLevel, int level, const std::string& clientId,
                                      const std::string& serviceId) {
  RUX_LOGI(kClientProcTag, "GetRealConnLevel");
  // A given level is used as it is, even 0, and spares the lookup at the manager.
  if (hasLevel != 0) return level;
  RUXServiceProto::ServiceInfo info;
  if (!info.ParseFromString(manager_->getRemoteServiceInfo(clientId, serviceId))) {
    RUX_LOGE(kClientProcTag, "GetRealConnLevel, parse service_info error");
    // Drops whatever was read before the error, so the comparison below sees an empty service type
    // and not a partial one.
    info.Clear();
  }
  RUX_LOGD(kClientProcTag, "GetRealConnLevel, service_type = %s", info.servicetype().c_str());
  // Without a given level, a mirror service gets 2 and any other type gets 0.
  return info.servicetype() == ServiceTypeIds::QUV_ZEB_MIRROR_TYPE ? 2 : 0;
}

// Shared body of both handlers: accept selects the log words and, at the end, which manager call
// is made. Nothing is answered to the client.
void RUXClientProcV2::HandleAcceptOrReject(const runtime::ipc::Message& msg, bool accept) {
  const std::string& id = msg.client_id();
  const char* word = accept ? "accept_connection" : "reject_connection";
  RUX_LOGI(kClientProcTag, "client:%s, %s", id.c_str(), accept ? "HandleAcceptConnection" : "HandleRejectConnection");
  if (!Registered(msg)) return;
  // The two messages share their layout.
  IPCParam::ClientAcceptConnection m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "%s.ParseFromString(message.packed_para()) error", word);
    return;
  }
  RUX_LOGI(kClientProcTag, "%s, has_conn_level = %d, conn_level = %d",
           accept ? "HandleAcceptConnection" : "HandleRejectConnection", m.hasconnlevel(), m.connlevel());
  if (m.serviceid().empty()) {
    RUX_LOGE(kClientProcTag, "%s.service_id() empty()", word);
    return;
  }
  // Resolved only after the service id has been checked, because the lookup for a missing level
  // needs it.
  const int level = GetRealConnLevel(m.hasconnlevel(), m.connlevel(), id, m.serviceid());
  RUX_LOGD(kClientProcTag, "real_conn_level = %d", level);
  if (accept)
    manager_->acceptServiceConnection(id, m.serviceid(), level);
  else
    manager_->rejectServiceConnection(id, m.serviceid(), level);
}

void RUXClientProcV2::HandleAcceptConnection(const runtime::ipc::Message& msg) { HandleAcceptOrReject(msg, true); }

void RUXClientProcV2::HandleRejectConnection(const runtime::ipc::Message& msg) { HandleAcceptOrReject(msg, false); }

// Passes a client's reply to an event on to the manager. The payload must hold a response, and the
// client id in it must match the envelope's.
void RUXClientProcV2::HandleEventResponse(const runtime::ipc::Message& msg) {
  RUX_LOGD(kClientProcTag, "HandleEventResponse");
  IPCParam::EventResponse m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "parse error");
    return;
  }
  if (!m.has_eventresponse()) {
    RUX_LOGE(kClientProcTag, "ipc_event_response has no eventresponse");
    return;
  }
  if (!SameClient(msg, m.eventresponse().clientid(), "event response")) return;
  RUX_LOGD(kClientProcTag, "notifyEventResponse: code=%d", m.eventresponse().code());
  manager_->notifyEventResponse(m.eventresponse());
}

// Sends no direct answer; onBlockSendResult carries a result code, along with the block's service
// id and sn. A block is passed on only if it names the sending client.
void RUXClientProcV2::HandleClientSendBlock(const runtime::ipc::Message& msg) {
  IPCParam::Block m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kClientProcTag, "send_block.ParseFromString(message.packed_para()) error");
    return;
  }
  if (!m.has_ruxblock()) {
    RUX_LOGE(kClientProcTag, "send_block.has_ruxblock() error");
    return;
  }
  if (!SameClient(msg, m.ruxblock().clientid(), "block")) return;
  manager_->sendBlock(m.ruxblock());
}

// ---------------------------------------------------------------------------------------------
// CallbackWrapper

void RUXClientProcV2::CallbackWrapper::SetInvalid() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
}

// Wraps a serialized payload in an envelope with this client's id and sends it over the owner's
// connection; the callbacks take 0 as success. Call it only from a body run by Deliver, where the
// lock is held and valid_ has been checked, because owner_ may be gone otherwise.
int RUXClientProcV2::CallbackWrapper::Send(int msgType, const std::string& payload) {
  runtime::ipc::Message env;
  env.set_msg_class(kMsgClass);
  env.set_msg_type(msgType);
  env.set_client_id(clientId_);
  env.set_packed_para(payload);
  return owner_->SendMessage(env);
}

// The one way out for all callbacks: runs body as a runtime task, under the lock and only while
// the wrapper is valid. The body is captured by reference, and most callbacks capture their
// arguments the same way, so this relies on RunTask finishing the task before it returns.
template <class Body>
void RUXClientProcV2::CallbackWrapper::Deliver(Body&& body) {
  // Keeps the wrapper alive for the task even if clients_ drops it meanwhile. This requires the
  // wrapper to be owned by a shared_ptr, which make_shared in HandleRegisterClient provides.
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &body] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Checked under the lock, so the owner cannot be withdrawn between this test and the send.
    // After SetInvalid the notification is dropped silently.
    if (!self->valid_) return;
    body(*self);
  });
}

// Reports a discovery code as type 20. A failed send is logged and not retried, as in the other
// callbacks.
void RUXClientProcV2::CallbackWrapper::onDiscoveryResult(int32_t code) {
  Deliver([code](CallbackWrapper& w) {
    RUX_LOGD(kClientProcTag, "client:%s, OnDiscoveryResult", w.clientId_.c_str());
    IPCParam::OnDiscoveryResult m;
    m.set_discoverycode(code);
    if (w.Send(20, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

// Sends the complete service description as type 8, whereas onServiceLost has only an id to give.
void RUXClientProcV2::CallbackWrapper::onServiceFound(const RUXServiceProto::RUXService& service) {
  Deliver([&service](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client:%s, OnServiceFound", w.clientId_.c_str());
    IPCParam::OnServiceFound m;
    *m.mutable_ruxservice() = service;
    if (w.Send(8, m.SerializeAsString()) == 0)
      RUX_LOGI(kClientProcTag, "ruxservice found, client:%s, send MSG(svc-name:%s, type:%s, uuid:%s)",
               w.clientId_.c_str(), service.name().c_str(), service.type().c_str(), service.serviceid().c_str());
    else
      RUX_LOGE(kClientProcTag, "ruxservice found, client:%s, fail to send MSG(svc-name:%s, type:%s, uuid:%s)",
               w.clientId_.c_str(), service.name().c_str(), service.type().c_str(), service.serviceid().c_str());
  });
}

void RUXClientProcV2::CallbackWrapper::onServiceLost(const std::string& serviceId) {
  Deliver([&serviceId](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client:%s, OnServiceLost", w.clientId_.c_str());
    IPCParam::OnServiceLost m;
    // The id is written twice, inside the service message and as a field of its own, so a receiver
    // can read it from either place. The name and type stay unset, which is why the log lines
    // print them empty.
    m.mutable_ruxservice()->set_serviceid(serviceId);
    m.set_serviceid(serviceId);
    if (w.Send(9, m.SerializeAsString()) == 0)
      RUX_LOGI(kClientProcTag, "ruxservice lost, client:%s, send MSG(svc-name:%s, type:%s, uuid:%s)",
               w.clientId_.c_str(), "", "", serviceId.c_str());
    else
      RUX_LOGE(kClientProcTag, "ruxservice lost, client:%s, fail to send MSG(svc-name:%s, type:%s, uuid:%s)",
               w.clientId_.c_str(), "", "", serviceId.c_str());
  });
}

// Delivers the reply to an earlier request as type 10. The response is copied whole, so the ids it
// carries reach the client unchanged.
void RUXClientProcV2::CallbackWrapper::onResponse(const RUXServiceProto::RUXResponse& response) {
  Deliver([&response](CallbackWrapper& w) {
    IPCParam::OnResponse m;
    *m.mutable_ruxresponse() = response;
    if (w.Send(10, m.SerializeAsString()) == 0)
      RUX_LOGD(kClientProcTag, "OnResponseCb success, client:%s", w.clientId_.c_str());
    else
      RUX_LOGE(kClientProcTag, "OnResponseCb fail, client:%s", w.clientId_.c_str());
  });
}

// Delivers the connection status as type 12, copied whole from the manager's message.
void RUXClientProcV2::CallbackWrapper::onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse& s) {
  Deliver([&s](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client:%s, OnServiceConnectStatus", w.clientId_.c_str());
    IPCParam::OnConnectServiceResponse m;
    *m.mutable_ruxconnectserviceresponse() = s;
    if (w.Send(12, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

// Sends the invitation code and string as type 13; acceptance by the other side is a separate
// message, type 14.
void RUXClientProcV2::CallbackWrapper::onInviteConnection(int32_t code, const std::string& inviteStr) {
  Deliver([code, &inviteStr](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client:%s, OnInviteConnection", w.clientId_.c_str());
    IPCParam::OnInviteConnection m;
    m.set_invitationcode(code);
    m.set_invitestr(inviteStr);
    if (w.Send(13, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

void RUXClientProcV2::CallbackWrapper::onInvitationAccepted(const RUXServiceProto::RUXService& service) {
  Deliver([&service](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client:%s, OnInvitationAccepted", w.clientId_.c_str());
    IPCParam::OnInvitationAccepted m;
    *m.mutable_ruxservice() = service;
    if (w.Send(14, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
    RUX_LOGI(kClientProcTag, "OnInvitationAccepted, client:%s, send MSG(svc-name:%s, type:%s, uuid:%s)",
             w.clientId_.c_str(), service.name().c_str(), service.type().c_str(), service.serviceid().c_str());
  });
}

// Delivers an event as type 11. A client's reply comes back as type 22 and is taken by
// HandleEventResponse.
void RUXClientProcV2::CallbackWrapper::onEvent(const RUXServiceProto::RUXEvent& event) {
  Deliver([&event](CallbackWrapper& w) {
    RUX_LOGD(kClientProcTag, "OnEvent");
    IPCParam::OnEvent m;
    *m.mutable_ruxevent() = event;
    if (w.Send(11, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

void RUXClientProcV2::CallbackWrapper::onAccountChanged(const RUXServiceProto::OnAccountChangeResult& change) {
  Deliver([&change](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "OnAccountChanged");
    IPCParam::OnAccountChanged m;
    *m.mutable_onaccountchangeresult() = change;
    if (w.Send(23, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

// Sends the outcome of a subscription as type 21, apart from the events themselves, which use type
// 11.
void RUXClientProcV2::CallbackWrapper::onSubscribeEventResult(const RUXServiceProto::RUXEventResult& result) {
  Deliver([&result](CallbackWrapper& w) {
    RUX_LOGI(kClientProcTag, "client_id:%s, OnSubscribeEventResult", w.clientId_.c_str());
    IPCParam::OnSubscribeEventResult m;
    *m.mutable_eventresult() = result;
    if (w.Send(21, m.SerializeAsString()) != 0) RUX_LOGE(kClientProcTag, "SendMessage error");
  });
}

void RUXClientProcV2::CallbackWrapper::onBlockSendResult(const std::string& serviceId, int32_t sn, int32_t code) {
  Deliver([&serviceId, sn, code](CallbackWrapper& w) {
    RUX_LOGD(kClientProcTag, "client:%s, %s... serviceid=%s, sn=%d, code=%d", w.clientId_.c_str(), "OnBlockSendResult",
             serviceId.c_str(), sn, code);
    IPCParam::OnBlockSendResult m;
    RUXServiceProto::RUXBlockSendResult* r = m.mutable_ruxblocksendresult();
    r->set_serviceid(serviceId);
    // The callback's arguments carry no client id, so the wrapper fills in its own.
    r->set_clientid(w.clientId_);
    r->set_sn(sn);
    r->set_code(code);
    if (w.Send(26, m.SerializeAsString()) == 0)
      RUX_LOGD(kClientProcTag, "%s success, client:%s", "OnBlockSendResult", w.clientId_.c_str());
    else
      RUX_LOGE(kClientProcTag, "%s fail, client:%s", "OnBlockSendResult", w.clientId_.c_str());
  });
}

// Delivers an incoming block as type 25, in the same IPCParam::Block layout that
// HandleClientSendBlock parses for the other direction.
void RUXClientProcV2::CallbackWrapper::onBlockReceived(const RUXServiceProto::RUXBlock& block) {
  Deliver([&block](CallbackWrapper& w) {
    RUX_LOGD(kClientProcTag, "client:%s, %s... serviceid=%s, blockid=%d", w.clientId_.c_str(), "OnBlockReceived",
             block.serviceid().c_str(), block.sn());
    IPCParam::Block m;
    *m.mutable_ruxblock() = block;
    if (w.Send(25, m.SerializeAsString()) == 0)
      RUX_LOGD(kClientProcTag, "%s success, client:%s", "OnBlockReceived", w.clientId_.c_str());
    else
      RUX_LOGE(kClientProcTag, "%s fail, client:%s", "OnBlockReceived", w.clientId_.c_str());
  });
}

}  // namespace rux
