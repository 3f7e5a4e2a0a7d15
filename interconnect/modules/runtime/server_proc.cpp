/*
 * Routes the requests of one connection's server applications to the service manager and sends the
 * manager's callbacks back as envelopes. HandleMessage looks the message type up in a table and
 * runs the matching handler, which checks that the envelope's client_id is registered in servers_,
 * parses the payload and calls the manager. In the other direction, a CallbackWrapper moves each
 * forwarded callback into a RUXRuntime task, which checks valid_ under the wrapper's mutex before
 * sending. Registration must come first, since it fills servers_ and stores the SDK version that
 * later decides who answers event subscriptions.
 */
#include "runtime/server_proc.h"

#include <stdio.h>

#include <chrono>

#include "base/log/rux_log.h"
#include "ipc/service_type_ids.h"
#include "ipc_param.pb.h"
#include "runtime/rux_runtime.h"
#include "service_manager/service_manager.h"

namespace rux {

namespace {

constexpr const char* kServerProcTag = "RUXServerProcV2";

// Shared by all connections, hence atomic: GenerateUniqueServiceId takes its next number with
// fetch_add and needs no lock.
std::atomic<uint32_t> g_service_counter{0};
// Set during static initialization, not on first use. The clock is steady, so changing the system
// time does not move the milliseconds used in service ids.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

}  // namespace

// One routing row: a request type and the member function that serves it. The header only declares
// the name, so rows can change here without touching the header.
struct RUXServerProcV2::Request {
  int msg_type;
  void (RUXServerProcV2::*handle)(const runtime::ipc::Message& msg);
};

// Requests and callbacks share one number space within the class. The types CallbackWrapper sends
// (8, 9, 10, 15, 16, 18, 21 and 22) have no row here, so one of them arriving as a request falls
// through to the base handler. A new request type needs a number that neither side uses.
const RUXServerProcV2::Request RUXServerProcV2::kRequests[] = {
    {1, &RUXServerProcV2::HandleRegisterRUXServer},   {2, &RUXServerProcV2::HandleUnRegisterRUXServer},
    {3, &RUXServerProcV2::HandleStartAdvertising},    {4, &RUXServerProcV2::HandleStopAdvertising},
    {6, &RUXServerProcV2::HandleResponse},            {7, &RUXServerProcV2::HandleNotifyEvent},
    {11, &RUXServerProcV2::HandleAcceptInvitation},   {12, &RUXServerProcV2::HandleAcceptConnection},
    {13, &RUXServerProcV2::HandleRejectConnection},   {14, &RUXServerProcV2::HandleDisconnectClient},
    {17, &RUXServerProcV2::HandleSubscribeEventResult}, {19, &RUXServerProcV2::HandleUpdateService},
    {20, &RUXServerProcV2::HandleServerSendBlock},
};

// Without a manager argument the processor uses the process-wide instance; passing one replaces
// it. The manager is held as a plain pointer and is not deleted here, so it must outlive this
// object, whose destructor still calls it.
RUXServerProcV2::RUXServerProcV2(SDKClient* client, ServiceManagerV2* manager)
    : RUXMessageHandlerBase(client, kMsgClass), manager_(manager ? manager : &ServiceManagerV2::GetInstance()) {
  RUX_LOGI(kServerProcTag, "RUXServerProcV2, sdk_client = %p", static_cast<void*>(client));
}

RUXServerProcV2::~RUXServerProcV2() {
  RUX_LOGI(kServerProcTag, "~RUXServerProcV2");
  // The first refusal was already logged when it happened, so only the rest are counted here: 5
  // refusals give "4 more", and a single one gives no line.
  if (refused_servers_ > 1) {
    RUX_LOGW(kServerProcTag, "%zu more server registrations of this connection were refused at %zu", refused_servers_ - 1,
             kMaxServers);
  }
  // Each wrapper is made invalid before the manager is told, because SetInvalid waits for a send
  // that holds the wrapper's mutex and makes later tasks stop at their valid_ check. The map is
  // cleared only after the loop, as e.first must still exist for the manager call.
  for (auto& e : servers_) {
    e.second->SetInvalid();
    manager_->unRegisterRuxServerProc(e.first);
  }
  servers_.clear();
}

// Looks at the type only; the message class is CanHandle's concern. The handler runs to its end on
// the calling thread, and a type without a row goes to the base class, which logs it.
void RUXServerProcV2::HandleMessage(const runtime::ipc::Message& msg) {
  for (const Request& r : kRequests) {
    if (r.msg_type == msg.msg_type()) {
      (this->*r.handle)(msg);
      return;
    }
  }
  RUXMessageHandlerBase::HandleMessage(msg);
}

// Joins the counter and the elapsed milliseconds as hex text. The first call, made 1000 ms after
// the start, gives "000" and "003e8", so "000003e8". The widths are minimums: counter value 4096
// prints as "1000" and makes the id one digit longer, so nothing should rely on a fixed length or
// cut the id at a fixed place.
std::string RUXServerProcV2::GenerateUniqueServiceId() {
  const uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_process_start)
          .count());
  const uint32_t n = g_service_counter.fetch_add(1);
  // The longest text is 8 hex digits for the counter and 16 for the time, plus the terminator: 25
  // bytes, well within the buffer.
  char buf[48];
  snprintf(buf, sizeof(buf), "%03x%05llx", n, static_cast<unsigned long long>(ms));
  RUX_LOGD(kServerProcTag, "GenerateUniqueServiceId, unite_service_id = %s", buf);
  return buf;
}

