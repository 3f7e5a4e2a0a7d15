// Text functions of the runtime: lower-case hex, UTF-8-safe prefixes, splitting.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace rux {

// Two lower-case hex characters per byte.
std::string ToHexString(const uint8_t* bytes, size_t length);
std::string ToHexString(const std::string& bytes);
// The longest prefix that ends on a whole UTF-8 sequence, judged by lead bytes alone.
std::string Utf8SafeCopy(const std::string& text);
// The part before the first separator; that part and the separator are cut off text. Empty, text
// unchanged, when either is empty or the separator does not occur.
std::string SubstringBefore(std::string& text, const std::string& separator);
// The pieces between separators. A text without the separator gives no pieces at all; a trailing
// separator gives a last empty piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);

}  // namespace rux
