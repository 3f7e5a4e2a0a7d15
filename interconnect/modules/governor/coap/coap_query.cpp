/*
 * Takes apart the queries and resource names of attribute requests, and builds the same names from
 * a handle. StartsWith checks the fixed prefix and hands on the position behind it, from which the
 * field is read. A mismatch gives false or -1.
 */
#include "governor/coap/coap_query.h"

#include <ctype.h>
#include <stdint.h>

namespace rux {
namespace coapgov {
namespace {

constexpr const char* kResourcePrefix = "gatt-characteristics-";
constexpr const char* kValueSuffix = "-value";

bool StartsWith(const std::string& text, const char* prefix, size_t* pos) {
  std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  *pos = p.size();
  return true;
}

// Decimal digits from pos as a non-negative int; false for none or above INT32_MAX.
bool ReadQueryHandle(const std::string& text, size_t* pos, int* value) {
  size_t start = *pos;
  int64_t v = 0;
  while (*pos < text.size() && isdigit(static_cast<unsigned char>(text[*pos]))) {
    v = v * 10 + (text[*pos] - '0');
    // Checked after every digit, so v stays far below the int64_t limit however long the input is:
    // 2147483648 is refused at its tenth digit.
    if (v > INT32_MAX) return false;
    ++*pos;
  }
  *value = static_cast<int>(v);
  return *pos > start;
}

}  // namespace

bool ParseUuidQuery(const std::string& query, std::string* uuid) {
  size_t at = query.find("uuid");
  if (at == std::string::npos) return false;
  // Skips "uuid" and one separator, whatever it is: "uuid=ab" gives "ab". A bare "uuid" gives an
  // empty text and still succeeds.
  size_t from = at + 5;
  *uuid = from < query.size() ? query.substr(from) : std::string();
  return true;
}

bool ParseWriteQuery(const std::string& query, WriteQuery* out) {
  *out = WriteQuery();
  size_t pos;
  if (!StartsWith(query, "role=", &pos)) return false;
  size_t end = query.find('&', pos);
  if (end == std::string::npos) end = query.size();
  if (end == pos) return false;
  out->role = query.substr(pos, end - pos);
  // An overlong role is flagged and parsing goes on, so the caller can tell it from a malformed
  // query.
  if (out->role.size() > kMaxRoleLength) out->too_long = true;
  if (query.compare(end, 6, "&port=") != 0) return true;
  size_t digits = end + 6;
  size_t stop = digits;
  while (stop < query.size() && isdigit(static_cast<unsigned char>(query[stop]))) ++stop;
  out->port = query.substr(digits, stop - digits);
  if (out->port.size() > kMaxPortDigits) out->too_long = true;
  return true;
}

bool ParseNotifyQuery(const std::string& query, int* notify) {
  size_t pos;
  if (!StartsWith(query, "notify=", &pos)) return false;
  while (pos < query.size() && isspace(static_cast<unsigned char>(query[pos]))) ++pos;
  bool negative = false;
  if (pos < query.size() && (query[pos] == '+' || query[pos] == '-')) negative = query[pos++] == '-';
  size_t start = pos;
  int64_t v = 0;
  while (pos < query.size() && isdigit(static_cast<unsigned char>(query[pos]))) {
    v = v * 10 + (query[pos] - '0');
    // Lets the magnitude reach 2147483648, which is valid with a minus sign. Without one, the
    // range check after the sign is applied refuses it.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    ++pos;
  }
  if (pos == start) return false;
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *notify = static_cast<int>(v);
  return true;
}

int ParseWriteResourceHandle(const std::string& name) {
  size_t pos;
  int handle;
  if (!StartsWith(name, kResourcePrefix, &pos) || !ReadQueryHandle(name, &pos, &handle)) return -1;
  // The whole remainder must equal the suffix: "gatt-characteristics-12-value" gives 12, and with
  // anything after it -1.
  return name.compare(pos, std::string::npos, kValueSuffix) == 0 ? handle : -1;
}

int ParseNotifyResourceHandle(const std::string& name) {
  size_t pos;
  int handle;
  if (!StartsWith(name, kResourcePrefix, &pos) || !ReadQueryHandle(name, &pos, &handle)) return -1;
  return pos == name.size() ? handle : -1;
}

std::string WriteResourceName(unsigned handle) {
  return kResourcePrefix + std::to_string(handle) + kValueSuffix;
}

std::string NotifyResourceName(unsigned handle) { return kResourcePrefix + std::to_string(handle); }

}  // namespace coapgov
}  // namespace rux
