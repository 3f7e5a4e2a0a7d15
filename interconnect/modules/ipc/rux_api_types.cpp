/*
 * Implements the API's value classes and the RUXService base class, which keep their fields in a
 * heap Record behind d_. Macros generate the accessors and, where a class is copied, deep copy and
 * move. RUXService guards its record with a mutex, supplies default results for its request and
 * event hooks, and passes events and data blocks on to functions installed from outside.
 * SetBlockFunctions has to run before SendBlock or SetBlockCallback can have an effect.
 * ToProtobuff and FromProtobuff carry the service description to and from bytes through
 * ProtoHelper.
 */
#include "ipc/rux_api_types.h"

#include "base/log/rux_log.h"
#include "ipc/proto_helper.h"

namespace rux {

// The results are string literals, so the pointer stays valid for the life of the process. A code
// without a case gets the default text, never null.
const char* RUXRequestCodeToString(RUXRequestCode code) {
  switch (code) {
    case 0: return "RequestCode succeed";
    case 1: return "Ready for local request";
    case 2: return "Ready for RPC request";
    case -1: return "Error when request bytes is null";
    case -2: return "Error when parse request bytes to RUXRequest";
    case -3: return "Response bytes null when do request";
    case -4: return "Response parse error when do request";
    case -5: return "Invalid service id";
    case -6: return "Service not found";
    case -7: return "Action not found";
    case -8: return "Action parse error";
    case -9: return "RMI call time out";
    case -10: return "Calling thread is interrupted";
    case -11: return "Call is canceled";
    case -12: return "Service is lost";
    case -13: return "Client is destroyed";
    case -14: return "RPC remote unreachable";
    case -15: return "Service not connected";
    case -16: return "Service disconnected when requesting";
    default: return "unkown rmi result code";
  }
}

// Construction, deep copy and move of a class whose whole state is its record.
#define VALUE_SEMANTICS(C)                                      \
  C::C() : d_(new Record) {}                                    \
  C::~C() { delete d_; }                                        \
  C::C(const C& o) : d_(o.d_ ? new Record(*o.d_) : nullptr) {}  \
  C::C(C&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }           \
  C& C::operator=(const C& o) {                                 \
    if (this == &o) return *this;                               \
    if (!o.d_) {                                                \
      delete d_;                                                \
      d_ = nullptr;                                             \
    } else if (d_) {                                            \
      *d_ = *o.d_;                                              \
    } else {                                                    \
      d_ = new Record(*o.d_);                                   \
    }                                                           \
    return *this;                                               \
  }                                                             \
  C& C::operator=(C&& o) noexcept {                             \
    if (this != &o) {                                           \
      delete d_;                                                \
      d_ = o.d_;                                                \
      o.d_ = nullptr;                                           \
    }                                                           \
    return *this;                                               \
  }
// Defines just the default constructor and the destructor; unlike VALUE_SEMANTICS it writes no
// copy or move. The record is owned through the raw d_ and freed once, by the destructor.
#define PLAIN_LIFETIME(C)      \
  C::C() : d_(new Record) {}   \
  C::~C() { delete d_; }
// The getter returns a copy, and the setter returns the object so that calls can be chained. Both
// dereference d_ unchecked, so an object that was moved from must be assigned a new value before
// its fields are used. Record must be defined above the place where this is expanded.
#define FIELD(C, T, Get, Set, m) \
  T C::Get() const { return d_->m; } \
  C& C::Set(T v) {               \
    d_->m = v;                   \
    return *this;                \
  }
// The getter's reference points into the record: a later Set changes what it shows, and destroying
// or moving over the object ends its life. Copy the string to keep it longer.
#define STR_FIELD(C, Get, Set, m) \
  const std::string& C::Get() const { return d_->m; } \
  C& C::Set(const std::string& v) {                   \
    d_->m = v;                                        \
    return *this;                                     \
  }
// Same getter as STR_FIELD, but the setter returns nothing, so these calls do not chain.
#define VOID_STR_FIELD(C, Get, Set, m) \
  const std::string& C::Get() const { return d_->m; } \
  void C::Set(const std::string& v) { d_->m = v; }

struct IdentifyParam::Record {
  std::string user_id, sid, c_user_id, service_token, ssecurity, time_diff, domain, app_id;
};
PLAIN_LIFETIME(IdentifyParam)
VOID_STR_FIELD(IdentifyParam, GetUserId, SetUserId, user_id)
VOID_STR_FIELD(IdentifyParam, GetSid, SetSid, sid)
VOID_STR_FIELD(IdentifyParam, GetcUserId, SetcUserId, c_user_id)
VOID_STR_FIELD(IdentifyParam, GetServiceToken, SetServiceToken, service_token)
VOID_STR_FIELD(IdentifyParam, GetSsecurity, SetSsecurity, ssecurity)
VOID_STR_FIELD(IdentifyParam, GetTimeDiff, SetTimeDiff, time_diff)
VOID_STR_FIELD(IdentifyParam, GetDomain, SetDomain, domain)
VOID_STR_FIELD(IdentifyParam, GetAppid, SetAppid, app_id)

struct RUXAccountStatusInfo::Record {
  // A fresh object already reports change type 1, so the default cannot be told apart from a type
  // 1 set on purpose.
  RUXAccountStatusType change_type = 1;
  std::string id_hash, old_account, new_account;
};
PLAIN_LIFETIME(RUXAccountStatusInfo)
FIELD(RUXAccountStatusInfo, RUXAccountStatusType, GetAccountChangeType, SetAccountChangeType, change_type)
STR_FIELD(RUXAccountStatusInfo, GetIdhash, SetIdhash, id_hash)
STR_FIELD(RUXAccountStatusInfo, GetOldAccount, SetOldAccount, old_account)
STR_FIELD(RUXAccountStatusInfo, GetNewAccount, SetNewAccount, new_account)

struct RUXBTConfig::Record {
  std::string address;
  int32_t rssi = 0;
};
// Copies are deep: changing a copy leaves its source alone. Moving hands over the record and
// leaves the source with a null d_, which can still be copied, assigned to or destroyed.
VALUE_SEMANTICS(RUXBTConfig)
STR_FIELD(RUXBTConfig, GetStaticBtAddress, SetStaticBtAddress, address)
FIELD(RUXBTConfig, int32_t, GetRSSI, SetRSSI, rssi)

struct RUXBLEConfig::Record {
  int32_t role = 0;
  std::string address;
  int32_t rssi = 0;
};
VALUE_SEMANTICS(RUXBLEConfig)
FIELD(RUXBLEConfig, int32_t, GetBleRole, SetBleRole, role)
STR_FIELD(RUXBLEConfig, GetBleAddress, SetBleAddress, address)
FIELD(RUXBLEConfig, int32_t, GetRSSI, SetRSSI, rssi)

struct RUXWifiConfig::Record {
  std::string ssid, pwd;
  bool use_5g = false;
  int32_t channel = 0;
  std::string mac, remote_ip, local_ip;
};
VALUE_SEMANTICS(RUXWifiConfig)
STR_FIELD(RUXWifiConfig, GetSSID, SetSSID, ssid)
STR_FIELD(RUXWifiConfig, GetPwd, SetPwd, pwd)
FIELD(RUXWifiConfig, bool, IsUse5GBand, SetUse5GBand, use_5g)
FIELD(RUXWifiConfig, int32_t, GetChannel, SetChannel, channel)
STR_FIELD(RUXWifiConfig, GetMacAddr, SetMacAddr, mac)
STR_FIELD(RUXWifiConfig, GetRomoteIP, SetRomoteIP, remote_ip)
STR_FIELD(RUXWifiConfig, GetLocalIP, SetLocalIP, local_ip)

struct RUXConnParam::Record {
  // Unless set, a parameter object reports type 32 with level, role and error code all 0.
  RUXAppConnType conn_type = 32;
  int32_t err_code = 0;
  std::string err_msg, id_hash;
  RUXAppConnLevel conn_level = 0;
  std::string private_data;
  RUXAppLinkRole link_role = 0;
  RUXBTConfig bt;
  RUXBLEConfig ble;
  RUXWifiConfig wifi;
  // Presence is kept apart from the values, because a config that was set may still hold only
  // defaults. Passing null to a config setter clears just the flag: after SetBTConfig(&c) and then
  // SetBTConfig(nullptr), GetBTConfig returns null although bt still holds the copy of c. A
  // non-null getter result points into this record and must not outlive it.
  bool has_bt = false, has_ble = false, has_wifi = false;
};
VALUE_SEMANTICS(RUXConnParam)
FIELD(RUXConnParam, RUXAppConnType, GetConnType, SetConnType, conn_type)
FIELD(RUXConnParam, int32_t, GetErrCode, SetErrCode, err_code)
STR_FIELD(RUXConnParam, GetErrMsg, SetErrMsg, err_msg)
STR_FIELD(RUXConnParam, GetIdHash, SetIdHash, id_hash)
FIELD(RUXConnParam, RUXAppConnLevel, GetConnLevel, SetConnLevel, conn_level)
STR_FIELD(RUXConnParam, GetPrivateData, SetPrivateData, private_data)
FIELD(RUXConnParam, RUXAppLinkRole, GetLinkRole, SetLinkRole, link_role)
#define OPTIONAL_CONFIG(T, Get, Set, m, flag)                 \
  const T* RUXConnParam::Get() const { return d_->flag ? &d_->m : nullptr; } \
  RUXConnParam& RUXConnParam::Set(const T* v) {               \
    d_->flag = v != nullptr;                                  \
    if (v) d_->m = *v;                                        \
    return *this;                                             \
  }
OPTIONAL_CONFIG(RUXBTConfig, GetBTConfig, SetBTConfig, bt, has_bt)
OPTIONAL_CONFIG(RUXBLEConfig, GetBLEConfig, SetBLEConfig, ble, has_ble)
OPTIONAL_CONFIG(RUXWifiConfig, GetWifiConfig, SetWifiConfig, wifi, has_wifi)

struct RUXRequestInfo::Record {
  // Stays -1 until SetAid is called, so an unset action id differs from action 0.
  int32_t aid = -1;
  std::string request;
};
VALUE_SEMANTICS(RUXRequestInfo)
FIELD(RUXRequestInfo, int32_t, GetAid, SetAid, aid)
STR_FIELD(RUXRequestInfo, GetRequest, SetRequest, request)

struct RUXResponseInfo::Record {
  // A new response does not start as a success: it carries kRequestReadyRpc with empty texts until
  // ReturnResult, ReturnError or SetCode changes it.
  RUXRequestCode code = kRequestReadyRpc;
  std::string description, response;
};
VALUE_SEMANTICS(RUXResponseInfo)
FIELD(RUXResponseInfo, RUXRequestCode, GetCode, SetCode, code)
STR_FIELD(RUXResponseInfo, GetDescription, SetDescription, description)
STR_FIELD(RUXResponseInfo, GetResponse, SetResponse, response)

RUXResponseInfo& RUXResponseInfo::ReturnError(RUXRequestCode code) {
  // Code and description are set together so that they agree: -6, for example, gives "Service not
  // found". SetCode on its own leaves the old description in place.
  d_->code = code;
  d_->description = RUXRequestCodeToString(code);
  // Drops the result of an earlier ReturnResult, so an error never goes out with stale data.
  d_->response.clear();
  return *this;
}

// Overwrites whatever an earlier ReturnError left, description included. The object itself is
// returned, so a handler can fill its response and return it in one statement.
RUXResponseInfo& RUXResponseInfo::ReturnResult(const std::string& response) {
  d_->code = kRequestSucceed;
  d_->description = RUXRequestCodeToString(kRequestSucceed);
  d_->response = response;
  return *this;
}

struct RegisterServiceParam::Record {
  // Discovery type 2, communication type 8 and security type 0 apply when the caller sets nothing.
  RUXAppDiscType disc_type = 2;
  RUXAppCommType comm_type = 8;
  RUXServiceSecurityType security_type = 0;
  std::string app_data;
};
PLAIN_LIFETIME(RegisterServiceParam)
FIELD(RegisterServiceParam, RUXAppDiscType, GetDiscType, SetDiscType, disc_type)
FIELD(RegisterServiceParam, RUXAppCommType, GetCommType, SetCommType, comm_type)
FIELD(RegisterServiceParam, RUXServiceSecurityType, GetServiceSecurityType, SetServiceSecurityType, security_type)
STR_FIELD(RegisterServiceParam, GetAppData, SetAppData, app_data)

struct RUXEndpointInfo::Record {
  std::string id_hash, name, mac, ip, bdaddr;
  int32_t quv_version = 0;
  RUXVerifyStatus verify_status = 0;
  int32_t sdk_version = 0;
  std::string compare_num, cert_common_name, cert_expiry_time;
};
VALUE_SEMANTICS(RUXEndpointInfo)
STR_FIELD(RUXEndpointInfo, GetIdhash, SetIdhash, id_hash)
STR_FIELD(RUXEndpointInfo, GetName, SetName, name)
STR_FIELD(RUXEndpointInfo, GetMac, SetMac, mac)
STR_FIELD(RUXEndpointInfo, GetIp, SetIp, ip)
STR_FIELD(RUXEndpointInfo, GetBdaddr, SetBdaddr, bdaddr)
FIELD(RUXEndpointInfo, int32_t, GetQuvVersion, SetQuvVersion, quv_version)
FIELD(RUXEndpointInfo, RUXVerifyStatus, GetVerifyStatus, SetVerifyStatus, verify_status)
FIELD(RUXEndpointInfo, int32_t, GetSdkVersion, SetSdkVersion, sdk_version)
STR_FIELD(RUXEndpointInfo, GetCompareNum, SetCompareNum, compare_num)
STR_FIELD(RUXEndpointInfo, GetCertCommonName, SetCertCommonName, cert_common_name)
STR_FIELD(RUXEndpointInfo, GetCertExpiryTime, SetCertExpiryTime, cert_expiry_time)

struct RUXServiceInfo::Record {
  std::string service_id, name, type, app_data;
  // Held by value, so copying a service description also copies the endpoint's record, and the two
  // copies share nothing.
  RUXEndpointInfo endpoint;
};
VALUE_SEMANTICS(RUXServiceInfo)
STR_FIELD(RUXServiceInfo, GetServiceId, SetServiceId, service_id)
STR_FIELD(RUXServiceInfo, GetName, SetName, name)
STR_FIELD(RUXServiceInfo, GetType, SetType, type)
STR_FIELD(RUXServiceInfo, GetAppData, SetAppData, app_data)
const RUXEndpointInfo& RUXServiceInfo::GetEndpointInfo() const { return d_->endpoint; }
// Copies v into the endpoint already held. References obtained earlier from GetEndpointInfo stay
// valid and show the new values.
RUXServiceInfo& RUXServiceInfo::SetEndpointInfo(const RUXEndpointInfo& v) {
  d_->endpoint = v;
  return *this;
}

struct RUXClientInfo::Record {
  std::string client_id;
};
VALUE_SEMANTICS(RUXClientInfo)
STR_FIELD(RUXClientInfo, GetClientId, SetClientId, client_id)

// RUXService

namespace {
const char kServiceTag[] = "RUXService";
// One slot per thread, null at first. A client set on one thread is not seen on another, so work
// handed to a different thread has to take the pointer along.
thread_local std::shared_ptr<RUXClientInfo> calling_client;
}  // namespace

// Leaves request_ empty; the overload below is for an action that carries request data.
RUXService::Action::Action(int32_t aid, const std::string& service_id) : aid_(aid), service_id_(service_id) {}
RUXService::Action::Action(int32_t aid, const std::string& request, const std::string& service_id)
    : aid_(aid), service_id_(service_id), request_(request) {}
// The default does no work and returns an untouched response, whose code is kRequestReadyRpc
// rather than success.
RUXResponseInfo RUXService::Action::Invoke() { return RUXResponseInfo(); }
// The default leaves the output string as it was and returns -9999.
int32_t RUXService::Event::OnEvent(const std::string&, std::string&) { return -9999; }

// The mutex guards the other members. It also makes the record impossible to copy, so
// VALUE_SEMANTICS would not compile for RUXService, whose constructors and destructor are written
// out below.
struct RUXService::Record {
  RUXServiceInfo info;
  std::shared_ptr<RUXEventCallback> event_callback;
  mutable std::mutex mutex;
  SendBlockFunc send_block_func_;
  RecvBlockFunc recv_block_func_;
};

RUXService::RUXService(const std::string& service_id, const std::string& name, const std::string& type)
    : d_(new Record) {
  RUX_LOGI(kServiceTag, "RUXService(serviceid, name, type), serviceid = %s, name = %s, type = %s",
           service_id.c_str(), name.c_str(), type.c_str());
  // Each setter takes the lock by itself, so d_ must already exist, as the initializer list
  // ensures.
  SetServiceId(service_id);
  SetName(name);
  SetType(type);
}

RUXService::RUXService(const RUXServiceInfo& info) : d_(new Record) { SetRUXServiceInfo(info); }

RUXService::~RUXService() { delete d_; }

// Like Action::Invoke, the default answers with a fresh response that signals neither success nor
// an error.
RUXResponseInfo RUXService::Request(const RUXRequestInfo&) { return RUXResponseInfo(); }
int32_t RUXService::OnConnectServiceStatus(RUXConnectServiceCode, const std::string&, RUXEndpointInfo*,
                                           RUXConnParam*) {
  return 0;
}
void RUXService::OnAdvertisingResult(RUXAdvertisingCode) {}
// The default accepts no subscription: it logs the call and returns -4, whereas
// OnConnectServiceStatus above defaults to 0.
int32_t RUXService::OnSubscribeEventStatus(const std::string&, int32_t, bool) {
  RUX_LOGD(kServiceTag, "OnSubscribeEventStatus");
  return -4;
}

// Getters return by value, and the copy is made before the lock is released; a reference into info
// could be read while another thread writes it. The expressions must work on d_->info directly,
// since calling another locked accessor here would take the non-recursive mutex twice. The lock
// spans one call only: between SetName and SetType another thread can see the new name with the
// old type, while SetRUXServiceInfo swaps the whole description at once.
#define LOCKED_FIELD(T, Get, Set, expr_get, expr_set) \
  T RUXService::Get() const {                         \
    std::lock_guard<std::mutex> lock(d_->mutex);      \
    return expr_get;                                  \
  }                                                   \
  void RUXService::Set(const T& v) {                  \
    std::lock_guard<std::mutex> lock(d_->mutex);      \
    expr_set;                                         \
  }
LOCKED_FIELD(std::string, GetName, SetName, d_->info.GetName(), d_->info.SetName(v))
LOCKED_FIELD(std::string, GetType, SetType, d_->info.GetType(), d_->info.SetType(v))
LOCKED_FIELD(std::string, GetServiceId, SetServiceId, d_->info.GetServiceId(), d_->info.SetServiceId(v))
LOCKED_FIELD(std::string, GetAppData, SetAppData, d_->info.GetAppData(), d_->info.SetAppData(v))
LOCKED_FIELD(RUXEndpointInfo, GetEndpointInfo, SetEndpointInfo, d_->info.GetEndpointInfo(), d_->info.SetEndpointInfo(v))
LOCKED_FIELD(RUXServiceInfo, GetRUXServiceInfo, SetRUXServiceInfo, d_->info, d_->info = v)

void RUXService::SetEventCallback(std::shared_ptr<RUXEventCallback> callback) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  // A NotifyEvent already under way keeps using the callback it copied; later ones use this one.
  // Null turns notification off.
  d_->event_callback = std::move(callback);
}

