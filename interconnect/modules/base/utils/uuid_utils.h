// Uuid texts of the runtime: attribute, app and RMI uuids carry two 16-bit ids in their first group
// over a fixed base; GenerateUuid gives random version-4 uuids, which name pairing exchanges on the
// wire and so come from the system's random source.
#pragma once

#include <stdint.h>

#include <string>

namespace rux {

std::string MakeRmiUuid(uint32_t high, uint32_t low);
std::string MakeAppUuid(uint32_t appId);
std::string MakeAttrUuid(uint32_t high, uint32_t low);
// The upper or lower 16 bits of the hex number before the first '-'; 0 without a '-'.
uint16_t GetUuidHigh16(const std::string& uuid);
uint16_t GetUuidLow16(const std::string& uuid);
// 0 with both halves filled; 0xFFFF, outputs untouched, without a '-'.
int ParseUuidIds(const std::string& uuid, uint16_t& high, uint16_t& low);
std::string GenerateUuid();
// The 16 bytes of a uuid text; empty unless it has exactly five groups, each starting with a hex
// digit.
std::string UuidToBytes(const std::string& uuid);
// 8-4-4-4-12 hex digits of either case, optionally with a leading '{' and a trailing '}'.
bool IsValidUuid(const std::string& text);

}  // namespace rux
