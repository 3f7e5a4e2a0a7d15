// 64-bit numbers from peers (times, data tokens, product ids): integers, and finite floats within
// range cut toward zero; anything else throws, so the caller gives the message up.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velk {

inline int64_t JsonToInt64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw std::out_of_range("number too large");
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; everything below it converts.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      throw std::out_of_range("number out of range");
    }
    return static_cast<int64_t>(d);
  }
  throw std::invalid_argument("not a number");
}

}  // namespace velk
