/*
 * Carries requests out to the runtime and its messages back to the user. Requests become protobuf
 * messages handed to message_handler_ on the caller's thread, except for blocks, which start in a
 * posted task. Incoming payloads enter through the On... handlers: eight only post a copy to their
 * InWorkThread twin, while responses, subscription results, blocks and block results are handled
 * on the calling thread. Both directions share services_ under services_mutex_, and
 * client_callback_, set by RegisterRUX and nulled by UnregisterRUX, decides whether a message
 * still reaches the user.
 */
#include "rux_client_impl.h"

#include <chrono>

#include "base/log/rux_log.h"
#include "ipc/proto_helper.h"
#include "ipc_param.pb.h"
#include "rux_message_handler.h"

namespace rux {

namespace {
const char* const kRuxClientImplTag = "RUXClientImpl";

// The steady clock does not jump when the wall clock is set, so the difference of two readings is
// a true duration.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Parses payload as Param, logging the empty and the unparsable case with their own texts.
template <class Param>
bool ParseParam(const std::string& payload, Param& param, const char* empty_text, const char* parse_text) {
  // Zero bytes are valid protobuf input for a message without required fields, so without this
  // test a missing payload would pass as a message of default values.
  if (payload.empty()) {
    RUX_LOGE(kRuxClientImplTag, "%s", empty_text);
    return false;
  }
  if (!param.ParseFromString(payload)) {
    RUX_LOGE(kRuxClientImplTag, "%s", parse_text);
    return false;
  }
  return true;
}

// Joins the parts without a separator: service "abc" with eid 7 gives "serviceId:abceid:7".
std::string EventKey(const std::string& service_id, int eid) {
  return "serviceId:" + service_id + "eid:" + std::to_string(eid);
}
}  // namespace

// The base class is built before any member, so the inherited message_handler_ can already be
// handed to the sender and the receiver. factory and facade are kept as raw pointers and not freed
// here, so they must outlive their use by this object.
RUXClientImpl::RUXClientImpl(const std::string& client_id, RUXServiceFactoryBase* factory, RUXClient* facade,
                             RUXProcessCallback* process_callback)
    : RUXImpl(client_id, process_callback),
      factory_(factory),
      facade_(facade),
      block_sender_(message_handler_, this, client_id, true),
      block_receiver_(message_handler_, this, client_id, true) {}

RUXClientImpl::~RUXClientImpl() {
  // Nothing may reach this object any more before its members go: no dispatch, no notification,
  // no task.
  message_handler_->ForgetClient(client_id_, this);
  // Comes after ForgetClient, which waits for a handler now running in ClientProcess and stops
  // later ones; in the other order such a handler could still post a task that holds this.
  Detach();
  block_sender_.Clear();
  std::lock_guard<std::mutex> lock(services_mutex_);
  services_.clear();
}

size_t RUXClientImpl::ServiceCount() {
  std::lock_guard<std::mutex> lock(services_mutex_);
  return services_.size();
}

// Gives -1 for a null callback without contacting the runtime, otherwise the runtime's own
// integer, or -1 if the call failed. The caller is held until the reply or the timeout.
int RUXClientImpl::RegisterRUX(RUXClientCallback* callback, const IdentifyParam& identity) {
  if (callback == nullptr) return -1;
  // Set before the request goes out: a message may arrive while the reply is still awaited, and
  // its handler would drop it if the callback were null. The pointer is not owned, so the callback
  // object must stay alive as long as a work-thread handler can use it.
  client_callback_ = callback;
  account_listener_ = nullptr;
  RUX_LOGI(kRuxClientImplTag, "RegisterRUXInternal");
  IPCParam::RegisterRUXClient param;
  ToIPCIdentifyParam(identity, *param.mutable_identifyparam());
  param.set_sdkversion(RUXVersionToInt(kSdkVersion));
  int ret = message_handler_->RegisterRUXClient(client_id_, param.SerializeAsString(), this);
  // The runtime's API level is learnt on the work thread now, so that a later SendBlock never
  // holds its caller for the call.
  if (ret == 0) {
    PostTask([this] {
      const int level = GetRuntimeApiLevel();
      RUX_LOGI(kRuxClientImplTag, "runtime API level %d", level);
    });
  }
  return ret;
}

// An empty filter sends both lists empty. The runtime's reply is awaited but its value is dropped;
// results come later through OnDiscoveryResult and OnServiceFound.
void RUXClientImpl::StartDiscovery(const StartDiscoveryParam& param) {
  IPCParam::StartDiscovery msg;
  for (const auto& type : param.GetServiceFilter().GetTypes()) msg.add_servicetypes(type);
  for (const auto& uuid : param.GetServiceFilter().GetUUIDs()) msg.add_serviceuuids(uuid);
  msg.set_disctype(param.GetDiscType());
  msg.set_servicesecuritytype(param.GetServiceSecurityType());
  message_handler_->StartDiscoveryRUX(client_id_, msg.SerializeAsString());
}

void RUXClientImpl::StopDiscovery() {
  message_handler_->StopDiscoveryRUX(client_id_, std::string());
  std::lock_guard<std::mutex> lock(services_mutex_);
  // Objects the user still holds live on through their shared_ptr, but the next report or connect
  // for the same id makes a new object through the factory.
  services_.clear();
}

// Keeps one object per service id, so found, accepted and connect calls for an id share it until
// the service is lost or discovery stops. who names the calling method in the logs. The mutex held
// by the caller is not recursive: a factory that called ConnectService or StopDiscovery on this
// client from CreateRUXService would lock up.
std::shared_ptr<RUXService> RUXClientImpl::FindOrCreateLocked(const RUXServiceInfo& info, const char* who,
                                                              const char* no_factory) {
  auto it = services_.find(info.GetServiceId());
  if (it != services_.end()) {
    RUX_LOGI(kRuxClientImplTag, "%s find RUXService success serviceid:%s, type:%s", who, info.GetServiceId().c_str(),
             info.GetType().c_str());
    return it->second;
  }
  if (factory_ == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "%s", no_factory);
    return nullptr;
  }
  std::shared_ptr<RUXService> service = factory_->CreateRUXService(facade_, info);
  if (!service) {
    RUX_LOGE(kRuxClientImplTag, "%s CreateRUXService fail serviceid:%s, type:%s", who, info.GetServiceId().c_str(),
             info.GetType().c_str());
    return nullptr;
  }
  // Stored only once it is known to be non-null, so entries made here hold an object, and a
  // refused service is offered to the factory again the next time.
  services_[info.GetServiceId()] = service;
  RUX_LOGI(kRuxClientImplTag, "%s CreateRUXService success uuid:%s, type:%s", who, info.GetServiceId().c_str(),
           info.GetType().c_str());
  return service;
}

