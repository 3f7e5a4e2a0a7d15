// The two errors of building a rule: cloud JSON that does not compile, and a stored message that
// cannot be turned back into parts.
#pragma once

#include <stdexcept>
#include <string>

#include "json.h"
#include "log_mask.h"

namespace evaluator {

// The text is the message, ":" and the offending value as compact JSON, with the values of
// device tokens ("token", "parent_token") shown as "***": the text is logged and answered.
class invalid_json : public std::runtime_error {
public:
    invalid_json(const json &value, const std::string &message) : std::runtime_error(message + ":" + masked_text(value))
    {
    }
    invalid_json(const json &value, const char *message) : invalid_json(value, std::string(message)) {}
};

// The text is the message alone.
class invalid_serialize : public std::runtime_error {
public:
    explicit invalid_serialize(const std::string &message) : std::runtime_error(message) {}
};

// A JSON member read for compiling: a missing member is refused with invalid_json instead of
// being read through a const accessor.
inline const json &required_member(const json &object, const char *name)
{
    if (!object.is_object() || !object.contains(name)) throw invalid_json(object, std::string("Missing '") + name + "'");
    return object.at(name);
}

// A required member that must be a string (the JSON library's type error otherwise).
inline const std::string &required_string(const json &object, const char *name)
{
    return required_member(object, name).get_ref<const std::string &>();
}

}  // namespace evaluator