namespace {

// An event or a block naming a server of another connection is an attempt to act for that app:
// those refusals are logged as errors, the others as information.
bool ServerRegistered(const std::map<std::string, std::shared_ptr<RUXServerProcV2::CallbackWrapper>>& servers,
                      const std::string& serverId, bool actsForTheServer = false) {
  if (servers.count(serverId) != 0) return true;
  if (actsForTheServer)
    RUX_LOGE(kServerProcTag, "server_id:%s is not registered", serverId.c_str());
  else
    RUX_LOGI(kServerProcTag, "server_id:%s is not registered", serverId.c_str());
  return false;
}

}  // namespace

// Answers with an int: -1 when refused here, otherwise the manager's own result, where 0 means
// registered. Nothing is stored until the duplicate check, the limit and the parse have all
// passed.
void RUXServerProcV2::HandleRegisterRUXServer(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleRegisterRUXServer");
  // Tested before the limit, so repeating a known id on a full connection is answered as a
  // duplicate and does not add to refused_servers_. The existing wrapper stays in place and keeps
  // working.
  if (servers_.count(id) != 0) {
    RUX_LOGE(kServerProcTag, "server_id:%s already registered", id.c_str());
    ReturnIntValue(msg, -1);
    return;
  }
  // The size is compared before the insert, so with the default limit of 256 the 256th server is
  // still accepted and the 257th is refused.
  if (servers_.size() >= kMaxServers) {
    // Said once for the connection; the count comes when it goes.
    if (refused_servers_++ == 0) {
      RUX_LOGE(kServerProcTag, "server_id:%s refused: this connection has registered %zu server apps, the most it may",
               id.c_str(), servers_.size());
    }
    ReturnIntValue(msg, -1);
    return;
  }
  IPCParam::RegisterProc m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client:%s, ipc_register_proc.ParseFromString(message.packed_para()) failed", id.c_str());
    ReturnIntValue(msg, -1);
    return;
  }
  // There is one version per connection, not per server: the latest registration that parsed sets
  // it for all servers of the connection, even if the manager then refuses that server. It is
  // stored before the manager learns of the wrapper, so a callback arriving at once already sees
  // it.
  sdk_version_.store(m.sdkversion());
  RUX_LOGI(kServerProcTag, "client:%s, HandleRegisterRUXServer, sdk_version: %d", id.c_str(), m.sdkversion());
  auto wrapper = std::make_shared<CallbackWrapper>(this, id);
  servers_[id] = wrapper;
  const int r = manager_->registerRuxServerProc(wrapper);
  // A server the manager refused is not this connection's: its later requests are refused here.
  if (r != 0) {
    // Invalidated before the map lets go of it, so that if the manager still holds the wrapper, a
    // late callback through it sends nothing.
    wrapper->SetInvalid();
    servers_.erase(id);
  }
  ReturnIntValue(msg, r);
}

