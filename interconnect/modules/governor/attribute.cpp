/*
 * Derives an attribute's service and characteristic numbers from fixed positions of its uuid text
 * at construction.
 */
#include "governor/attribute.h"

namespace rux {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// uuid[from, from + count) read as hex up to the first character that is not a hex digit.
int32_t HexPrefix(const std::string& uuid, size_t from, size_t count) {
  // Unsigned, since eight digits fill all 32 bits: "FFFFFFFF" comes out as -1. A bad digit keeps
  // what was read before it, so "12g4" gives 0x12, or 18.
  uint32_t value = 0;
  for (size_t i = from; i < uuid.size() && i < from + count; ++i) {
    int d = HexDigit(uuid[i]);
    if (d < 0) break;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t Attribute::ParseServiceNumber(const std::string& uuid) { return HexPrefix(uuid, 0, 4); }

int32_t Attribute::ParseCharacteristicNumber(const std::string& uuid) { return HexPrefix(uuid, 4, 8); }

Attribute::Attribute(const std::string& text) : Attribute(text, 0, 0, 0) {}

// appId is computed from serviceNumber, which works because the class declares serviceNumber first
// and members are initialised in declaration order.
Attribute::Attribute(const std::string& text, uint32_t h, int props, int perms)
    : uuid(text),
      serviceNumber(ParseServiceNumber(text)),
      characteristicNumber(ParseCharacteristicNumber(text)),
      handle(h),
      properties(props),
      permissions(perms),
      appId(serviceNumber != 0 ? serviceNumber : 0) {}

}  // namespace rux
