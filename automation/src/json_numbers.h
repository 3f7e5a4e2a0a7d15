// Numbers read from peers' JSON, converted without undefined behaviour whatever their size.
#pragma once

#include <stdint.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "json.h"

// A JSON number as a 32-bit message id (integers wrap as unsigned 32-bit); a fraction is cut,
// a non-number or a float outside the id range throws.
inline uint32_t json_message_id(const json &v)
{
    if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<uint32_t>(v.get<int64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d >= 0 && d < 4294967296.0) return static_cast<uint32_t>(d);
        throw std::runtime_error("message id out of range");
    }
    // The library would read true as 1: only a number is an id.
    if (v.is_boolean()) throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    return v.get<uint32_t>();  // throws the JSON library's type error
}

// A bind address: an integer, kept to its low 32 bits as the hub does.
inline int json_address(const json &v)
{
    if (!v.is_number_integer()) throw std::runtime_error("address is not an integer");
    return static_cast<int>(static_cast<uint32_t>(v.get<int64_t>()));
}

// A JSON float in single precision, clamped to the largest finite single.
inline float json_single(const json &v)
{
    double d = v.get<double>();
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

// A JSON number that must lie in [lo, hi], as an int; a fraction is cut. Anything outside, however
// large, is reported as false before it is converted.
inline bool json_int_in(const json &v, int lo, int hi, int *out)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!(d >= lo && d < double(hi) + 1)) return false;
        *out = static_cast<int>(d);
        return true;
    }
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (hi < 0 || u > uint64_t(hi) || int64_t(u) < lo) return false;
        *out = static_cast<int>(u);
        return true;
    }
    int64_t i = v.get<int64_t>();  // throws the JSON library's type error for a non-number
    if (i < lo || i > hi) return false;
    *out = static_cast<int>(i);
    return true;
}

// A JSON number as a 64-bit integer (a fraction is cut); a float or unsigned value outside the
// range throws instead of being converted with undefined behaviour.
inline int64_t json_int64(const json &v)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw std::runtime_error("number out of range");
        return static_cast<int64_t>(d);
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) throw std::runtime_error("number out of range");
    return v.get<int64_t>();  // throws the JSON library's type error for a non-number
}

// The same as an int.
inline int json_int(const json &v)
{
    int64_t i = json_int64(v);
    if (i < INT32_MIN || i > INT32_MAX) throw std::runtime_error("number out of range");
    return static_cast<int>(i);
}