// Answers -1 for an unknown id without calling the manager, otherwise the manager's result. The
// local entry is gone whatever that result is, so the id can be registered again on this
// connection and then gets a new wrapper.
void RUXServerProcV2::HandleUnRegisterRUXServer(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleUnRegisterRUXServer");
  auto it = servers_.find(id);
  if (it == servers_.end()) {
    RUX_LOGI(kServerProcTag, "server_id:%s is not registered", id.c_str());
    ReturnIntValue(msg, -1);
    return;
  }
  // The wrapper is silenced first, so no further callback envelope for this server is sent once
  // the application has its answer. The id refers to the message and not to the map's key, which
  // is why it can still be used after the erase.
  it->second->SetInvalid();
  servers_.erase(it);
  ReturnIntValue(msg, manager_->unRegisterRuxServerProc(id));
}

// Answers with the string the manager returns for the advertised service. Every failure here, from
// an unregistered server to a missing service, is answered with an empty string, the same value
// that is treated as failure when it comes from the manager.
void RUXServerProcV2::HandleStartAdvertising(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  if (!ServerRegistered(servers_, id)) {
    ReturnStringValue(msg, std::string());
    return;
  }
  RUX_LOGI(kServerProcTag, "server_id:%s, HandleStartAdvertising, requestid:%d", id.c_str(), msg.msg_id());
  IPCParam::StartAdvertisingRUX m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "server_id:%s, ipc_start_advertising.ParseFromString(message.packed_para()) failed",
             id.c_str());
    ReturnStringValue(msg, std::string());
    return;
  }
  if (!m.has_ruxservice()) {
    ReturnStringValue(msg, std::string());
    return;
  }
  // Works on a copy because the parsed message is read-only here. Whatever service id the
  // application sent is overwritten by a generated one, so applications cannot choose their ids
  // and must use the one they are given.
  RUXServiceProto::RUXService service(m.ruxservice());
  service.set_serviceid(GenerateUniqueServiceId());
  RUX_LOGI(kServerProcTag, "generate unique_service_id = %s", service.serviceid().c_str());
  RUX_LOGI(kServerProcTag, "service_security_type = %d", m.servicesecuritytype());
  RUX_LOGI(kServerProcTag, "service_type = %s", service.type().c_str());
  // The security type is cut to its low 16 bits: 65537 would arrive as 1.
  const std::string uuid = manager_->startAdvertising(id, service, m.disctype(), m.commtype(),
                                                      static_cast<uint16_t>(m.servicesecuritytype()));
  if (uuid.empty())
    RUX_LOGE(kServerProcTag, "server_id:%s, unique_service_id:%s, call service manager startAdvertisingRux failed",
             id.c_str(), uuid.c_str());
  else
    RUX_LOGI(kServerProcTag, "server_id:%s, unique_service_id:%s, call service manager startAdvertisingRux success",
             id.c_str(), uuid.c_str());
  ReturnStringValue(msg, uuid);
}

// Answers 0 on success and -1 for a request refused here; a failure in the manager is passed on
// with its own code, so the application can see values other than -1.
void RUXServerProcV2::HandleStopAdvertising(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "StopAdvertising...");
  if (!ServerRegistered(servers_, id)) {
    ReturnIntValue(msg, -1);
    return;
  }
  IPCParam::StopAdvertisingRUX m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "server_id = %s, parse StopAdvertisingRUX error", id.c_str());
    ReturnIntValue(msg, -1);
    return;
  }
  if (!m.has_ruxservice()) {
    RUX_LOGE(kServerProcTag, "has no ruxservice");
    ReturnIntValue(msg, -1);
    return;
  }
  const RUXServiceProto::RUXService& s = m.ruxservice();
  RUX_LOGI(kServerProcTag, "service type = %s, service_id = %s, name = %s", s.type().c_str(), s.serviceid().c_str(),
           s.name().c_str());
  int r = manager_->stopAdvertising(id, s.serviceid());
  if (r != 0) {
    RUX_LOGE(kServerProcTag, "stopAdvertisingRux error");
    ReturnIntValue(msg, r);
    return;
  }
  RUX_LOGI(kServerProcTag, "StopAdvertising success, delete service, service_id = %s", s.serviceid().c_str());
  ReturnIntValue(msg, 0);
}