// The service comes as serialised protobuf, which is parsed, turned into an info for the table and
// sent on. Null means bad bytes, no factory or a refusal, and nothing is sent then. A non-null
// result says only that an object exists: the outcome of the connection comes later through
// OnServiceConnectStatus.
std::shared_ptr<RUXService> RUXClientImpl::ConnectService(const ConnectServiceParam& param) {
  RUX_LOGI(kRuxClientImplTag, "ConnectService");
  RUXServiceProto::RUXService proto;
  if (!proto.ParseFromString(param.GetServiceProtobuff())) {
    RUX_LOGE(kRuxClientImplTag, "service_proto.ParseFromString(service_pb) failed");
    return nullptr;
  }
  RUXServiceInfo info = ProtoHelper::ToRUXServiceInfo(proto);
  // Held until the method returns, so StopDiscovery or a lost report cannot remove the entry
  // before the request is sent.
  std::lock_guard<std::mutex> lock(services_mutex_);
  std::shared_ptr<RUXService> service =
      FindOrCreateLocked(info, "ConnectService", "ConnectService rux_service_factory_ is nullptr");
  if (!service) return nullptr;
  service->SetRUXServiceInfo(info);
  // One start time serves the whole client: a second ConnectService overwrites it, so the duration
  // logged on a response counts from the latest call. It is taken before the send, as the response
  // may come at any time after that.
  connect_start_ns_ = NowNs();
  IPCParam::ConnectService msg;
  *msg.mutable_ruxservice() = proto;
  msg.set_commtype(param.GetCommType());
  msg.set_commdatatype(param.GetCommDataType());
  msg.set_connlevel(param.GetConnLevel());
  msg.set_issameaccount(param.IsSameAccount());
  msg.set_privatedata(param.GetPrivateData());
  msg.set_linkrole(param.GetLinkRole());
  msg.set_servicesecuritytype(param.GetServiceSecurityType());
  message_handler_->ConnectService(client_id_, msg.SerializeAsString());
  return service;
}

