#include "base/crypto/base64.h"

#include <algorithm>

#include "base/log/rux_log.h"

namespace {

const char* const kDecodeTag = "HandShakeSession";
const char kAlphabets[2][65] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};
const char kPads[2] = {'=', '.'};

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
  const int row = (alphabet & 0xFF) ? 1 : 0;
  const char* a = kAlphabets[row];
  const char pad = kPads[row];
  std::string out;
  if (length == 0 || bytes == nullptr) return out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    uint8_t b0 = bytes[i];
    out += a[b0 >> 2];
    if (i + 1 >= length) {
      out += a[(b0 & 3) << 4];
      out += pad;
      out += pad;
      break;
    }
    uint8_t b1 = bytes[i + 1];
    out += a[((b0 & 3) << 4) + (b1 >> 4)];
    if (i + 2 >= length) {
      out += a[(b1 & 15) << 2];
      out += pad;
      break;
    }
    uint8_t b2 = bytes[i + 2];
    out += a[((b1 & 15) << 2) + (b2 >> 6)];
    out += a[b2 & 63];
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
