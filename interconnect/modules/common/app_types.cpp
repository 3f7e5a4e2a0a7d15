/*
 * Gives the app layer's lookups their bodies by forwarding to the constant tables, after narrowing
 * unsigned arguments to the int those tables take. Values that do not fit are passed as -1 to get
 * the table's fallback name. The version tests on endpoints all reduce to the two comparisons of
 * major and minor.
 */
#include "common/app_types.h"

#include <limits>

#include "identity/endpoint.h"

namespace rux {

const std::string& AppCommTypeToString(uint32_t type) {
  // Above int32 no value is a single comm bit; the table's fallback names it.
  return CommTypeToName(type > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1
                                                                                          : static_cast<int>(type));
}

uint32_t AppCommTypeFromString(const std::string& name) { return static_cast<uint32_t>(CommTypeFromName(name)); }
const std::string& DisconnectModeToString(int32_t mode) { return DisconnectModeToName(mode); }
int32_t DisconnectModeFromString(const std::string& name) { return DisconnectModeFromName(name); }
bool IsAppIdAllowed(uint16_t appId) { return IsAllowedAppId(appId); }

std::vector<uint16_t> GetAllowedAppIds() {
  // Built once, on the first call; the caller gets a copy it may change.
  static const std::vector<uint16_t> ids = AllowedAppIds();
  return ids;
}

// 1.3 fails, 1.4 and 2.0 pass, and 0.9 fails because a minor counts only under major 1.
bool IsVersionAtLeast14(int32_t major, int32_t minor) { return major > 1 || (major == 1 && minor > 3); }
bool IsVersionAtLeast15(int32_t major, int32_t minor) { return major > 1 || (major == 1 && minor > 4); }

bool IsVersionAtLeast14(const std::shared_ptr<Endpoint>& ep) { return IsVersionAtLeast14(ep->verMajor, ep->verMinor); }

}  // namespace rux

// Reads through ep without a test, so the pointer must not be empty.
bool IsEndpointVersion15OrHigher(const std::shared_ptr<rux::Endpoint>& ep) {
  return rux::IsVersionAtLeast15(ep->verMajor, ep->verMinor);
}

const std::string& RUXAppConnTypeToString(int32_t type) { return rux::ConnTypeToName(type); }
const std::string& RUXAppConnLevelToString(int32_t level) { return rux::ConnLevelToName(level); }
const std::string& RUXVerifyStatusToString(int32_t status) { return rux::VerifyStatusToName(status); }

const std::string& GetCommSettingKeyName(uint32_t item) {
  // 27 is WIFI_IS_AP, the last item; an item added to the enum needs this bound raised too.
  return rux::CommSubTypeToName(item > 27 ? -1 : static_cast<int>(item));
}
