/*
 * Translates peer data between three shapes: the app layer's endpoint and connection descriptions,
 * the agents' endpoint and per-level records, and the protobuf messages given to applications. The
 * Fill functions write into a record the caller owns, so a field they skip keeps its earlier
 * value. The level helpers check or pick one of three link records, and FillConnParam writes the
 * picked one out. No function here locks, so a caller must pass copies or hold the lock that
 * guards the record.
 */
#include "service_manager/agent_common.h"

#include "base/log/rux_log.h"
#include "ipc/service_type_ids.h"

namespace rux {

std::string ShortIdHashOf(const AppEndPointInfo& desc) {
  return (desc.idHash.empty() ? desc.shortIdHash : desc.idHash).substr(0, 3);
}

// The peer's description from an app endpoint description; nothing without one.
void FillEndpointInfo(AgentEndpointInfo& info, const AppEndPointInfo* desc) {
  if (desc == nullptr) return;
  if (desc->version != 0 && desc->version != -128) info.quv_version = desc->version;
  info.sdk_version = desc->sdkVersion;
  info.name = desc->name;
  info.ip = desc->bonjourIp;
  info.mac = desc->mac;
  info.bd_addr = desc->btAddr;
  const std::string hash = ShortIdHashOf(*desc);
  if (!hash.empty()) info.id_hash = hash;
  // An empty hash or a key that is not 32 bytes long leaves the earlier value in place, while the
  // plain fields around them are overwritten even with empty ones.
  if (desc->ltk.size() == 32) info.ltk = desc->ltk;
  info.comm_type = desc->commType;
  info.aux_int_2 = desc->connLevel;
  info.conn_type = desc->connType;
  info.verify_status = desc->verifyStatus;
  // From here the values travel under aux names until EndpointInfoToProto sends them as device
  // type, rssi, distance, altitude and azimuth.
  info.aux_int_3 = desc->devType;
  info.aux_int_4 = desc->reservedInt1;
  info.aux_int_5 = desc->reservedInt2;
  info.aux_float_1 = desc->reservedFloat1;
  info.aux_float_2 = desc->reservedFloat2;
  info.cert_common_name = desc->certCommonName;
  info.cert_expiry_time = desc->certExpiryTime;
}

// A level's link parameters: from the description at level 0 without parameters, else from them.
void FillLevelConnInfo(LevelConnInfo& level, int connLevel, const AppEndPointInfo* desc, const AppConnectionInfo* params) {
  // The description has no role, local address, ssid or channel, so on this path those fields keep
  // what they held.
  if (connLevel == 0 && params == nullptr) {
    if (desc == nullptr) return;
    level.comm_type = desc->commType;
    level.conn_type = desc->connType;
    level.remote_ip = desc->bonjourIp;
    level.wifi_mac = desc->mac;
    level.bd_addr = desc->btAddr;
    return;
  }
  // Levels 1 and 2 without parameters stay as they were.
  if (params == nullptr) return;
  level.comm_type = params->commType;
  level.conn_type = params->connType;
  level.role = params->linkRole;
  level.local_ip = params->localIp;
  level.remote_ip = params->peerIp;
  level.wifi_mac = params->mac;
  level.ssid = params->ssid;
  level.channel = params->channel;
  level.use5GBand = params->is5G ? 1 : 0;
  level.bd_addr = params->btAddr;
}

bool IsWifiConnType(int t) {
  return (t >= 0 && t <= 3) || t == 256 || t == 512 || t == 1024;
}

int ClampConnLevel(int level, const char* tag) {
  if (level >= 0 && level <= 2) return level;
  RUX_LOGE(tag, "conn_level is Invalid");
  return 0;
}

bool AnyLevelConnected(const LevelConnInfo (&levels)[3]) {
  return levels[0].connected || levels[1].connected || levels[2].connected;
}

const LevelConnInfo& TrafficLevel(const LevelConnInfo (&levels)[3], const std::string& serviceType) {
  // With levels 1 and 2 both connected, the mirror type gets level 1 and other types level 2. The
  // result refers into the caller's array, so copy it before releasing the lock.
  if (serviceType == ServiceTypeIds::QUV_ZEB_MIRROR_TYPE && levels[1].connected) return levels[1];
  if (levels[2].connected) return levels[2];
  if (levels[1].connected) return levels[1];
  return levels[0];
}

void EndpointInfoToProto(const AgentEndpointInfo& info, RUXServiceProto::Endpoint* ep) {
  if (ep == nullptr) return;
  ep->set_idhash(info.id_hash);
  ep->set_name(info.name);
  ep->set_mac(info.mac);
  ep->set_ip(info.ip);
  ep->set_bdaddr(info.bd_addr);
  ep->set_quvversion(info.quv_version);
  ep->set_verifystatus(info.verify_status);
  ep->set_sdkversion(info.sdk_version);
  ep->set_devicetype(info.aux_int_3);
  ep->set_rssi(info.aux_int_4);
  ep->set_distance(info.aux_int_5);
  ep->set_altitude(info.aux_float_1);
  ep->set_azimuth(info.aux_float_2);
}

// Rssi, distance, altitude and azimuth are not read back, so a round trip through the message
// loses them.
AgentEndpointInfo EndpointInfoFromProto(const RUXServiceProto::Endpoint& ep) {
  AgentEndpointInfo info;
  info.id_hash = ep.idhash();
  info.name = ep.name();
  info.mac = ep.mac();
  info.ip = ep.ip();
  info.bd_addr = ep.bdaddr();
  info.quv_version = ep.quvversion();
  info.verify_status = ep.verifystatus();
  info.sdk_version = ep.sdkversion();
  info.aux_int_3 = ep.devicetype();
  return info;
}

void FillConnParam(RUXServiceProto::ConnParam* param, int connLevel, const LevelConnInfo& level,
                   const std::string& privateData) {
  param->set_connlevel(connLevel);
  param->set_conntype(level.conn_type);
  param->set_linkrole(level.role);
  param->set_privatedata(privateData);
  if (IsWifiConnType(level.conn_type)) {
    RUXServiceProto::WifiConfig wifi;
    wifi.set_ssid(level.ssid);
    wifi.set_macaddr(level.wifi_mac);
    wifi.set_remoteip(level.remote_ip);
    wifi.set_localip(level.local_ip);
    wifi.set_channel(level.channel);
    // The low byte alone decides: 1 gives true, 256 gives false.
    wifi.set_use5gband((level.use5GBand & 0xFF) != 0);
    param->set_config(wifi.SerializeAsString());
  } else if (level.conn_type == 4 || level.conn_type == 8) {
    RUXServiceProto::BTConfig bt;
    bt.set_staticbtaddress(level.bd_addr);
    param->set_config(bt.SerializeAsString());
  }
}

}  // namespace rux
