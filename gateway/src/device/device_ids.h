// Device ids and IEEE addresses become store keys and file names: only these strict forms may.
#pragma once

#include <string>

namespace velk {

// "velk." followed by 1 to 16 lower-case hexadecimal digits.
bool IsValidZigbeeDid(const std::string& did);
// 1 to 16 lower-case hexadecimal digits.
bool IsValidMac(const std::string& mac);

}  // namespace velk
