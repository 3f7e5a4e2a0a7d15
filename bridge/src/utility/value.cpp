/*
 * Converts between integers and the decimal text a Value holds, and between a Value and a JSON
 * string.
 */
#include "utility/value.h"

#include <cstdio>

namespace velk {
namespace {
std::string decimal(int number)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", number);
    return buf;
}
}  // namespace

Value::Value(int number) : empty_(false), text_(decimal(number)) {}

void Value::set(int number)
{
    text_ = decimal(number);
    empty_ = false;
}

int Value::asInt() const { return std::stoi(text_, nullptr, 10); }

bool operator==(const Value& a, const Value& b) { return a.equalTo(b); }
bool operator!=(const Value& a, const Value& b) { return !a.equalTo(b); }

void to_json(nlohmann::json& j, const Value& v) { j = v.asString(); }

// The result counts as set even for an empty string, so isEmpty() does not survive a round trip.
void from_json(const nlohmann::json& j, Value& v) { v = Value(j.get<std::string>()); }

}  // namespace velk
