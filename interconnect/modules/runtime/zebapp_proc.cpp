/*
 * Lets the applications of one connection use the app manager and sends its callbacks back to
 * them. HandleMessage finds the row for the message type, and the row's function parses the
 * payload, checks that this connection registered the app id under the given role, and calls the
 * manager. Successful registrations are remembered in one set per role; these sets drive the
 * ownership check and the cleanup in the destructor. Requests get no direct answer: results arrive
 * through a single CallbackWrapper, which sends under its mutex until it is disabled.
 */
#include "runtime/zebapp_proc.h"

#include "appmanager/app_manager.h"
#include "base/log/rux_log.h"
#include "rux_zebapp_data.pb.h"

namespace rux {

namespace {

constexpr const char* kZebappProcTag = "RUXZebAppProc";

// One byte per repeated element, each cut to its low 8 bits.
template <class Repeated>
std::vector<uint8_t> LowBytes(const Repeated& r) {
  std::vector<uint8_t> out;
  out.reserve(r.size());
  // An element above 255 loses its upper bits without an error: 300 (0x12C) becomes 44 (0x2C).
  for (uint32_t v : r) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The reverse of LowBytes: each byte becomes one element of the repeated field. It appends, so the
// field must start empty, as it does in the newly made messages of its callers.
template <class Repeated>
void SetBytes(Repeated* r, const std::vector<uint8_t>& bytes) {
  r->Reserve(static_cast<int>(bytes.size()));
  for (uint8_t b : bytes) r->Add(b);
}

}  // namespace

// One row per request type: the payload message, what to do with it and the two log texts.
struct RUXZebAppProc::Request {
  int msg_type;
  // True means only that the payload was readable. A request turned down by Owns also returns
  // true, so the done text is logged after the refusal as well.
  bool (*handle)(RUXZebAppProc* self, const std::string& payload);  // false: payload did not parse
  const char* done;
  const char* bad;
};

namespace {

template <class M>
bool ParsePayload(M& m, const std::string& payload) {
  return m.ParseFromString(payload);
}

}  // namespace

// The functions capture nothing, so they convert to plain function pointers and receive the
// processor as self. As part of a static member's initializer they may still use its private
// members.
const RUXZebAppProc::Request RUXZebAppProc::kRequests[] = {
    {1,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppRegisterAppRequest m;
       if (!ParsePayload(m, p)) return false;
       // App ids are 16 bits wide here: 0x10005 is registered as 5, and the set stores the same
       // cut value. The manager gets the callback as a raw pointer, so callback_ must live for as
       // long as the manager may use it.
       int r = self->app_manager_->registerApp(m.app_id() & 0xFFFF, static_cast<int>(m.app_role()),
                                               self->callback_.get());
       std::set<uint16_t>* apps = self->AppsOf(m.app_role());
       // Remembered only if the manager returned 0 and the role is client or server. An id that is
       // not remembered is refused by Owns in every later request.
       if (r == 0 && apps != nullptr) apps->insert(static_cast<uint16_t>(m.app_id()));
       return true;
     },
     "called appmanager RegisterApp", "RegisterApp message is null!"},
    {2,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppStartDiscoveryRequest m;
       if (!ParsePayload(m, p)) return false;
       // Discovery and connection requests are checked against the client role, so an id
       // registered only as a server is refused.
       if (self->Owns("startDiscovery", m.app_id(), kAppRoleClient))
         self->app_manager_->startDiscovery(m.app_id() & 0xFFFF, LowBytes(m.app_comm_data()),
                                            static_cast<int>(m.app_disc_type()), static_cast<int>(m.app_comm_type()),
                                            static_cast<int>(m.app_comm_data_type()));
       return true;
     },
     "called appmanager startDiscovery", "StartDiscovery message is null!"},
    {3,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppStopDiscoveryRequest m;
       if (!ParsePayload(m, p)) return false;
       if (self->Owns("stopDiscovery", m.app_id(), kAppRoleClient)) self->app_manager_->stopDiscovery(m.app_id() & 0xFFFF);
       return true;
     },
     "called appmanager StopDiscovery", "StopDiscovery message is null!"},
    {4,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppRequestConnectionRequest m;
       if (!ParsePayload(m, p)) return false;
       if (self->Owns("requestConnection", m.app_id(), kAppRoleClient))
         self->app_manager_->requestConnection(m.app_id() & 0xFFFF, m.app_end_point_id(), LowBytes(m.app_comm_data()));
       return true;
     },
     "called appmanager requestConnection", "RequestConnection message is null!"},
    {5,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppAcceptConnectionRequest m;
       if (!ParsePayload(m, p)) return false;
       // Either side may accept, so the role comes from the message, and the id must be registered
       // under that very role: an id known only as a client cannot accept as a server.
       if (self->Owns("acceptConnection", m.app_id(), m.app_role()))
         self->app_manager_->acceptConnection(m.app_id() & 0xFFFF, static_cast<int>(m.app_role()),
                                              m.app_end_point_id(), m.app_trusted() ? 1 : 0, 0);
       return true;
     },
     "called appmanager acceptConnection", "AcceptConnection message is null!"},
    {6,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppDisconnectFromEndPointRequest m;
       if (!ParsePayload(m, p)) return false;
       if (self->Owns("disconnectFromEndPoint", m.app_id(), m.app_role()))
         self->app_manager_->disconnectFromEndPoint(m.app_id() & 0xFFFF, static_cast<int>(m.app_role()),
                                                    m.app_end_point_id());
       return true;
     },
     "called appmanager disconnectFromEndPoint", "DisconnectFromEndPoint message is null!"},
    {7,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppSendPayloadRequest m;
       if (!ParsePayload(m, p)) return false;
       if (self->Owns("sendPayload", m.app_id(), m.app_role()))
         self->app_manager_->sendPayload(m.app_id() & 0xFFFF, static_cast<int>(m.app_role()), m.app_end_point_id(),
                                         LowBytes(m.app_payload()));
       return true;
     },
     "called appmanager sendPayload", "SendPayload message is null!"},
    {8,
     [](RUXZebAppProc* self, const std::string& p) {
       ZebAppProto::ZebAppDestroyRequest m;
       if (!ParsePayload(m, p)) return false;
       if (self->Owns("destroy", m.app_id(), m.app_role())) {
         self->app_manager_->destroy(m.app_id() & 0xFFFF, static_cast<int>(m.app_role()));
         // The set is certain to exist, because Owns has just returned true for the same role.
         // Removing the id keeps the destructor from destroying the app a second time and makes
         // later requests for it fail the ownership check.
         self->AppsOf(m.app_role())->erase(static_cast<uint16_t>(m.app_id()));
       }
       return true;
     },
     "called appmanager destroy", "Destroy message is null!"},
};

