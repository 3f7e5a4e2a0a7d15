/*
 * Stateless helpers that turn bytes into hex, cut a text at a whole UTF-8 sequence and take a text
 * apart at a separator. The string form of ToHexString forwards to the pointer form, and
 * SubstringBefore is the one function here that changes its argument.
 */
#include "base/utils/string_utils.h"

namespace rux {

std::string ToHexString(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "3f".
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::string ToHexString(const std::string& bytes) {
  return ToHexString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Utf8SafeCopy(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint8_t c = static_cast<uint8_t>(text[pos]);
    size_t len;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    } else if ((c & 0xFC) == 0xF8) {
      len = 5;
    } else if ((c & 0xFE) == 0xFC) {
      len = 6;
    } else {
      break;  // a continuation byte, 0xFE or 0xFF cannot lead
    }
    // A sequence running past the end is dropped whole: 'a', 0xE2, 0x82 gives len 3 with two bytes
    // left, so only "a" is returned.
    if (len > text.size() - pos) break;
    pos += len;
  }
  return text.substr(0, pos);
}

std::string SubstringBefore(std::string& text, const std::string& separator) {
  if (text.empty() || separator.empty()) return std::string();
  size_t at = text.find(separator);
  if (at == std::string::npos) return std::string();
  std::string before = text.substr(0, at);
  text.erase(0, at + separator.size());
  return before;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty() || separator.empty()) return pieces;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t at = text.find(separator, pos);
    if (at == std::string::npos) {
      // pos is 0 only before the first match, so this is the text without a separator. Otherwise
      // the rest is pushed, even when empty: "a,b," ends with pos equal to the size.
      if (pos == 0) break;
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, at - pos));
    pos = at + separator.size();
  }
  return pieces;
}

}  // namespace rux
