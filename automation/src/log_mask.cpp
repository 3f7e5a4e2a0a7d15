#include "log_mask.h"

namespace {

// The method whose "params"."data" is a fragment of an encoded rule.
const char RULE_FRAME_METHOD[] = "hoVO.send_scene_data_frame";

bool is_secret(const std::string &key)
{
    return key == "token" || key == "parent_token";
}

// True when a "token" or "parent_token" member sits anywhere in v. Every value the engine logs
// was parsed within the nesting limit or built by the engine, so the walk stays shallow.
bool has_secret(const json &v)
{
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (is_secret(it.key()) || has_secret(it.value())) return true;
    } else if (v.is_array()) {
        for (const auto &e : v)
            if (has_secret(e)) return true;
    }
    return false;
}

// The rule fragment of a rule frame message, or null.
const json *rule_frame_data(const json &message)
{
    if (!message.is_object()) return nullptr;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || !method->is_string() || *method != RULE_FRAME_METHOD || params == message.end() ||
        !params->is_object())
        return nullptr;
    auto data = params->find("data");
    if (data == params->end() || !data->is_string()) return nullptr;
    return &*data;
}

void mask(json &v)
{
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_secret(it.key()))
                it.value() = "***";
            else
                mask(it.value());
        }
    } else if (v.is_array()) {
        for (auto &e : v) mask(e);
    }
}

bool needs_mask(const json &message)
{
    return rule_frame_data(message) != nullptr || has_secret(message);
}

// A masked copy; only called when needs_mask is true, so a message without secrets is printed
// as it stands, never copied.
std::string masked_copy_text(const json &message)
{
    json copy = message;
    mask(copy);
    if (rule_frame_data(copy)) {
        json &data = copy["params"]["data"];
        data = "(" + std::to_string(data.get_ref<const std::string &>().size()) + " bytes)";
    }
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string masked_text(const json &message)
{
    if (!needs_mask(message)) return message.dump(-1, ' ', false, json::error_handler_t::replace);
    return masked_copy_text(message);
}

std::string masked_text(const std::string &text)
{
    json parsed;
    try {
        parsed = parse_outside(text);
    } catch (const json::exception &) {
        return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    }
    // Unchanged texts are logged as they are sent.
    return needs_mask(parsed) ? masked_copy_text(parsed) : text;
}