void RUXClientImpl::AcceptConnection(const std::string& service_id) {
  RUX_LOGI(kRuxClientImplTag, "AcceptConnection");
  IPCParam::ClientAcceptConnection msg;
  msg.set_serviceid(service_id);
  msg.set_hasconnlevel(0);
  message_handler_->ClientAcceptConnection(client_id_, msg.SerializeAsString());
}

// The 0 means only that the task was posted. The strings and done are copied into it because the
// caller's own may be gone when it runs.
int RUXClientImpl::SendBlock(const std::string& service_id, const std::string& data, BlockCompletion done) {
  // Decided on the work thread: asking the runtime's API level there keeps the caller from
  // waiting, and blocks still start in the order SendBlock was called.
  PostTask([this, service_id, data, done] {
    // With the minimum of 4, level 3 ends here with kBlockApiTooOld and level 4 goes on to the
    // sender. done may be empty, and calling an empty std::function throws, hence the test.
    if (GetRuntimeApiLevel() < kMinBlockApiLevel) {
      if (done) done(kBlockApiTooOld);
      return;
    }
    block_sender_.SendBlock(data, client_id_, service_id, done);
  });
  return 0;
}

void RUXClientImpl::SetBlockCallback(RecvBlockCallback callback) {
  block_receiver_.SetRecvBlockCallback(client_id_, std::move(callback));
}

void RUXClientImpl::DoDestroy() {
  // The order matters: unregistering first takes the client out of the handler's table, so no
  // incoming message posts a new task after RemoveTask has run. The base class finishes last.
  UnregisterRUX();
  RemoveTask(std::string());
  RUXImpl::DoDestroy();
}

void RUXClientImpl::UnregisterRUX() {
  RUX_LOGI(kRuxClientImplTag, "UnregisterRUX, client_id = %s", client_id_.c_str());
  // Nulled before the runtime is told, so tasks already queued find no callback and end without
  // reaching the user while the call below waits.
  client_callback_ = nullptr;
  account_listener_ = nullptr;
  message_handler_->UnregisterRUXClient(client_id_);
}

// The payload is copied into the task, since the caller's message may be gone by the time it runs.
// The 0 tells only that the task was posted; a parse failure shows up later as a log line.
int RUXClientImpl::PostToWorkThread(void (RUXClientImpl::*handler)(const std::string&), const std::string& payload) {
  PostTask([this, handler, payload] { (this->*handler)(payload); });
  return 0;
}

// This and the next seven run while ClientProcess holds client_mutex_. A user callback made from
// here that registered or destroyed a client would wait for that mutex on the very thread that
// holds it.
int RUXClientImpl::OnServiceFound(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnServiceFoundInWorkThread, payload);
}
int RUXClientImpl::OnServiceLost(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnServiceLostInWorkThread, payload);
}
int RUXClientImpl::OnNotifyEvent(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnNotifyEventInWorkThread, payload);
}
int RUXClientImpl::OnServiceConnectStatus(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnServiceConnectStatusInWorkThread, payload);
}
int RUXClientImpl::OnInviteConnection(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnInviteConnectionInWorkThread, payload);
}
int RUXClientImpl::OnInvitationAccepted(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnInvitationAcceptedInWorkThread, payload);
}
int RUXClientImpl::OnDiscoveryResult(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnDiscoveryResultInWorkThread, payload);
}
int RUXClientImpl::OnAccountChanged(const std::string& payload) {
  return PostToWorkThread(&RUXClientImpl::OnAccountChangedInWorkThread, payload);
}

