/*
 * Coerces loosely typed JSON values to integers or text and offers two small string helpers. The
 * two GetJsonValue readers find the member first, then switch on its stored type, sharing the same
 * integer wrap and the same narrowing of floats to single precision. JsonNumberToInt takes the
 * value itself, keeps double precision and reports a wrong type by throwing instead of returning a
 * default.
 */
#include "utility/utility.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>

#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "utility/Utility"

namespace velk {
namespace {

// The pointer refers into object and is valid only while that stays unchanged. A member holding
// null still gives a pointer, so callers handle null in their default case.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Keeps the bit pattern rather than saturating: 4294967295 becomes -1 and 4294967296 becomes 0.
int32_t low_32_bits(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

// The float as single precision; values beyond the float range become infinities, as the
// conversion on the device does.
float to_single(double d)
{
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// The range tests come before the cast because casting a float outside int is undefined. The upper
// test is against 2^31, since float cannot hold 2147483647; the lower one is strict because -2^31
// is itself a valid int.
int truncate_to_int(float f)
{
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (f < -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(f);
}

}  // namespace

int GetJsonValueInt(const nlohmann::json& object, const std::string& key)
{
    const nlohmann::json* m = member(object, key);
    if (!m) return 0;
    switch (m->type()) {
    case nlohmann::json::value_t::string:
        try {
            return std::stoi(m->get_ref<const std::string&>(), nullptr, 10);
        } catch (const std::exception& e) {
            VLOG(VLOG_ERROR, "Exception: %s", e.what());
            return 0;
        }
    case nlohmann::json::value_t::boolean:
        return m->get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
        return low_32_bits(static_cast<uint64_t>(m->get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
        return low_32_bits(m->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return truncate_to_int(to_single(m->get<double>()));
    default:
        return 0;
    }
}

std::string GetJsonValueString(const nlohmann::json& object, const std::string& key)
{
    try {
        const nlohmann::json* m = member(object, key);
        if (!m) return std::string();
        switch (m->type()) {
        case nlohmann::json::value_t::string:
            return m->get<std::string>();
        case nlohmann::json::value_t::boolean:
            return m->get<bool>() ? "1" : "0";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(low_32_bits(static_cast<uint64_t>(m->get<int64_t>())));
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(low_32_bits(m->get<uint64_t>()));
        case nlohmann::json::value_t::number_float: {
            double single = to_single(m->get<double>());
            // The first call only measures; the buffer gets one byte more for the terminator,
            // dropped again below. Rounding to single shows in the text: 16777217.0 gives
            // "16777216.000000".
            int n = snprintf(nullptr, 0, "%f", single);
            std::string text(static_cast<size_t>(n) + 1, '\0');
            snprintf(&text[0], text.size(), "%f", single);
            text.resize(static_cast<size_t>(n));
            return text;
        }
        default:
            return std::string();
        }
    } catch (const std::exception& e) {
        VLOG(VLOG_ERROR, "Exception: %s", e.what());
        return std::string();
    }
}

int JsonNumberToInt(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return low_32_bits(static_cast<uint64_t>(value.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
        return low_32_bits(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
        // Not narrowed to single, so 16777217.0 stays 16777217 here while GetJsonValueInt returns
        // 16777216.
        double d = value.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 2147483647.0) return std::numeric_limits<int>::max();
        if (d <= -2147483648.0) return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    default:
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    }
}

// Appends to out without clearing it. Neighbouring delimiters give empty pieces: "a,,b" split at
// "," adds "a", "" and "b". Empty text adds one empty piece, and empty delimiters add the whole
// text.
void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out)
{
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type at = delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// An empty part is found in any text.
bool exist_substring(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace velk

#undef PEMMIS_LOG_FILE
