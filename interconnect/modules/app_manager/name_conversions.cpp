/*
 * Thin forwards from the names the app manager uses to the runtime's constant tables, so the
 * values live in one place. IsAppIdAllowed is also the gate that registerApp applies to an app id.
 */
#include "app_manager/name_conversions.h"

#include "runtime/rux_constants.h"

namespace rux {
std::string AppCommTypeToString(int type) { return CommTypeToName(type); }
int AppCommTypeFromString(const std::string& name) { return CommTypeFromName(name); }
std::string DisconnectModeToString(int mode) { return DisconnectModeToName(mode); }
int DisconnectModeFromString(const std::string& name) { return DisconnectModeFromName(name); }
bool IsAppIdAllowed(uint16_t appId) { return IsAllowedAppId(appId); }
std::vector<uint16_t> GetAllowedAppIds() { return AllowedAppIds(); }
}  // namespace rux

// These four are global functions, hence the explicit rux:: on the table lookups.
std::string RUXAppConnTypeToString(int type) { return rux::ConnTypeToName(type); }
std::string RUXAppConnLevelToString(int level) { return rux::ConnLevelToName(level); }
std::string RUXVerifyStatusToString(int status) { return rux::VerifyStatusToName(status); }
std::string GetCommSettingKeyName(int subType) { return rux::CommSubTypeToName(subType); }
