/*
 * Measures the nesting of raw text in one pass without recursion, and narrows parsed numbers to
 * int with a range check.
 */
#include "components/base/json_text.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace velk {

size_t JsonNestingDepth(const char* data, size_t length) {
  JsonStringTracker strings;
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t j = 0; j < length; ++j) {
    const char c = data[j];
    if (strings.inString(c)) continue;
    if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

int JsonToInt(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The negated test also catches NaN, which fails both comparisons. The upper bound is
    // exclusive, so 2147483647.9 passes and is cut to 2147483647.
    if (!(d >= static_cast<double>(INT_MIN) && d < static_cast<double>(INT_MAX) + 1.0)) {
      throw std::out_of_range("number out of the int range");
    }
    return static_cast<int>(d);
  }
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT_MAX)) throw std::out_of_range("number out of the int range");
  } else if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < INT_MIN || i > INT_MAX) throw std::out_of_range("number out of the int range");
  }
  return value.get<int>();
}

}  // namespace velk
