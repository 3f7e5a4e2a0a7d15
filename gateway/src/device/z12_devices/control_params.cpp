/*
 * Converts JSON numbers and decimal texts to 64-bit integers and throws instead of wrapping or
 * clamping. The JSON readers go by the stored number kind, unsigned, signed or float, and check
 * the range before each cast that could lose the value. The text readers check the first
 * characters themselves, then leave the digits to the C library.
 */
#include "device/z12_devices/control_params.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace velk {
namespace control {

namespace {

size_t SkipBlanks(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

int64_t NumberAsInt64(const nlohmann::json& v) {
  // Asked first because the library's is_number_integer() is true for unsigned numbers as well;
  // 9223372036854775808 would otherwise pass without the range check.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) throw std::out_of_range("number out of range");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive because 2^63 itself does not fit. The negated form also refuses
    // NaN, for which both comparisons are false.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) throw std::out_of_range("number out of range");
    return static_cast<int64_t>(d);
  }
  throw std::invalid_argument("not a number: " + v.dump());
}

uint64_t NumberAsUint64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) throw std::out_of_range("negative number");
    return static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Values between -1 and 0 pass and truncate to 0: -0.5 gives 0, -1.0 is refused.
    if (!(d > -1.0 && d < 18446744073709551616.0)) throw std::out_of_range("number out of range");
    return static_cast<uint64_t>(d);
  }
  throw std::invalid_argument("not a number: " + v.dump());
}

uint64_t DecimalTextAsUint64(const std::string& text) {
  const size_t start = SkipBlanks(text);
  // strtoull would accept a sign and turn "-1" into the largest value, so the first character must
  // be a digit.
  if (start == text.size() || !std::isdigit(static_cast<unsigned char>(text[start]))) {
    throw std::invalid_argument("not an unsigned decimal number: " + text);
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str() + start, &end, 10);
  if (errno == ERANGE) throw std::out_of_range("number out of range: " + text);
  if (*end != '\0') throw std::invalid_argument("not an unsigned decimal number: " + text);
  return v;
}

int64_t DecimalTextAsInt64(const std::string& text) {
  const size_t start = SkipBlanks(text);
  size_t digits = start;
  // At most one sign is skipped, so "+-5" fails the digit test below.
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  if (digits == text.size() || !std::isdigit(static_cast<unsigned char>(text[digits]))) {
    throw std::invalid_argument("not a decimal number: " + text);
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str() + start, &end, 10);
  if (errno == ERANGE) throw std::out_of_range("number out of range: " + text);
  if (*end != '\0') throw std::invalid_argument("not a decimal number: " + text);
  return v;
}

}  // namespace control
}  // namespace velk
