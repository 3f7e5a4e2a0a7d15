// The runtime's fixed tables: enumerations and their names, the app ids it accepts, the local
// attribute UUIDs, discovery-type bits, setting words, the placeholder address, state-machine
// parameter keys, handshake results, the security-mode strength order and the ports of remote
// method invocation. All are built before main and never written after, so any thread reads
// them without a lock. Name lookups compare byte for byte (case counts).
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rux {

// Ports. A service's RMI port travels in its advertising data as the low byte over kRmiAdvPortBase
// (the service type ids module reads and writes it); the synchronous RPC server on CoAP takes the
// next free of kRpcPortTries ports from its base; the asynchronous RPC service and the CoAP
// governor's attribute protocol have ports of their own. Distinct names, even where two numbers
// agree, because each is moved on its own.
namespace ports {
constexpr int kRmiDefaultPort = 55683;
constexpr int kRmiAdvPortBase = 0xD900;
constexpr int kRpcCoapPort = 55683;
constexpr int kRpcCoapDtlsPort = 55694;
constexpr int kRpcPortTries = 6;
constexpr int kAsyncRpcCoapPort = 56683;
constexpr int kAsyncRpcCoapDtlsPort = 56694;
constexpr int kCoapGovernorPort = 56666;
}  // namespace ports

// Communication types: single bits (the public RUXAppCommType has the same values).
namespace AppCommType {
constexpr int QUV_COMM_TYPE_NONE = 0;
constexpr int QUV_COMM_TYPE_BT = 1;
constexpr int QUV_COMM_TYPE_IP = 2;
constexpr int QUV_COMM_TYPE_WIFI_P2P = 4;
constexpr int QUV_COMM_TYPE_WIFI_SOFTAP = 8;
}  // namespace AppCommType

namespace AppDiscType {
constexpr int QUV_DISC_TYPE_IP_BONJOUR = 2;
constexpr int QUV_DISC_TYPE_BLE = 64;
extern const std::vector<int> appDiscTypeList;  // 1, 2, 4, ... 64
}  // namespace AppDiscType

enum AppRoleType : int { QUV_ROLE_TYPE_INVALID = 0, QUV_ROLE_TYPE_SERVER = 1, QUV_ROLE_TYPE_CLIENT = 2 };

enum AppSecurityMode : int {
  QUV_ZEB_SEC_NONE = 0,
  QUV_ZEB_SEC_COMM = 1,
  QUV_ZEB_SEC_TRANS = 2,
  QUV_ZEB_SEC_COMM_TRANS = 3,
};

enum RUXAccountStatus : int { LOGIN = 0, LOGOUT = 1, CHANGE = 2 };

enum DisconnectMode : int { kDisconnectActive = 0, kDisconnectPassive = 1 };

extern const std::map<int, std::string> kAppCommTypeNames;
extern const std::map<int, std::string> kConnTypeNames;
extern const std::map<int, std::string> kConnLevelNames;
extern const std::map<int, std::string> kVerifyStatusNames;
extern const std::map<int, std::string> kDisconnectModeNames;
extern const std::vector<std::string> kCommSubTypeNames;  // indexed by AppCommSubTypeEnum, 28 names
extern const std::set<uint16_t> kAllowedAppIds;
// Strength list of the security modes, strongest first, and the rank each gets from it.
extern const std::vector<uint16_t> kAppSecurityModeStrength;
extern const std::map<uint16_t, uint16_t> AppSecurityModeRank;

// The name lookups return one of the constant texts and never allocate.
// "COMM_TYPE_NONE" for 0, combinations and unknown bits.
const std::string& CommTypeToName(int type);
// 0 for an empty, unknown or "COMM_TYPE_NONE" name.
int CommTypeFromName(const std::string& name);
const std::string& ConnTypeToName(int type);        // "UNKNOWN" outside the table
const std::string& ConnLevelToName(int level);      // "AUTO" outside the table
const std::string& VerifyStatusToName(int status);  // "NOT_VERIFIED" outside the table
const std::string& DisconnectModeToName(int mode);  // "None" outside the table
int DisconnectModeFromName(const std::string& name);  // -1 for anything but "Active", "Passive"
const std::string& CommSubTypeToName(int sub_type);   // empty outside 0..27
bool IsAllowedAppId(uint16_t app_id);
std::vector<uint16_t> AllowedAppIds();  // ascending
// The bits of mask in the order of appDiscTypeList.
std::vector<int> SplitDiscTypes(int mask);
// Whether a pairing made under stored satisfies a connection that asks for requested: equal
// modes do; otherwise both need a rank and stored's must be the higher.
bool SecurityModeSatisfies(uint16_t stored, uint16_t requested);

namespace AttributeDefs {
extern const char ZEB_ATTR_UUID_LOCAL_VERSION[];
extern const char ZEB_ATTR_UUID_LOCAL_APPS[];
extern const char ZEB_ATTR_UUID_LOCAL_NAME[];
extern const char ZEB_ATTR_UUID_LOCAL_ID_HASH[];
extern const char ZEB_ATTR_UUID_LOCAL_DEVICE_TYPE[];
extern const char ZEB_ATTR_UUID_LOCAL_ATTR6[];
extern const char ZEB_ATTR_UUID_LOCAL_ATTR7[];
extern const char ZEB_ATTR_UUID_LOCAL_ACCEPT_INVITATION_APPS[];
}  // namespace AttributeDefs

namespace ZebIdentityEnum {
struct HandShakeAuthStatus {
  int32_t code;
  const char* name;
  static const HandShakeAuthStatus GENERAL_SUCCESS, ON_CLIENT_HELLO_SUCCESS, ON_AUTH_SUCCESS,
      AUTH_CLIENT_SUCCESS, AUTH_SERVER_SUCCESS, GENERAL_ERROR, ON_CLIENT_HELLO_ERROR, ON_AUTH_ERROR,
      AUTH_CLIENT_ERROR, AUTH_SERVER_ERROR;
};
}  // namespace ZebIdentityEnum

// Parameter keys of the app state-machine messages and the names of their timers.
namespace MsgParam {
extern const char kResultCode[];
extern const char kConnLevel[];
extern const char kServiceSecurityType[];
extern const char kCommType[];
extern const char kConnResult[];
extern const char kTimerAuto[];
extern const char kTimerAdvanced[];
extern const char kRequestConnectionAll[];
extern const char kPayloadAll[];
}  // namespace MsgParam

}  // namespace rux

namespace CommonConstant {
// An endpoint address field that holds no address.
extern const char ERROR_MAC[];
}  // namespace CommonConstant
