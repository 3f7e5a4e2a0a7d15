#include "json.h"

namespace {

// Position of the first bracket that opens level JSON_NESTING_MAX + 1, or length when none does.
// Brackets inside strings do not count; text that is not JSON is measured all the same.
size_t first_too_deep(const char *data, size_t length)
{
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > JSON_NESTING_MAX) return i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return length;
}

}  // namespace

json parse_outside(const char *data, size_t length)
{
    size_t at = first_too_deep(data, length);
    if (at < length) {
        throw json::parse_error::create(101, at + 1, "nested deeper than " + std::to_string(JSON_NESTING_MAX) + " levels",
                                        nullptr);
    }
    return json::parse(data, data + length);
}
