// Numbers of cloud call parameters as the control classes read them: JSON numbers (floats
// truncated toward zero) or decimal texts, refused with an exception when they do not fit, so a
// handler turns a bad parameter into its failure code instead of writing a wrapped value.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {
namespace control {

// A JSON number as a signed 64-bit integer; std::invalid_argument for anything else,
// std::out_of_range for a float outside the range.
int64_t NumberAsInt64(const nlohmann::json& v);
// A JSON number as an unsigned 64-bit integer; negative values are out of range.
uint64_t NumberAsUint64(const nlohmann::json& v);
// A whole text of decimal digits (leading blanks allowed, no sign) as an unsigned 64-bit integer.
uint64_t DecimalTextAsUint64(const std::string& text);
// A whole text of decimal digits with an optional sign (leading blanks allowed) as a signed
// 64-bit integer.
int64_t DecimalTextAsInt64(const std::string& text);

}  // namespace control
}  // namespace velk