// One wrapper serves all apps of the connection; the app id in each envelope tells them apart. It
// holds a plain pointer back to this object, which is why the destructor disables it first.
RUXZebAppProc::RUXZebAppProc(SDKClient* client, IQuvAppManager* appManager)
    : RUXMessageHandlerBase(client, kMsgClass),
      app_manager_(appManager),
      callback_(std::make_shared<CallbackWrapper>(this)) {}

// The order matters. Disabling first waits for a send in progress and silences callbacks raised by
// the destroy calls that follow. The apps this connection still has are then destroyed under their
// roles, and the wrapper is released last because the manager was given its raw pointer.
RUXZebAppProc::~RUXZebAppProc() {
  if (callback_) callback_->Disable();
  for (uint16_t id : client_apps_) app_manager_->destroy(id, kAppRoleClient);
  for (uint16_t id : server_apps_) app_manager_->destroy(id, kAppRoleServer);
  client_apps_.clear();
  server_apps_.clear();
  callback_.reset();
}

// Returns null for a role that is neither client nor server, so callers must check unless Owns has
// already passed. The sets are independent: one id can be registered in both roles and destroyed
// in one of them.
std::set<uint16_t>* RUXZebAppProc::AppsOf(uint32_t role) {
  if (role == kAppRoleClient) return &client_apps_;
  if (role == kAppRoleServer) return &server_apps_;
  return nullptr;
}

// Compares only the low 16 bits, as the calls to the manager do: 0x20007 is looked up, passed on
// and logged as 7. An unknown role is refused like an unregistered id.
bool RUXZebAppProc::Owns(const char* op, uint32_t appId, uint32_t role) {
  std::set<uint16_t>* apps = AppsOf(role);
  if (apps != nullptr && apps->count(static_cast<uint16_t>(appId)) != 0) return true;
  RUX_LOGE(kZebappProcTag, "%s refused: appId %u role %u is not registered on this connection", op, appId & 0xFFFF,
           role);
  return false;
}

// Stops at the first row with the message's type. An unreadable payload logs the row's bad text
// and calls nothing in the manager; a type without a row goes to the base class.
void RUXZebAppProc::HandleMessage(const runtime::ipc::Message& msg) {
  RUX_LOGI(kZebappProcTag, "RUXZebAppProcess, msg_type = %d", msg.msg_type());
  for (const Request& r : kRequests) {
    if (r.msg_type != msg.msg_type()) continue;
    if (!r.handle(this, msg.packed_para())) {
      RUX_LOGW(kZebappProcTag, "%s", r.bad);
      return;
    }
    RUX_LOGI(kZebappProcTag, "%s", r.done);
    return;
  }
  RUXMessageHandlerBase::HandleMessage(msg);
}

// ---------------------------------------------------------------------------------------------

void RUXZebAppProc::CallbackWrapper::Disable() {
  // Sends are made with this mutex held, so once this returns none is under way and later ones
  // stop at the enabled_ check. Nothing enables the wrapper again.
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
}