int32_t RUXService::NotifyEvent(const Event& event, std::string& out, const std::string& in, long value) {
  RUX_LOGI(kServiceTag, "NotifyEvent");
  // The shared pointer is copied under the lock and called after its release. The callback can
  // therefore use this service's accessors without deadlock, and it stays alive until the call
  // ends even if SetEventCallback replaces it meanwhile.
  std::shared_ptr<RUXEventCallback> callback;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    callback = d_->event_callback;
  }
  // Without a callback the result is -9 and out is left unchanged.
  return callback ? callback->OnNotifyEvent(event, out, in, value) : -9;
}

// A return of 0 means only that the block was handed to the installed function; it says nothing
// about delivery.
int32_t RUXService::SendBlock(const std::string& client_id, const std::string& data, BlockDone done) {
  SendBlockFunc send;
  std::string service_id;
  {
    // Function and service id are read under one lock so that they belong to the same moment. The
    // send itself runs unlocked, which keeps a slow send from blocking the accessors and lets it
    // call back into the service.
    std::lock_guard<std::mutex> lock(d_->mutex);
    send = d_->send_block_func_;
    service_id = d_->info.GetServiceId();
  }
  RUX_LOGI(kServiceTag, "%s service_id = %s, client_id = %s", "SendBlock", service_id.c_str(), client_id.c_str());
  if (!send) {
    RUX_LOGE(kServiceTag, "send_block_func_ is nullptr in service");
    // On this path done is dropped without being called, so the caller has to act on the -2
    // itself.
    return -2;
  }
  send(service_id, client_id, data, std::move(done));
  return 0;
}