// From here on the handlers send no answer: a refused or unreadable request leaves only a log
// line, and the application is not told.
void RUXServerProcV2::HandleResponse(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleResponse...");
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::Response m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client:%s, ipc_response.ParseFromString(message.packed_para()) failed", id.c_str());
    return;
  }
  // A protobuf payload can parse correctly and still lack the submessage, and reading it would
  // then give a default instance. The check keeps such an empty response from reaching the
  // manager.
  if (!m.has_ruxresponse()) return;
  RUXServiceProto::RUXResponse resp(m.ruxresponse());
  manager_->response(id, resp);
  RUX_LOGI(kServerProcTag, "client:%s, call service manager response success", id.c_str());
}

void RUXServerProcV2::HandleNotifyEvent(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleNotifyEvent, client_id = %s, msg_type = %d", id.c_str(), msg.msg_type());
  // Only a server registered on this connection publishes for its services.
  if (!ServerRegistered(servers_, id, true)) return;
  IPCParam::Event m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "server_id = %s, event parse error", id.c_str());
    return;
  }
  if (!m.has_ruxevent()) {
    RUX_LOGE(kServerProcTag, "event struction is invalid");
    return;
  }
  RUX_LOGI(kServerProcTag, "server_id = %s, eid = %d", id.c_str(), m.ruxevent().eid());
  // The event id is passed on its own as well as inside the event; both come from the same field,
  // so they agree.
  manager_->notifyEvent(id, m.ruxevent().eid(), m.ruxevent());
}

void RUXServerProcV2::HandleAcceptInvitation(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::AcceptInvitation m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client_id = %s, HandleAcceptInvitation accept_invitation parse error", id.c_str());
    return;
  }
  manager_->acceptInvitation(id, m.serviceid(), m.invitestr());
}

// Chooses the connection level for accept and reject. With hasLevel set, the given level is used
// as it is, even 0. Without it the level argument is ignored and the service type decides:
// hasLevel 0 and level 5 give 2 for QUV_ZEB_MIRROR_TYPE and 0 for other types.
int RUXServerProcV2::GetRealConnLevel(int hasLevel, int level, const std::string& serverId,
                                      const std::string& serviceId) {
  RUX_LOGI(kServerProcTag, "GetRealConnLevel");
  RUXServiceProto::ServiceInfo info;
  // A failed parse is logged but does not stop the call. The service is looked up even when the
  // application gave a level; in that case the result only feeds the log.
  if (!info.ParseFromString(manager_->getServiceInfo(serverId, serviceId)))
    RUX_LOGE(kServerProcTag, "GetRealConnLevel, parse service_info error");
  RUX_LOGD(kServerProcTag, "service_type = %s", info.servicetype().c_str());
  if (hasLevel != 0) return level;
  return info.servicetype() == ServiceTypeIds::QUV_ZEB_MIRROR_TYPE ? 2 : 0;
}

// Two ids are in play: the envelope's client_id names the server application, while clientid in
// the payload names the client being accepted. Swapping them would make the registration check
// test the wrong party.
void RUXServerProcV2::HandleAcceptConnection(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleAcceptConnection, server_id = %s, msg_id = %d", id.c_str(), msg.msg_id());
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::ServerAcceptConnection m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "server_id = %s, HandleAcceptConnection parse error", id.c_str());
    return;
  }
  RUX_LOGD(kServerProcTag, "has_conn_level = %d, conn_level = %d", m.hasconnlevel(), m.connlevel());
  const int level = GetRealConnLevel(m.hasconnlevel(), m.connlevel(), id, m.serviceid());
  RUX_LOGD(kServerProcTag, "real_conn_level = %d", level);
  manager_->acceptClientConnection(id, m.serviceid(), m.clientid(), level);
  RUX_LOGD(kServerProcTag, "called ServiceManagerV2 acceptClientConnection");
}