// The common path of all callbacks. The payload is built under the mutex and only while enabled,
// so a disabled wrapper does no serializing. Since build runs before Send returns, the callbacks
// can capture their arguments by reference. The mutex stays held during SendMessage because owner_
// may be used only until Disable returns; the result of the send is not looked at.
template <class Build>
void RUXZebAppProc::CallbackWrapper::Send(const char* name, int msgType, uint32_t appId, Build&& build) {
  // Logged before the enabled_ check, so this line shows that the manager called, not that an
  // envelope was sent.
  RUX_LOGI(kZebappProcTag, "called quvapp callback %s", name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  runtime::ipc::Message env;
  env.set_msg_type(msgType);
  env.set_msg_class(kMsgClass);
  env.set_app_id(appId);
  env.set_packed_para(build());
  owner_->SendMessage(env);
}

void RUXZebAppProc::CallbackWrapper::onAdvertisingResult(uint32_t appId, int32_t result) {
  // Callbacks use types 9 to 17, directly after the request types 1 to 8. The app id goes into
  // both the envelope and the payload.
  Send("onAdvertisingResult", 9, appId, [&] {
    ZebAppProto::OnAdvertisingResultResponse r;
    r.set_app_id(appId);
    r.set_app_result(result);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onDiscoveryResult(uint32_t appId, int32_t result) {
  Send("onDiscoveryResult", 10, appId, [&] {
    // Being inside the build function, this line appears only while the wrapper is enabled, unlike
    // the one in Send.
    RUX_LOGI(kZebappProcTag, "OnDiscoveryResultCb appid = %d , RUXClientApiEnum = %d", static_cast<int>(appId), 10);
    ZebAppProto::OnDiscoveryResultResponse r;
    r.set_app_id(appId);
    r.set_app_result(result);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onEndpointFound(uint32_t appId, uint32_t endpointId,
                                                     const std::string& endpointInfo,
                                                     const std::vector<uint8_t>& advData) {
  Send("onEndpointFound", 11, appId, [&] {
    ZebAppProto::OnEndpointFoundResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    r.set_app_end_point_info(endpointInfo);
    // The advertised bytes go out as one element each, while the endpoint info is set as a string.
    SetBytes(r.mutable_app_adv_data(), advData);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onConnectionInitiated(uint32_t appId, uint32_t endpointId,
                                                           const std::string& endpointInfo,
                                                           const std::string& connInfo, const std::string& compNum,
                                                           const std::string& commData) {
  Send("onConnectionInitiated", 12, appId, [&] {
    ZebAppProto::OnConnectionInitiatedResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    r.set_app_end_point_info(endpointInfo);
    r.set_app_conn_info(connInfo);
    r.set_app_comp_num(compNum);
    // The data is already a string here and is set directly, without SetBytes, although requests
    // carry the field of this name as repeated elements.
    r.set_app_comm_data(commData);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onConnectionResult(uint32_t appId, uint32_t endpointId,
                                                        const std::string& endpointInfo, int32_t result) {
  Send("onConnectionResult", 13, appId, [&] {
    ZebAppProto::OnConnectionResultResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    r.set_app_end_point_info(endpointInfo);
    r.set_app_result(result);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onDisconnection(uint32_t appId, uint32_t endpointId) {
  Send("onDisconnection", 14, appId, [&] {
    ZebAppProto::OnDisconnectionResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onPayloadSentResult(uint32_t appId, uint32_t endpointId, int32_t result) {
  // Carries the endpoint and the result but nothing that names the payload, so an application with
  // several payloads under way to one endpoint cannot tell from this message which one is meant.
  Send("onPayloadSentResult", 15, appId, [&] {
    ZebAppProto::OnPayloadSentResultResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    r.set_app_result(result);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onPayloadReceived(uint32_t appId, uint32_t endpointId,
                                                       const std::vector<uint8_t>& payload) {
  Send("onPayloadReceived", 16, appId, [&] {
    ZebAppProto::OnPayloadReceivedResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    // Mirrors the sendPayload request, where LowBytes packs the elements into bytes: a payload of
    // 3 bytes travels as 3 elements.
    SetBytes(r.mutable_app_payload(), payload);
    return r.SerializeAsString();
  });
}

void RUXZebAppProc::CallbackWrapper::onEndpointLost(uint32_t appId, uint32_t endpointId,
                                                    const std::string& endpointInfo) {
  // Repeats the endpoint info along with the id, in the same fields as onEndpointFound but without
  // the advertised bytes.
  Send("onEndpointLost", 17, appId, [&] {
    ZebAppProto::OnEndpointLostResponse r;
    r.set_app_id(appId);
    r.set_app_end_point_id(endpointId);
    r.set_app_end_point_info(endpointInfo);
    return r.SerializeAsString();
  });
}

}  // namespace rux