// The receiver is not stored in the service but passed straight to the installed receive function
// with the current service id. Changing the id afterwards does not register the receiver again.
void RUXService::SetBlockCallback(BlockReceiver receiver) {
  RecvBlockFunc recv;
  std::string service_id;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    recv = d_->recv_block_func_;
    service_id = d_->info.GetServiceId();
  }
  if (!recv) {
    RUX_LOGE(kServiceTag, "%s recv_block_func_ is nullptr", "SetBlockCallback");
    // The receiver is discarded here, and a later SetBlockFunctions does not bring it back; the
    // caller must call SetBlockCallback again after the functions are installed.
    return;
  }
  recv(service_id, std::move(receiver));
}

// Both functions change under one lock, so no reader sees a new one paired with an old one. Empty
// functions switch block transfer off: SendBlock then returns -2. Calls that already copied the
// old function finish with it.
void RUXService::SetBlockFunctions(SendBlockFunc send, RecvBlockFunc recv) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->send_block_func_ = std::move(send);
  d_->recv_block_func_ = std::move(recv);
}

std::string RUXService::ToProtobuff() const {
  RUXServiceProto::RUXService proto;
  // GetRUXServiceInfo hands over a copy taken under the lock, so conversion and serialization work
  // on one consistent description without holding the mutex.
  ProtoHelper::ToRUXServiceProto(GetRUXServiceInfo(), &proto);
  return proto.SerializeAsString();
}

