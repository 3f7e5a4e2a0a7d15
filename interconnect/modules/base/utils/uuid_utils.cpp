/*
 * Builds uuid texts from 16-bit ids and reads the ids back out of the first group, draws random
 * version-4 uuids, and checks or packs uuid texts. The Make functions and the id readers mirror
 * each other around that first group. GenerateUuid depends on RandomBytes, which either fills the
 * whole buffer or ends the process. UuidToBytes is looser than IsValidUuid: it looks at the number
 * of groups and their first character, not at their lengths.
 */
#include "base/utils/uuid_utils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"

namespace rux {

namespace {

const char* const kUuidUtilsTag = "uuid";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call it only for characters IsHex accepts; whatever is not a digit or a lower-case letter is
// computed as upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The uuid's first group read as a 32-bit hex number; false without a '-'.
bool FirstGroup(const std::string& uuid, uint32_t& value) {
  // Only the dash is required: a first group without hex digits reads as 0 and still counts as
  // success.
  size_t dash = uuid.find('-');
  if (dash == std::string::npos) return false;
  value = static_cast<uint32_t>(strtoul(uuid.substr(0, dash).c_str(), nullptr, 16));
  return true;
}

// Fills buf from the kernel's random source; getrandom blocks only until the pool is first ready.
// Kernels without getrandom are read through /dev/urandom.
void RandomBytes(uint8_t* buf, size_t len) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until the buffer is full; any other error leaves for the fallback.
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n >= 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got == len) return;
  // The fallback fills only the part still missing, and a short read counts as failure.
  FILE* f = fopen("/dev/urandom", "rbe");
  if (f && fread(buf + got, 1, len - got, f) == len - got) {
    fclose(f);
    return;
  }
  if (f) fclose(f);
  // No uuid without randomness: a predictable id naming a pairing exchange would be worse.
  RUX_LOGE(kUuidUtilsTag, "no random source: %d", errno);
  abort();
}

}  // namespace

std::string MakeRmiUuid(uint32_t high, uint32_t low) {
  // 36 characters of text and the terminating zero.
  char buf[37];
  // The masks keep each id to four digits, so the text length stays fixed: high 0x12 and low
  // 0x10003 start the text with "00120003".
  snprintf(buf, sizeof(buf), "%04x%04x-05d0-42ec-905e-c7b171cfc5cf", high & 0xFFFF, low & 0xFFFF);
  return buf;
}

std::string MakeAppUuid(uint32_t appId) {
  char buf[37];
  // The base is that of MakeAttrUuid, so an app uuid equals the attribute uuid with high id
  // 0xFFFF, and GetUuidHigh16 returns 0xFFFF for it.
  snprintf(buf, sizeof(buf), "ffff%04x-09da-4bed-9652-f507366fcfc5", appId & 0xFFFF);
  return buf;
}

std::string MakeAttrUuid(uint32_t high, uint32_t low) {
  char buf[37];
  snprintf(buf, sizeof(buf), "%04x%04x-09da-4bed-9652-f507366fcfc5", high & 0xFFFF, low & 0xFFFF);
  return buf;
}

uint16_t GetUuidHigh16(const std::string& uuid) {
  uint32_t v = 0;
  return FirstGroup(uuid, v) ? static_cast<uint16_t>(v >> 16) : 0;
}

uint16_t GetUuidLow16(const std::string& uuid) {
  uint32_t v = 0;
  return FirstGroup(uuid, v) ? static_cast<uint16_t>(v & 0xFFFF) : 0;
}

int ParseUuidIds(const std::string& uuid, uint16_t& high, uint16_t& low) {
  uint32_t v = 0;
  if (!FirstGroup(uuid, v)) return 0xFFFF;
  high = static_cast<uint16_t>(v >> 16);
  low = static_cast<uint16_t>(v & 0xFFFF);
  return 0;
}

std::string GenerateUuid() {
  // 31 hex digits and one variant digit, in the text form's order.
  uint8_t r[32];
  RandomBytes(r, sizeof(r));
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  int k = 0;
  // Spends one random byte per digit and keeps its low four bits; k runs on across the calls, so
  // no byte is used twice.
  auto hex = [&](int count) {
    for (int i = 0; i < count; ++i) s += kDigits[r[k++] & 15];
  };
  hex(8);
  s += '-';
  hex(4);
  s += "-4";
  hex(3);
  s += '-';
  // Picks one of 8, 9, a and b, the variant digit of a standard uuid: a random byte of 6 gives 6 &
  // 3 = 2 and so 'a'.
  s += kDigits[8 + (r[k++] & 3)];
  hex(3);
  s += '-';
  hex(12);
  return s;
}

std::string UuidToBytes(const std::string& uuid) {
  if (uuid.find('-') == std::string::npos) return std::string();
  std::vector<std::string> groups = SplitString(uuid, "-");
  if (groups.size() != 5) return std::string();
  uint64_t g[5];
  for (int i = 0; i < 5; ++i) {
    const std::string& t = groups[i];
    if (t.empty() || !IsHex(t[0])) return std::string();
    uint64_t v = 0;
    // Reading stops at the first character that is not hex, so what follows it in the group is
    // ignored.
    for (size_t j = 0; j < t.size() && IsHex(t[j]); ++j) v = (v << 4) | static_cast<uint64_t>(HexValue(t[j]));
    g[i] = v;
  }
  uint64_t hi = ((g[0] & 0xFFFFFFFFull) << 32) | (g[1] << 16) | g[2];
  uint64_t lo = ((g[3] & 0xFFFFull) << 48) | g[4];
  std::string out(16, '\0');
  for (int i = 0; i < 8; ++i) {
    // The most significant byte goes first, which keeps the order of the text: a uuid starting
    // "12345678" starts with the bytes 0x12, 0x34, 0x56, 0x78.
    out[i] = static_cast<char>(hi >> (56 - 8 * i));
    out[8 + i] = static_cast<char>(lo >> (56 - 8 * i));
  }
  return out;
}

bool IsValidUuid(const std::string& text) {
  size_t begin = 0, end = text.size();
  // Each brace is optional by itself; a text with only one of them passes too.
  if (begin < end && text[begin] == '{') ++begin;
  if (end > begin && text[end - 1] == '}') --end;
  static const int kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = begin;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= end || text[pos] != '-') return false;
      ++pos;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= end || !IsHex(text[pos])) return false;
    }
  }
  // Anything left after the twelfth digit of the last group makes the text invalid.
  return pos == end;
}

}  // namespace rux