void RUXClientImpl::OnServiceFoundInWorkThread(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnServiceFoundInWorkThread...");
  IPCParam::OnServiceFound param;
  if (!ParseParam(payload, param, "OnServiceFoundInWorkThread called but param is null. Ignore request.",
                  "OnServiceFoundInWorkThread called but parse failed. Ignore request."))
    return;
  if (!param.has_ruxservice()) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceFoundInWorkThread has no ruxservice");
    return;
  }
  const auto& proto = param.ruxservice();
  RUX_LOGI(kRuxClientImplTag, "OnServiceFoundInWorkThread serviceid = %s, type = %s, name=%s",
           proto.serviceid().c_str(), proto.type().c_str(), proto.name().c_str());
  RUXServiceInfo info = ProtoHelper::ToRUXServiceInfo(proto);
  std::shared_ptr<RUXService> service;
  {
    // The lock ends with this block, before the user is called, so OnServiceFound may itself call
    // ConnectService or StopDiscovery, which take the same mutex.
    std::lock_guard<std::mutex> lock(services_mutex_);
    service = FindOrCreateLocked(info, "OnServiceFoundInWorkThread",
                                 "OnServiceFoundInWorkThread rux_service_factory_ is nullptr");
  }
  if (!service) return;
  // Runs for old and new objects alike, so a repeated report refreshes the info of the object the
  // user already has, even when no callback is set.
  service->SetRUXServiceInfo(info);
  // Read once into a local: UnregisterRUX may null the atomic from another thread between the test
  // and the call, and two reads could then differ.
  RUXClientCallback* callback = client_callback_;
  if (callback == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceFoundInWorkThread rux_client_callback_ is null or service is null");
    return;
  }
  RUX_LOGI(kRuxClientImplTag, "OnServiceFoundInWorkThread callback OnServiceFound");
  callback->OnServiceFound(service);
}

void RUXClientImpl::OnInvitationAcceptedInWorkThread(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnInvitationAcceptedInWorkThread...");
  IPCParam::OnInvitationAccepted param;
  if (!ParseParam(payload, param, "OnInvitationAcceptedInWorkThread called but param is null. Ignore request.",
                  "OnInvitationAcceptedInWorkThread called but parse failed. Ignore request."))
    return;
  if (!param.has_ruxservice()) {
    RUX_LOGE(kRuxClientImplTag, "OnInvitationAcceptedInWorkThread on_invitation_accepted has no ruxservice");
    return;
  }
  const auto& proto = param.ruxservice();
  RUX_LOGI(kRuxClientImplTag,
           "OnInvitationAcceptedInWorkThread\n serviceid = %s,\n type = %s,\n name = %s,\n idhash=%s,\n name=%s,\n "
           "quvversion=%i",
           proto.serviceid().c_str(), proto.type().c_str(), proto.name().c_str(), proto.endpoint().idhash().c_str(),
           proto.endpoint().name().c_str(), proto.endpoint().quvversion());
  RUXServiceInfo info = ProtoHelper::ToRUXServiceInfo(proto);
  std::shared_ptr<RUXService> service;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    service = FindOrCreateLocked(info, "OnInvitationAcceptedInWorkThread",
                                 "OnInvitationAcceptedInWorkThread rux_service_factory_ is nullptr");
  }
  if (!service) return;
  // Unlike in the found handler, the callback is tested before the info is written: without one,
  // the object stays in the table with the info it had.
  RUXClientCallback* callback = client_callback_;
  if (callback == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "OnInvitationAcceptedInWorkThread rux_client_callback_ is null");
    return;
  }
  service->SetRUXServiceInfo(info);
  callback->OnInvitationAccepted(service);
}

void RUXClientImpl::OnServiceLostInWorkThread(const std::string& payload) {
  RUX_LOGE(kRuxClientImplTag, "OnServiceLostInWorkThread...");
  IPCParam::OnServiceLost param;
  if (!ParseParam(payload, param, "OnServiceLost param is null",
                  "OnServiceLost called but parse failed. Ignore request."))
    return;
  if (!param.has_ruxservice()) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceFoundInWorkThread has no ruxservice");
    return;
  }
  // The id inside ruxservice is the table key; the serviceid field of the outer message is only
  // logged.
  const std::string& key = param.ruxservice().serviceid();
  RUX_LOGI(kRuxClientImplTag, "service_uuid = %s, service_id = %s", key.c_str(), param.serviceid().c_str());
  std::shared_ptr<RUXService> service;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    auto it = services_.find(key);
    if (it != services_.end()) {
      // This copy keeps the object alive once its entry is gone, so it can still be handed to the
      // user after the lock is released.
      service = it->second;
      services_.erase(service->GetServiceId());
    }
  }
  // Also reached when StopDiscovery cleared the table before this task ran: the loss is then
  // logged but not told to the user.
  if (!service) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceFoundInWorkThread not find service");
    return;
  }
  RUXClientCallback* callback = client_callback_;
  if (callback == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceFoundInWorkThread rux_client_callback_ is nullptr");
    return;
  }
  RUX_LOGI(kRuxClientImplTag, "callback OnServiceLost");
  callback->OnServiceLost(service);
}