void RUXServerProcV2::HandleRejectConnection(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleRejectConnection, server_id = %s, msg_id = %d", id.c_str(), msg.msg_id());
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::ServerRejectConnection m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "server_id = %s, HandleRejectConnection parse error", id.c_str());
    return;
  }
  RUX_LOGD(kServerProcTag, "has_conn_level = %d, conn_level = %d", m.hasconnlevel(), m.connlevel());
  // Uses the same rule as accepting, so a client accepted without an explicit level is rejected at
  // the same level, as long as the service type is unchanged.
  const int level = GetRealConnLevel(m.hasconnlevel(), m.connlevel(), id, m.serviceid());
  RUX_LOGD(kServerProcTag, "real_conn_level = %d", level);
  manager_->rejectClientConnection(id, m.serviceid(), m.clientid(), level);
  RUX_LOGD(kServerProcTag, "called ServiceManagerV2 rejectClientConnection");
}

void RUXServerProcV2::HandleDisconnectClient(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleDisconnectClient, server_id = %s, msg_id = %d", id.c_str(), msg.msg_id());
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::ServerDisconnectClient m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client_id = %s, HandleDisconnectClient parse error", id.c_str());
    return;
  }
  // Unlike accept and reject, the level is passed on exactly as sent: there is no flag and no
  // default taken from the service type.
  manager_->disconnectClient(id, m.serviceid(), m.clientid(), m.connlevel());
  RUX_LOGD(kServerProcTag, "called ServiceManagerV2 disconnectClient");
}

// Passes on the application's own answer to an event subscription. For applications below
// kSdkAnswersSubscriptions, onSubscribeEventStatus makes the same manager call itself, so both
// ways end in subscribeEventResult.
void RUXServerProcV2::HandleSubscribeEventResult(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleSubscribeEventResult, server_id = %s", id.c_str());
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::SubscribeEventResult m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client_id = %s, HandleSubscribeEventResult parse error", id.c_str());
    return;
  }
  if (!m.has_eventresult()) {
    RUX_LOGE(kServerProcTag, "subscribe_event_result has no eventresult");
    return;
  }
  manager_->subscribeEventResult(id, m.eventresult());
}

void RUXServerProcV2::HandleUpdateService(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  RUX_LOGI(kServerProcTag, "HandleUpdateService, server_id = %s", id.c_str());
  if (!ServerRegistered(servers_, id)) return;
  IPCParam::ServerUpdateService m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "client_id = %s, HandleUpdateService parse error", id.c_str());
    return;
  }
  // The manager takes its own message type, so the fields are copied one by one, and a field added
  // to the IPC message must be added here too. The names differ in one place: hotupdate becomes
  // notifyvalue.
  RUXServiceProto::ServerUpdateService update;
  update.set_disctype(m.disctype());
  update.set_advmode(m.advmode());
  update.set_updateappdata(m.updateappdata());
  update.set_appdata(m.appdata());
  update.set_notifyvalue(m.hotupdate());
  manager_->updateAdvertising(id, m.ruxservice().serviceid(), update);
  RUX_LOGD(kServerProcTag, "called ServiceManagerV2 updateAdvertising");
}

void RUXServerProcV2::HandleServerSendBlock(const runtime::ipc::Message& msg) {
  const std::string& id = msg.client_id();
  // Only a server registered on this connection sends blocks for its services.
  if (!ServerRegistered(servers_, id, true)) return;
  IPCParam::Block m;
  if (!m.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kServerProcTag, "send_block.ParseFromString(message.packed_para()) error");
    return;
  }
  if (!m.has_ruxblock()) {
    RUX_LOGE(kServerProcTag, "send_block.has_ruxblock() error");
    return;
  }
  // The outcome is not known here; it comes back later through onBlockSendResult, where the
  // service id, client id and sn tell which block it belongs to.
  manager_->sendBlock(id, m.ruxblock());
  RUX_LOGD(kServerProcTag, "%s clientid=%s, serviceid=%s, sn=%d", "HandleServerSendBlock",
           m.ruxblock().clientid().c_str(), m.ruxblock().serviceid().c_str(), m.ruxblock().sn());
}

