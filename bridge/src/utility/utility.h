// Member readers that coerce one member of a parsed JSON object to an integer or to text, the
// splitter and the substring test shared by the hub link, the dispatcher and the device model.
// None of them throws; a value that is not an object has no members.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk {

// missing, null, object, array: 0; string: leading decimal number (0 and an ERROR line when there
// is none or it leaves 32 bits); boolean: 1/0; integer: its low 32 bits, signed; float: through
// single precision, truncated toward zero (saturated outside 32 bits).
int GetJsonValueInt(const nlohmann::json& object, const std::string& key);
// missing, null, object, array: empty; string: itself; boolean: "1"/"0"; integer: the decimal text
// of its low 32 bits, signed; float: through single precision with six decimals ("%f").
std::string GetJsonValueString(const nlohmann::json& object, const std::string& key);

// A JSON number as an integer: a float truncated toward zero (saturated outside 32 bits), an
// integer's low 32 bits. Anything else throws the library's type error "type must be number, but
// is " and the type's name.
int JsonNumberToInt(const nlohmann::json& value);

// Appends the pieces of text between any of the delimiter characters: k delimiters, k + 1 pieces.
void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);

bool exist_substring(const std::string& text, const std::string& part);

}  // namespace velk
