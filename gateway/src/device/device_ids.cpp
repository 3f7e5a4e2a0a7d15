/*
 * Checks ids character by character, so that only a strict lower-case hexadecimal form passes.
 */
#include "device/device_ids.h"

namespace velk {

namespace {
bool IsHexDigits(const std::string& text, size_t from) {
  // Neither caller passes a `from` beyond the end, so this unsigned difference cannot wrap.
  const size_t n = text.size() - from;
  if (n < 1 || n > 16) return false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

bool IsValidZigbeeDid(const std::string& did) {
  return did.compare(0, 5, "velk.") == 0 && did.size() > 5 && IsHexDigits(did, 5);
}

bool IsValidMac(const std::string& mac) { return !mac.empty() && IsHexDigits(mac, 0); }

}  // namespace velk