// ---------------------------------------------------------------------------------------------
// CallbackWrapper

void RUXServerProcV2::CallbackWrapper::SetInvalid() {
  // Waits for a task that is holding the mutex, so it must not be called with the mutex held:
  // std::mutex is not recursive. The change is final, as nothing sets valid_ back to true.
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
  RUX_LOGI(kServerProcTag, "CallbackWrapper::SetInvalid");
}

// Takes the mutex, so the callback tasks, which already hold it, read serverId_ directly; calling
// this from them would deadlock.
std::string RUXServerProcV2::CallbackWrapper::GetServerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverId_;
}

// Neither locks nor checks valid_: the caller must do both, since owner_ may be used only while
// the wrapper is valid. The server id travels as client_id so that an application with several
// servers on one connection can tell them apart. No msg_id is set, because the SDK client numbers
// the envelope. Callers treat 0 as success.
int RUXServerProcV2::CallbackWrapper::Send(int msgType, const std::string& payload) {
  runtime::ipc::Message env;
  env.set_msg_class(kMsgClass);
  env.set_msg_type(msgType);
  env.set_client_id(serverId_);
  env.set_packed_para(payload);
  return owner_->SendMessage(env);
}

void RUXServerProcV2::CallbackWrapper::onRequest(const RUXServiceProto::RUXRequest& request) {
  // The task holds its own reference, so the wrapper stays alive until the task has run even if
  // servers_ drops it meanwhile. This needs the wrapper to be owned by a shared_ptr, which
  // make_shared at registration provides.
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &request] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Tested inside the task and under the mutex, because the server may be unregistered between
    // the callback and the task. A check made before RunTask could be out of date by then.
    if (!self->valid_) return;
    RUX_LOGI(kServerProcTag, "server_id:%s, OnRequest... for rmi requestid:%s", self->serverId_.c_str(),
             request.requestid().c_str());
    IPCParam::OnRequest m;
    *m.mutable_ruxrequest() = request;
    if (self->Send(8, m.SerializeAsString()) == 0)
      RUX_LOGI(kServerProcTag, "OnRequestCb success, server_id:%s", self->serverId_.c_str());
    else
      RUX_LOGE(kServerProcTag, "OnRequestCb fail, server_id:%s", self->serverId_.c_str());
  });
}

void RUXServerProcV2::CallbackWrapper::onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult& result) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &result] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGI(kServerProcTag, "OnAdvertisingResult");
    IPCParam::OnAdvertisingResult m;
    // Only the code and the service id are carried over, as two plain fields; a new field in the
    // result does not reach the application unless it is copied here.
    m.set_advertisingcode(result.code());
    m.set_serviceid(result.serviceid());
    if (self->Send(15, m.SerializeAsString()) != 0)
      RUX_LOGE(kServerProcTag, "SendMessage fail, server_id:%s", self->serverId_.c_str());
  });
}

// Sends the whole status as type 10. A failed send is only logged: the manager is not told and
// nothing is tried again.
void RUXServerProcV2::CallbackWrapper::onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest& status) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &status] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGI(kServerProcTag, "OnServiceConnectStatus");
    IPCParam::OnConnectServiceRequest m;
    *m.mutable_ruxconnectservicerequest() = status;
    if (self->Send(10, m.SerializeAsString()) != 0)
      RUX_LOGE(kServerProcTag, "SendMessage fail, server_id:%s", self->serverId_.c_str());
  });
}

void RUXServerProcV2::CallbackWrapper::onSetEventCallback(const RUXServiceProto::RUXEvent& event) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &event] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGI(kServerProcTag, "OnEnableEvent, eid = %d", event.eid());
    IPCParam::OnSetEventCallback m;
    *m.mutable_ruxevent() = event;
    if (self->Send(9, m.SerializeAsString()) != 0) RUX_LOGE(kServerProcTag, "SendMessage error");
  });
}

