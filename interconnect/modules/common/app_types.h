// The app layer's shared vocabulary: communication types, connection-setting items, connection
// types and levels, verification status, disconnect modes, the app ids the runtime accepts and the
// peer protocol-version tests. The app manager, the attribute manager and the connection messages
// all name these values through this header; the tables behind it are the runtime's constant
// tables (ipc/rux_constants.h), so each name exists once.
//
// Every lookup returns a reference to a constant text and never allocates; names compare byte for
// byte (case counts). All functions are free of state and callable from any thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/rux_constants.h"

namespace rux {

// The items of a connection setting; each is also its JSON key (GetCommSettingKeyName).
enum AppCommSubTypeEnum : int32_t {
  BT_BDADDR = 0,
  IP_MAC_ADDR,
  IP_IPV4_ADDR,
  IP_IPV6_ADDR,
  IP_AP_MAC_ADDR,
  IP_AP_SSID,
  IP_AP_PWD,
  IP_TDLS,
  WIFI_P2P_MAC_ADDR,
  WIFI_P2P_IPV4_ADDR,
  WIFI_P2P_IPV6_ADDR,
  WIFI_P2P_CHANNEL,
  WIFI_P2P_5G,
  WIFI_P2P_DBS,
  WIFI_P2P_GO_MAC_ADDR,
  WIFI_P2P_SSID,
  WIFI_P2P_PWD,
  WIFI_P2P_IS_GO,
  WIFI_P2P_EFFECTIVE_PERIOD,
  WIFI_SOFTAP_MAC_ADDR,
  WIFI_SOFTAP_IPV4_ADDR,
  WIFI_SOFTAP_IPV6_ADDR,
  WIFI_SOFTAP_CHANNEL,
  WIFI_SOFTAP_5G,
  WIFI_SOFTAP_DBS,
  WIFI_SOFTAP_SSID,
  WIFI_SOFTAP_PWD,
  WIFI_IS_AP,
};

// Own protocol version, and the same as one number (major times 256 plus minor).
constexpr int kOwnVersionMajor = 1;
constexpr int kOwnVersionMinor = 6;
constexpr int kOwnVersionNumber = 0x106;

const std::string& AppCommTypeToString(uint32_t type);  // "COMM_TYPE_NONE" unless one of the four bits
uint32_t AppCommTypeFromString(const std::string& name);  // 0 for an empty or any other name
const std::string& DisconnectModeToString(int32_t mode);  // "Active", "Passive", else "None"
int32_t DisconnectModeFromString(const std::string& name);  // 0, 1, else -1
bool IsAppIdAllowed(uint16_t appId);
std::vector<uint16_t> GetAllowedAppIds();  // the 17 ids, ascending

// Peer protocol-version tests over the (major, minor) pair an endpoint or a CoAP peer record holds.
// Majors of 0 and below never pass.
bool IsVersionAtLeast14(int32_t major, int32_t minor);
bool IsVersionAtLeast15(int32_t major, int32_t minor);

class Endpoint;

// The same over a peer's endpoint record (not empty): 1.4 or later selects the protobuf forms of
// the connection messages.
bool IsVersionAtLeast14(const std::shared_ptr<Endpoint>& ep);

}  // namespace rux

// 1.5 or later on a peer's endpoint record selects the newer CoAP attribute protocol.
bool IsEndpointVersion15OrHigher(const std::shared_ptr<rux::Endpoint>& ep);

// 1.5 or later on the CoAP governor's peer record allows the heartbeat.
template <class PeerRecord>
bool IsPeerVersion15OrHigher(const PeerRecord& peer) {
  return rux::IsVersionAtLeast15(peer.ver_major, peer.ver_minor);
}

// Names of the public interface's connection type, level and verification status (the int32
// aliases of ipc/rux_api_types.h).
const std::string& RUXAppConnTypeToString(int32_t type);     // "UNKNOWN" outside the table
const std::string& RUXAppConnLevelToString(int32_t level);   // "BASIC", "ADVANCED", else "AUTO"
const std::string& RUXVerifyStatusToString(int32_t status);  // "NOT_VERIFIED" outside the table
const std::string& GetCommSettingKeyName(uint32_t item);     // empty from 28 up