bool RUXService::FromProtobuff(const std::string& bytes) {
  // Protobuf accepts zero bytes as a valid message when no field is required, so without this
  // check empty input could replace the description with blank fields and report success.
  if (bytes.empty()) return false;
  RUXServiceProto::RUXService proto;
  // Parsing goes into a local message, so malformed bytes leave the service as it was.
  if (!proto.ParseFromString(bytes)) return false;
  // Replaces the whole description, endpoint included, rather than merging into it. The event
  // callback and block functions are kept.
  SetRUXServiceInfo(ProtoHelper::ToRUXServiceInfo(proto));
  return true;
}

// Returns a shared pointer, so the caller's client stays alive even after the slot is changed. It
// is null on a thread where none was set.
std::shared_ptr<RUXClientInfo> RUXService::GetCallingClient() { return calling_client; }
// The client stays in this thread's slot until the next call here; passing null empties it and
// releases the slot's share of ownership.
void RUXService::SetCallingClient(std::shared_ptr<RUXClientInfo> client) { calling_client = std::move(client); }

}  // namespace rux

// This file's own macros end here.
#undef VALUE_SEMANTICS
#undef PLAIN_LIFETIME
#undef FIELD
#undef STR_FIELD
#undef VOID_STR_FIELD
#undef OPTIONAL_CONFIG
#undef LOCKED_FIELD
