// Texts of the property result codes carried in answers.
#pragma once

#include <string>

namespace velk {
// The text of code, or the empty text for a code that has none.
std::string GetErrcodeString(int code);
}  // namespace velk
