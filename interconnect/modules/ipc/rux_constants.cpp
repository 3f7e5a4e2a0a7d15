/*
 * Holds the tables that turn numeric types, levels, states and modes into names, with the small
 * lookups that read them in either direction. Lookups to a name return a reference to a long-lived
 * string and fall back to a fixed text for unlisted values. The same tables decide which app ids
 * are allowed and whether one security mode covers another. Maps, sets, vectors and strings are
 * built at startup in the order written, so a table has to stand above whatever is computed from
 * it, and static initializers in other source files can't count on them being ready.
 */
#include "ipc/rux_constants.h"

#include <algorithm>

namespace rux {

// Each entry is a single bit. SplitDiscTypes reports bits in this order and ignores those not
// listed.
const std::vector<int> AppDiscType::appDiscTypeList = {1, 2, 4, 8, 16, 32, 64};

// Read in both directions, so the names must stay unique: CommTypeFromName returns the first match
// in key order.
const std::map<int, std::string> kAppCommTypeNames = {
    {AppCommType::QUV_COMM_TYPE_NONE, "COMM_TYPE_NONE"},
    {AppCommType::QUV_COMM_TYPE_BT, "COMM_TYPE_BT"},
    {AppCommType::QUV_COMM_TYPE_IP, "COMM_TYPE_IP"},
    {AppCommType::QUV_COMM_TYPE_WIFI_P2P, "COMM_TYPE_WIFI_P2P"},
    {AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP, "COMM_TYPE_WIFI_SOFTAP"},
};

// Not a pure bit mask: 3 is WIFI_STATION, not 1 and 2 combined. Values are looked up whole, so a
// combination such as 12 (4 | 8) comes out as UNKNOWN.
const std::map<int, std::string> kConnTypeNames = {
    {-1, "UNKNOWN"},       {0, "WIFI_P2P_GO"},   {1, "WIFI_P2P_GC"},    {2, "WIFI_SOFTAP"},
    {3, "WIFI_STATION"},   {4, "BT_RFCOMM"},     {8, "BT_GATT"},        {16, "BLE_GATT"},
    {32, "COAP"},          {64, "NFC"},          {128, "IDB"},          {256, "WLAN_P2P"},
    {512, "WLAN_SOFTAP"},  {1024, "WLAN_GC_SOFTAP"},
};

const std::map<int, std::string> kConnLevelNames = {{1, "BASIC"}, {2, "ADVANCED"}};
const std::map<int, std::string> kVerifyStatusNames = {
    {0, "VERIFIED_UNKNOWN"}, {1, "VERIFIED_SUCCEED"}, {2, "VERIFIED_FAILED"}};
const std::map<int, std::string> kDisconnectModeNames = {{kDisconnectActive, "Active"}, {kDisconnectPassive, "Passive"}};

// The position is the sub-type value: 0 is BT_BDADDR, 8 is WIFI_P2P_MAC_ADDR and 27 is WIFI_IS_AP.
// Inserting or removing an entry anywhere but at the end renumbers those after it.
const std::vector<std::string> kCommSubTypeNames = {
    "BT_BDADDR",         "IP_MAC_ADDR",         "IP_IPV4_ADDR",          "IP_IPV6_ADDR",
    "IP_AP_MAC_ADDR",    "IP_AP_SSID",          "IP_AP_PWD",             "IP_TDLS",
    "WIFI_P2P_MAC_ADDR", "WIFI_P2P_IPV4_ADDR",  "WIFI_P2P_IPV6_ADDR",    "WIFI_P2P_CHANNEL",
    "WIFI_P2P_5G",       "WIFI_P2P_DBS",        "WIFI_P2P_GO_MAC_ADDR",  "WIFI_P2P_SSID",
    "WIFI_P2P_PWD",      "WIFI_P2P_IS_GO",      "WIFI_P2P_EFFECTIVE_PERIOD", "WIFI_SOFTAP_MAC_ADDR",
    "WIFI_SOFTAP_IPV4_ADDR", "WIFI_SOFTAP_IPV6_ADDR", "WIFI_SOFTAP_CHANNEL", "WIFI_SOFTAP_5G",
    "WIFI_SOFTAP_DBS",   "WIFI_SOFTAP_SSID",    "WIFI_SOFTAP_PWD",       "WIFI_IS_AP",
};

const std::set<uint16_t> kAllowedAppIds = {1,     2,     3,     4,     5,     6,     62,    63,   8194,
                                           8195,  16376, 16377, 16378, 16379, 16380, 16381, 16382};

// Only the order counts here, strongest first. A mode left out has no rank and can satisfy only a
// request for itself.
const std::vector<uint16_t> kAppSecurityModeStrength = {QUV_ZEB_SEC_COMM, QUV_ZEB_SEC_TRANS, QUV_ZEB_SEC_NONE};

namespace {
// Ranks count down to 0, so with three modes the first gets 3 - 1 - 0 = 2, the next 1 and the last
// 0. A mode listed twice would keep the lower, later rank. An empty list gives an empty map.
std::map<uint16_t, uint16_t> RankFromStrength(const std::vector<uint16_t>& strongest_first) {
  std::map<uint16_t, uint16_t> rank;
  for (size_t i = 0; i < strongest_first.size(); ++i)
    rank[strongest_first[i]] = static_cast<uint16_t>(strongest_first.size() - 1 - i);
  return rank;
}

// Returns a reference to the table entry or to other itself, so other must outlive the result. A
// string literal passed here would create a temporary and leave the reference dangling, which is
// why the fallbacks below are named constants.
const std::string& NameOr(const std::map<int, std::string>& table, int value, const std::string& other) {
  auto it = table.find(value);
  return it == table.end() ? other : it->second;
}

const std::string kNoCommType = "COMM_TYPE_NONE";
const std::string kUnknownConnType = "UNKNOWN";
const std::string kAutoLevel = "AUTO";
const std::string kNotVerified = "NOT_VERIFIED";
const std::string kNoMode = "None";
const std::string kNoName;
}  // namespace

// Has to stay below kAppSecurityModeStrength, which would otherwise be read before it is
// constructed.
const std::map<uint16_t, uint16_t> AppSecurityModeRank = RankFromStrength(kAppSecurityModeStrength);

const std::string& CommTypeToName(int type) { return NameOr(kAppCommTypeNames, type, kNoCommType); }

// The match is exact and case-sensitive. An unknown name gives the same result as
// "COMM_TYPE_NONE", so callers can't tell the two apart.
int CommTypeFromName(const std::string& name) {
  for (const auto& e : kAppCommTypeNames)
    if (e.second == name) return e.first;
  return AppCommType::QUV_COMM_TYPE_NONE;
}

const std::string& ConnTypeToName(int type) { return NameOr(kConnTypeNames, type, kUnknownConnType); }
const std::string& ConnLevelToName(int level) { return NameOr(kConnLevelNames, level, kAutoLevel); }
const std::string& VerifyStatusToName(int status) { return NameOr(kVerifyStatusNames, status, kNotVerified); }
const std::string& DisconnectModeToName(int mode) { return NameOr(kDisconnectModeNames, mode, kNoMode); }

// The fallback text "None" is not in the table, so it comes back as -1 like any other unknown
// name.
int DisconnectModeFromName(const std::string& name) {
  for (const auto& e : kDisconnectModeNames)
    if (e.second == name) return e.first;
  return -1;
}

const std::string& CommSubTypeToName(int sub_type) {
  // Indexing a vector isn't range-checked, so both ends are tested first: 27 is the last valid
  // value, and 28 or -1 gives the empty name.
  if (sub_type < 0 || static_cast<size_t>(sub_type) >= kCommSubTypeNames.size()) return kNoName;
  return kCommSubTypeNames[sub_type];
}

bool IsAllowedAppId(uint16_t app_id) { return kAllowedAppIds.count(app_id) != 0; }

std::vector<uint16_t> AllowedAppIds() { return std::vector<uint16_t>(kAllowedAppIds.begin(), kAllowedAppIds.end()); }

// A mask of 6 gives {2, 4}, and 0 gives an empty list. A mask of 130 gives only {2}, because 128
// isn't listed.
std::vector<int> SplitDiscTypes(int mask) {
  std::vector<int> bits;
  for (int bit : AppDiscType::appDiscTypeList)
    if (mask & bit) bits.push_back(bit);
  return bits;
}

bool SecurityModeSatisfies(uint16_t stored, uint16_t requested) {
  // Tested before the ranks, so a mode without a rank still satisfies a request for the same mode.
  if (stored == requested) return true;
  auto s = AppSecurityModeRank.find(stored), r = AppSecurityModeRank.find(requested);
  if (s == AppSecurityModeRank.end() || r == AppSecurityModeRank.end()) return false;
  // A stored mode covers weaker requests but not stronger ones: rank 2 satisfies a request of rank
  // 1, while rank 1 doesn't satisfy rank 2.
  return s->second > r->second;
}

namespace AttributeDefs {
// These differ only in the first group, and the numbering skips 00000002, so an identifier can't
// be worked out from its position in this list.
const char ZEB_ATTR_UUID_LOCAL_VERSION[] = "00000000-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_APPS[] = "00000001-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_NAME[] = "00000003-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_ID_HASH[] = "00000004-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_DEVICE_TYPE[] = "00000005-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_ATTR6[] = "00000006-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_ATTR7[] = "00000007-09da-4bed-9652-f507366fcfc5";
const char ZEB_ATTR_UUID_LOCAL_ACCEPT_INVITATION_APPS[] = "00000008-09da-4bed-9652-f507366fcfc5";
}  // namespace AttributeDefs

namespace ZebIdentityEnum {
// Successes run from 0 upwards and errors from -1 downwards, so the sign separates them. Each
// error is the negated success code minus one: onAuthSuccess is 2 and onAuthError is -3.
const HandShakeAuthStatus HandShakeAuthStatus::GENERAL_SUCCESS{0, "generalSuccess"};
const HandShakeAuthStatus HandShakeAuthStatus::ON_CLIENT_HELLO_SUCCESS{1, "onClientHelloSuccess"};
const HandShakeAuthStatus HandShakeAuthStatus::ON_AUTH_SUCCESS{2, "onAuthSuccess"};
const HandShakeAuthStatus HandShakeAuthStatus::AUTH_CLIENT_SUCCESS{3, "authClientSuccess"};
const HandShakeAuthStatus HandShakeAuthStatus::AUTH_SERVER_SUCCESS{4, "authServerSuccess"};
const HandShakeAuthStatus HandShakeAuthStatus::GENERAL_ERROR{-1, "generalError"};
const HandShakeAuthStatus HandShakeAuthStatus::ON_CLIENT_HELLO_ERROR{-2, "onClientHelloError"};
const HandShakeAuthStatus HandShakeAuthStatus::ON_AUTH_ERROR{-3, "onAuthError"};
const HandShakeAuthStatus HandShakeAuthStatus::AUTH_CLIENT_ERROR{-4, "authClientError"};
const HandShakeAuthStatus HandShakeAuthStatus::AUTH_SERVER_ERROR{-5, "authServerError"};
}  // namespace ZebIdentityEnum

namespace MsgParam {
const char kResultCode[] = "MsgParam.ResultCode";
const char kConnLevel[] = "MsgParam.ConnLevel";
const char kServiceSecurityType[] = "MsgParam.ServiceSecurityType";
const char kCommType[] = "MsgParam.CommType";
const char kConnResult[] = "MsgParam.ConnResult";
const char kTimerAuto[] = "Timer.Auto";
const char kTimerAdvanced[] = "Timer.Advanced";
const char kRequestConnectionAll[] = "MsgRequestConnection.All";
const char kPayloadAll[] = "MsgPayload.All";
}  // namespace MsgParam

}  // namespace rux

namespace CommonConstant {
// A character array, so compare its text: == against another char pointer would compare addresses.
const char ERROR_MAC[] = "00:00:00:00:00:00";
}  // namespace CommonConstant
