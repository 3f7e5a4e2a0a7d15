// Encoding is mbedtls's (the URL-safe form swaps three characters of its output). Decoding stays
// hand-written: peers send texts mbedtls_base64_decode refuses whole (the URL-safe alphabet, '.'
// pads, a padded group followed by more groups), and callers need the bytes decoded before a fault,
// where mbedtls returns none.
#include "base/crypto/base64.h"

#include <mbedtls/base64.h>

#include <algorithm>

#include "base/log/rux_log.h"

namespace {

const char* const kDecodeTag = "HandShakeSession";

// Value of a Base64 character of either alphabet; -1 for anything else.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool IsPad(char c) { return c == '=' || c == '.'; }

}  // namespace

std::string base64_encode(const uint8_t* bytes, size_t length, unsigned alphabet) {
  std::string out;
  if (length == 0 || bytes == nullptr) return out;
  size_t needed = 0;
  mbedtls_base64_encode(nullptr, 0, &needed, bytes, length);  // the size with its terminating zero
  out.resize(needed);
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written, bytes, length) != 0)
    return std::string();
  out.resize(written);
  if (alphabet & 0xFF) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '.' : c;
  }
  return out;
}

std::string base64_decode(const std::string& text) { return base64::decode(text, true); }

namespace base64 {

std::string encode(const std::string& bytes) {
  return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

std::string decode(const std::string& text, bool strip_newlines) {
  if (text.empty()) return std::string();
  if (strip_newlines) {
    std::string copy = text;
    copy.erase(std::remove(copy.begin(), copy.end(), '\n'), copy.end());
    return decode(copy, false);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t n = text.size();
  // Past the end reads as the terminating zero, which is invalid.
  auto at = [&](size_t i) { return i < n ? text[i] : '\0'; };
  for (size_t i = 0; i < n; i += 4) {
    char c[4] = {at(i), at(i + 1), at(i + 2), at(i + 3)};
    int v0 = Base64Value(c[0]);
    int v1 = Base64Value(c[1]);
    int bad = v0 < 0 ? 0 : v1 < 0 ? 1 : -1;
    if (bad < 0) {
      out += static_cast<char>((v0 << 2) | ((v1 >> 4) & 3));
      if (IsPad(c[2])) continue;
      int v2 = Base64Value(c[2]);
      if (v2 < 0) {
        bad = 2;
      } else {
        out += static_cast<char>((v1 << 4) | ((v2 >> 2) & 15));
        if (IsPad(c[3])) continue;
        int v3 = Base64Value(c[3]);
        if (v3 < 0) {
          bad = 3;
        } else {
          out += static_cast<char>((v2 << 6) + v3);
          continue;
        }
      }
    }
    size_t pos = i + static_cast<size_t>(bad);
    if (pos < n) {
      RUX_LOGE(kDecodeTag, "base64::decode Exception invalid character 0x%02x at %zu", static_cast<uint8_t>(c[bad]), pos);
    } else {
      RUX_LOGE(kDecodeTag, "base64::decode Exception text ends inside a group at %zu", pos);
    }
    break;
  }
  return out;
}

}  // namespace base64
