// Numbers read from peers' JSON, converted without undefined behaviour whatever their size.
#pragma once

#include <stdint.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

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
