// Names of the runtime's enumerations as the app manager and its logs use them, over the constant
// tables.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rux {
std::string AppCommTypeToString(int type);             // "COMM_TYPE_NONE" for anything not one bit
int AppCommTypeFromString(const std::string& name);    // 0 for an empty or unknown name
std::string DisconnectModeToString(int mode);          // "Active", "Passive", else "None"
int DisconnectModeFromString(const std::string& name);  // 0, 1, else -1
bool IsAppIdAllowed(uint16_t appId);
std::vector<uint16_t> GetAllowedAppIds();  // ascending
}  // namespace rux

std::string RUXAppConnTypeToString(int type);    // "UNKNOWN" outside the table
std::string RUXAppConnLevelToString(int level);  // "BASIC", "ADVANCED", else "AUTO"
std::string RUXVerifyStatusToString(int status);
std::string GetCommSettingKeyName(int subType);  // empty above 27