void RUXClientImpl::OnServiceConnectStatusInWorkThread(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnServiceConnectStatusInWorkThread...");
  IPCParam::OnConnectServiceResponse param;
  if (!ParseParam(payload, param, "OnServiceConnectStatus param is null",
                  "OnServiceConnectStatus called but parse failed."))
    return;
  if (!param.has_ruxconnectserviceresponse()) {
    RUX_LOGE(kRuxClientImplTag, "on_connect_service_response.has_ruxconnectserviceresponse failed.");
    return;
  }
  RUXClientCallback* callback = client_callback_;
  if (callback == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "OnServiceConnectStatusInWorkThread rux_client_callback_ is null.");
    return;
  }
  const auto& response = param.ruxconnectserviceresponse();
  // Left null when the response lacks the part, which lets the user tell an absent part from one
  // with default values. Both objects are freed when this method returns, so the user has to copy
  // what it wants to keep.
  std::unique_ptr<RUXEndpointInfo> endpoint;
  std::unique_ptr<RUXConnParam> conn_param;
  if (response.has_endpoint()) endpoint.reset(new RUXEndpointInfo(ProtoHelper::ToRUXEndpointInfo(response.endpoint())));
  if (response.has_connparam()) {
    conn_param.reset(new RUXConnParam());
    ToRUXConnParam(response.connparam(), *conn_param);
  }
  // Nanoseconds divided by 1e9: a difference of 1500000000 prints as 1.500 s.
  RUX_LOGI(kRuxClientImplTag, "PrintConnectServiceDuration : duration = %.3f s",
           static_cast<double>(NowNs() - connect_start_ns_.load()) / 1e9);
  callback->OnServiceConnectStatus(response.connresult(), response.serviceid(), endpoint.get(), conn_param.get());
}

void RUXClientImpl::OnInviteConnectionInWorkThread(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnInviteConnectionInWorkThread...");
  IPCParam::OnInviteConnection param;
  if (!ParseParam(payload, param, "OnInviteConnectionInWorkThread called but param is null. Ignore request.",
                  "CallbackWrapper::OnInviteConnectionInWorkThread on_invite_connection is null"))
    return;
  RUXClientCallback* callback = client_callback_;
  if (callback != nullptr) callback->OnInviteConnection(param.invitationcode(), param.invitestr());
}

void RUXClientImpl::OnDiscoveryResultInWorkThread(const std::string& payload) {
  RUX_LOGD(kRuxClientImplTag, "OnDiscoveryResultInWorkThread...");
  IPCParam::OnDiscoveryResult param;
  if (!ParseParam(payload, param, "OnDiscoveryResultInWorkThread called but param is null. Ignore request.",
                  "OnDiscoveryResultInWorkThread called but parse failed. Ignore request."))
    return;
  RUXClientCallback* callback = client_callback_;
  if (callback == nullptr) {
    RUX_LOGE(kRuxClientImplTag, "rux_client_callback_ is null");
    return;
  }
  callback->OnDiscoveryResult(param.discoverycode());
}

void RUXClientImpl::OnAccountChangedInWorkThread(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnAccountChangedInWorkThread...");
  IPCParam::OnAccountChanged param;
  if (!ParseParam(payload, param, "OnAccountChangedInWorkThread called but param is null. Ignore request.",
                  "OnAccountChangedInWorkThread called but parse failed. Ignore request."))
    return;
  if (!param.has_onaccountchangeresult()) {
    RUX_LOGE(kRuxClientImplTag, "OnAccountChangedInWorkThread on_invitation_accepted has no on_account_change_result");
    return;
  }
  RUXAccountStatusInfo info;
  ToRUXAccountStatusInfo(param.onaccountchangeresult(), info);
  // No account listener can be set on this client: the change ends here.
}