void RUXServerProcV2::CallbackWrapper::onAccountChanged(const RUXServiceProto::OnAccountChangeResult&) {
  // Server applications are not told of account changes.
  std::lock_guard<std::mutex> lock(mutex_);
}

// Forwards the subscription to applications that can answer it and answers for the others. With
// SDK version 2002000 the event goes out as type 16; with 2001999 nothing is sent to the
// application and the result is given to the manager directly.
void RUXServerProcV2::CallbackWrapper::onSubscribeEventStatus(const RUXServiceProto::RUXEvent& event) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &event] {
    RUXServiceProto::RUXEventResult answer;
    bool answerHere = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (!self->valid_) return;
      const int32_t sdk = self->owner_->sdkVersion();
      if (sdk >= kSdkAnswersSubscriptions) {
        RUX_LOGI(kServerProcTag, "onSubscribeEventStatus");
        IPCParam::OnSubscribeEventStatus m;
        *m.mutable_ruxevent() = event;
        if (self->Send(16, m.SerializeAsString()) != 0) RUX_LOGE(kServerProcTag, "SendMessage error");
        return;
      }
      RUX_LOGE(kServerProcTag, "OnSubscribeEventStatus sdk_version = %d", sdk);
      // For an older application only switching an event on is answered; switching it off ends
      // here without a result.
      if (!event.enable()) return;
      // Reports code 0 and repeats the event, service and client ids, which tie the answer to the
      // subscription it belongs to.
      answer.set_code(0);
      answer.set_eid(event.eid());
      answer.set_serviceid(event.serviceid());
      answer.set_clientid(event.clientid());
      answerHere = true;
    }
    // The runtime answers in an older application's place, outside the wrapper's lock.
    if (answerHere) self->owner_->manager_->subscribeEventResult(self->serverId_, answer);
  });
}

void RUXServerProcV2::CallbackWrapper::onNotifyEventResponse(const RUXServiceProto::RUXEventResponse& response) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &response] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGI(kServerProcTag, "OnNotifyEventResponse");
    IPCParam::OnEventResponse m;
    *m.mutable_eventresponse() = response;
    if (self->Send(18, m.SerializeAsString()) != 0) RUX_LOGE(kServerProcTag, "SendMessage error");
  });
}

void RUXServerProcV2::CallbackWrapper::onBlockSendResult(const std::string& serviceId, const std::string& clientId,
                                                         int32_t sn, int32_t code) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &serviceId, &clientId, sn, code] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGD(kServerProcTag, "server_id:%s, %s... serviceid=%s, sn=%d, code=%d", self->serverId_.c_str(),
             "OnBlockSendResult", serviceId.c_str(), sn, code);
    IPCParam::OnBlockSendResult m;
    // The submessage is created inside m and owned by it, so r must not be deleted and is good
    // only as long as m exists.
    RUXServiceProto::RUXBlockSendResult* r = m.mutable_ruxblocksendresult();
    r->set_serviceid(serviceId);
    r->set_clientid(clientId);
    r->set_sn(sn);
    r->set_code(code);
    if (self->Send(22, m.SerializeAsString()) != 0)
      RUX_LOGE(kServerProcTag, "%s SendMessage error", "OnBlockSendResult");
  });
}

void RUXServerProcV2::CallbackWrapper::onBlockReceived(const RUXServiceProto::RUXBlock& block) {
  auto self = shared_from_this();
  RUXRuntime::RunTask([self, &block] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->valid_) return;
    RUX_LOGD(kServerProcTag, "server_id:%s, %s... serviceid=%s, sn=%d", self->serverId_.c_str(), "OnBlockReceived",
             block.serviceid().c_str(), block.sn());
    // The same payload message as the one HandleServerSendBlock parses: blocks have one format in
    // both directions, and only the message type, 20 or 21, tells them apart.
    IPCParam::Block m;
    *m.mutable_ruxblock() = block;
    if (self->Send(21, m.SerializeAsString()) != 0) RUX_LOGE(kServerProcTag, "%s SendMessage error", "OnBlockReceived");
  });
}

}  // namespace rux
