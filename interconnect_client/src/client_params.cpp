/*
 * Holds the parameters of discovery and connect requests in private records, and translates
 * between the client's value classes and protobuf messages. Each parameter object owns its record,
 * and its setters return the object so that calls can be chained. The converters copy field by
 * field into an object the caller supplies. ToRUXConnParam does more: the connection type decides
 * which message the configuration bytes are parsed as, and SetConfig then runs the converter for
 * that link.
 */
#include "client_params.h"

namespace rux {

struct ServiceFilter::Record {
  std::vector<std::string> types;
  std::vector<std::string> uuids;
};

ServiceFilter::ServiceFilter() : d_(new Record) {}
// Defined here and not in the header because unique_ptr can delete a Record only where the struct
// is complete. The other two parameter classes need the same.
ServiceFilter::~ServiceFilter() = default;
ServiceFilter& ServiceFilter::operator=(const ServiceFilter& other) {
  // Copies the contents, not the pointer, so the two filters stay independent and references
  // already handed out by this filter's getters remain valid.
  if (this != &other) *d_ = *other.d_;
  return *this;
}
ServiceFilter& ServiceFilter::AddType(const std::string& type) {
  d_->types.push_back(type);
  return *this;
}
// The reference points into the record: it ends with the filter, and a later AddType or assignment
// shows through it.
const std::vector<std::string>& ServiceFilter::GetTypes() const { return d_->types; }
const std::vector<std::string>& ServiceFilter::GetUUIDs() const { return d_->uuids; }

struct StartDiscoveryParam::Record {
  RUXAppDiscType disc_type = 2;
  RUXServiceSecurityType security_type = 0;
  ServiceFilter filter;
};

// The filter is copied through its assignment operator, so the caller may change or destroy its
// own afterwards.
StartDiscoveryParam::StartDiscoveryParam(const ServiceFilter& filter) : d_(new Record) { d_->filter = filter; }
StartDiscoveryParam::~StartDiscoveryParam() = default;
StartDiscoveryParam& StartDiscoveryParam::SetDiscType(RUXAppDiscType type) {
  d_->disc_type = type;
  return *this;
}
StartDiscoveryParam& StartDiscoveryParam::SetServiceSecurityType(RUXServiceSecurityType type) {
  d_->security_type = type;
  return *this;
}
RUXAppDiscType StartDiscoveryParam::GetDiscType() const { return d_->disc_type; }
RUXServiceSecurityType StartDiscoveryParam::GetServiceSecurityType() const { return d_->security_type; }
const ServiceFilter& StartDiscoveryParam::GetServiceFilter() const { return d_->filter; }

struct ConnectServiceParam::Record {
  RUXAppCommType comm_type = 8;
  RUXAppCommDataType comm_data_type = 4;
  RUXAppConnLevel conn_level = 0;
  RUXAppLinkRole link_role = 0;
  bool same_account = false;
  RUXServiceSecurityType security_type = 0;
  std::string service;
  std::string private_data;
};

ConnectServiceParam::ConnectServiceParam(const std::string& service_protobuff) : d_(new Record) {
  d_->service = service_protobuff;
}
ConnectServiceParam::~ConnectServiceParam() = default;
ConnectServiceParam& ConnectServiceParam::SetCommType(RUXAppCommType type) {
  d_->comm_type = type;
  return *this;
}
ConnectServiceParam& ConnectServiceParam::SetCommDataType(RUXAppCommDataType type) {
  d_->comm_data_type = type;
  return *this;
}
ConnectServiceParam& ConnectServiceParam::SetConnLevel(RUXAppConnLevel level) {
  d_->conn_level = level;
  return *this;
}
ConnectServiceParam& ConnectServiceParam::SetPrivateData(const std::string& data) {
  d_->private_data = data;
  return *this;
}
ConnectServiceParam& ConnectServiceParam::SetServiceSecurityType(RUXServiceSecurityType type) {
  d_->security_type = type;
  // Recomputed on each call, so setting type 1 and then type 0 leaves the flag false again.
  d_->same_account = type != 0;
  return *this;
}
RUXAppCommType ConnectServiceParam::GetCommType() const { return d_->comm_type; }
RUXAppCommDataType ConnectServiceParam::GetCommDataType() const { return d_->comm_data_type; }
RUXAppConnLevel ConnectServiceParam::GetConnLevel() const { return d_->conn_level; }
RUXAppLinkRole ConnectServiceParam::GetLinkRole() const { return d_->link_role; }
RUXServiceSecurityType ConnectServiceParam::GetServiceSecurityType() const { return d_->security_type; }
bool ConnectServiceParam::IsSameAccount() const { return d_->same_account; }
const std::string& ConnectServiceParam::GetServiceProtobuff() const { return d_->service; }
const std::string& ConnectServiceParam::GetPrivateData() const { return d_->private_data; }

void ToIPCIdentifyParam(const IdentifyParam& in, IPCParam::IdentifyParam& out) {
  out.set_userid(in.GetUserId());
  out.set_sid(in.GetSid());
  out.set_cuserid(in.GetcUserId());
  out.set_servicetoken(in.GetServiceToken());
  out.set_ssecurity(in.GetSsecurity());
  out.set_timediff(in.GetTimeDiff());
  out.set_domain(in.GetDomain());
  out.set_appid(in.GetAppid());
}

void ToRUXBTConfig(const RUXServiceProto::BTConfig& in, RUXBTConfig& out) {
  out.SetStaticBtAddress(in.staticbtaddress()).SetRSSI(in.rssi());
}

void ToRUXBLEConfig(const RUXServiceProto::BLEConfig& in, RUXBLEConfig& out) {
  out.SetBleRole(in.blerole()).SetBleAddress(in.bleaddress()).SetRSSI(in.rssi());
}

void ToRUXWifiConfig(const RUXServiceProto::WifiConfig& in, RUXWifiConfig& out) {
  out.SetSSID(in.ssid())
      .SetPwd(in.pwd())
      .SetUse5GBand(in.use5gband())
      .SetChannel(in.channel())
      .SetMacAddr(in.macaddr())
      .SetRomoteIP(in.remoteip())
      .SetLocalIP(in.localip());
}

void ToRUXAccountStatusInfo(const RUXServiceProto::OnAccountChangeResult& in, RUXAccountStatusInfo& out) {
  out.SetAccountChangeType(in.subchangetype())
      .SetIdhash(in.idhash())
      .SetOldAccount(in.oldaccount())
      .SetNewAccount(in.newaccount());
}

namespace {
// Parses the configuration bytes as Proto and sets the converted value, or no configuration.
template <class Proto, class Value, class Convert, class Set>
void SetConfig(const std::string& bytes, Convert convert, Set set) {
  Proto proto;
  // Protobuf accepts empty bytes as a message with default values unless a field is required, so
  // an empty configuration is not the same as a malformed one, which gives nullptr.
  if (proto.ParseFromString(bytes)) {
    // Lives only until this branch ends, so a Set that wants to keep the configuration must copy
    // it and not store the pointer.
    Value value;
    convert(proto, value);
    set(&value);
  } else {
    set(nullptr);
  }
}
}  // namespace

// Reports no error: when the configuration bytes do not parse, the plain fields are still filled
// in and the configuration is left null.
void ToRUXConnParam(const RUXServiceProto::ConnParam& in, RUXConnParam& out) {
  out.SetConnType(in.conntype())
      .SetErrCode(in.errcode())
      .SetErrMsg(in.errmsg())
      .SetIdHash(in.idhash())
      .SetConnLevel(in.connlevel())
      .SetPrivateData(in.privatedata())
      .SetLinkRole(in.linkrole());
  // Clears all three first, so that an object used again cannot keep the configuration of an
  // earlier link and at most one is set afterwards.
  out.SetBTConfig(nullptr).SetBLEConfig(nullptr).SetWifiConfig(nullptr);
  switch (in.conntype()) {
    case kConnBtRfcomm:
    case kConnBtGatt:
      SetConfig<RUXServiceProto::BTConfig, RUXBTConfig>(in.config(), ToRUXBTConfig,
                                                         [&out](const RUXBTConfig* c) { out.SetBTConfig(c); });
      break;
    case kConnBleGatt:
      SetConfig<RUXServiceProto::BLEConfig, RUXBLEConfig>(in.config(), ToRUXBLEConfig,
                                                           [&out](const RUXBLEConfig* c) { out.SetBLEConfig(c); });
      break;
    case kConnWlanP2p:
    case kConnWlanSoftAp:
    case kConnWlanGcSoftAp:
      SetConfig<RUXServiceProto::WifiConfig, RUXWifiConfig>(in.config(), ToRUXWifiConfig,
                                                             [&out](const RUXWifiConfig* c) { out.SetWifiConfig(c); });
      break;
    // Types are matched as whole values, not as bits: 8 selects the Bluetooth configuration, but
    // 12 (4 and 8 together) ends here with no configuration.
    default:
      break;
  }
}

}  // namespace rux