void RUXClientImpl::OnNotifyEventInWorkThread(const std::string& payload) {
  RUX_LOGD(kRuxClientImplTag, "OnNotifyEventInWorkThread...");
  IPCParam::OnEvent param;
  if (!ParseParam(payload, param, "OnNotifyEvent called but param is null. Ignore request.",
                  "CallbackWrapper::OnNotifyEvent on_event_param is null"))
    return;
  if (!param.has_ruxevent()) {
    RUX_LOGE(kRuxClientImplTag, "CallbackWrapper::OnNotifyEvent on_event_param.has_ruxevent() failed");
    return;
  }
  const auto& event = param.ruxevent();
  const std::string key = EventKey(event.serviceid(), event.eid());
  RUX_LOGD(kRuxClientImplTag, "service_id=%s, eid=%d, event_key=%s", event.serviceid().c_str(), event.eid(),
           key.c_str());
  RUX_LOGE(kRuxClientImplTag, "CallbackWrapper::OnNotifyEvent events_map_.find(event_key) failed");
}

// Handled on the dispatching thread without a task, as nothing here reaches the user. An empty,
// unparsable or incomplete payload gives -1, but ClientProcess ignores the result.
int RUXClientImpl::OnResponse(const std::string& payload) {
  RUX_LOGD(kRuxClientImplTag, "OnResponse...");
  IPCParam::OnResponse param;
  if (!ParseParam(payload, param, "OnResponse param is null", "OnResponse called but parse failed. Ignore request."))
    return -1;
  if (!param.has_ruxresponse()) {
    RUX_LOGE(kRuxClientImplTag, "OnResponse ruxresponse is null");
    return -1;
  }
  const auto& r = param.ruxresponse();
  RUX_LOGD(kRuxClientImplTag, "OnResponse, code:%d, msg:%s, requestid:%s, uuid:%s, clientid:%s, response:%s", r.code(),
           r.msg().c_str(), r.requestid().c_str(), r.serviceid().c_str(), r.clientid().c_str(), r.response().c_str());
  return 0;
}

int RUXClientImpl::OnSubscribeEventResult(const std::string& payload) {
  RUX_LOGI(kRuxClientImplTag, "OnSubscribeEventResult");
  IPCParam::OnSubscribeEventResult param;
  if (!ParseParam(payload, param, "OnSubscribeEventResult param is null",
                  "OnSubscribeEventResult, on_subscribe_event_result parse error"))
    return -1;
  if (!param.has_eventresult()) {
    RUX_LOGE(kRuxClientImplTag, "OnSubscribeEventResult, has no eventresult");
    return -1;
  }
  const auto& r = param.eventresult();
  RUX_LOGI(kRuxClientImplTag, "subscribe_event_key = %s", EventKey(r.serviceid(), r.eid()).c_str());
  RUX_LOGE(kRuxClientImplTag, "OnSubscribeEventResponse call_future is null");
  return 0;
}

int RUXClientImpl::OnBlockReceived(const std::string& payload) {
  IPCParam::Block param;
  if (!ParseParam(payload, param, "OnBlockReceived param is null",
                  "OnBlockReceived called but parse failed. Ignore request."))
    return -1;
  if (!param.has_ruxblock()) {
    RUX_LOGE(kRuxClientImplTag, "OnBlockReceived ruxblock is null");
    return -1;
  }
  const auto& block = param.ruxblock();
  RUX_LOGD(kRuxClientImplTag, "OnBlockReceived, serviceid:%s, clientid:%s, sn:%d", block.serviceid().c_str(),
           block.clientid().c_str(), block.sn());
  // Handed over on the dispatching thread, with no task in between. The client id is the one named
  // in the block, not client_id_, and sn is logged above but not passed on.
  block_receiver_.OnRecvFrag(block.data(), block.clientid(), block.serviceid());
  return 0;
}

int RUXClientImpl::OnBlockResultReceived(const std::string& payload) {
  IPCParam::OnBlockSendResult param;
  if (!ParseParam(payload, param, "OnBlockResultReceived param is null",
                  "OnBlockResultReceived called but parse failed. Ignore request."))
    return -1;
  if (!param.has_ruxblocksendresult()) {
    RUX_LOGE(kRuxClientImplTag, "OnBlockResultReceived ruxblock is null");
    return -1;
  }
  const auto& r = param.ruxblocksendresult();
  // Service id, client id and sn together tell the sender what the code belongs to. This runs on
  // the dispatching thread while blocks are started on the work thread, so the sender is used from
  // more than one thread.
  block_sender_.OnFragResultReceived(r.serviceid(), r.clientid(), r.sn(), r.code());
  return 0;
}

}  // namespace rux
