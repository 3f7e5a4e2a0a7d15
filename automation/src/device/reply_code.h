// The one integer a device call's reply comes down to, for every kind of port: an error's own
// integer code, the first failed item's code, or 0.
#pragma once

#include "json.h"

namespace device {

// Result code of an error reply without an integer "code".
constexpr int ERROR_WITHOUT_CODE = -10011;

inline int reply_code(const json &reply)
{
    if (!reply.is_object()) return 0;
    auto error = reply.find("error");
    if (error != reply.end()) {
        if (error->is_object()) {
            auto code = error->find("code");
            if (code != error->end() && code->is_number_integer()) return code->get<int>();
        }
        return ERROR_WITHOUT_CODE;
    }
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_array()) return 0;
    for (const auto &e : *result) {
        if (!e.is_object() || !e.contains("siid") || !e.contains("code")) continue;
        const json &code = e["code"];
        if (!code.is_number_integer()) return ERROR_WITHOUT_CODE;
        long long v = code.get<long long>();
        return v <= 0 ? int(v) : 0;
    }
    return 0;
}

}  // namespace device
