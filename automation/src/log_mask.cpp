#include "log_mask.h"

namespace {

// The method whose "params"."data" is a fragment of an encoded rule.
const char RULE_FRAME_METHOD[] = "hoVO.send_scene_data_frame";

// Masks in place; true when anything was masked.
bool mask(json &v)
{
    bool changed = false;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "token" || it.key() == "parent_token") {
                it.value() = "***";
                changed = true;
            } else {
                changed |= mask(it.value());
            }
        }
    } else if (v.is_array()) {
        for (auto &e : v) changed |= mask(e);
    }
    return changed;
}

bool mask_message(json &message)
{
    bool changed = mask(message);
    if (!message.is_object()) return changed;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || !method->is_string() || *method != RULE_FRAME_METHOD || params == message.end() ||
        !params->is_object())
        return changed;
    auto data = params->find("data");
    if (data == params->end() || !data->is_string()) return changed;
    *data = "(" + std::to_string(data->get_ref<const std::string &>().size()) + " bytes)";
    return true;
}

}  // namespace

std::string masked_text(const json &message)
{
    json copy = message;
    mask_message(copy);
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string masked_text(const std::string &text)
{
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    // Unchanged texts are logged as they are sent.
    return mask_message(parsed) ? parsed.dump(-1, ' ', false, json::error_handler_t::replace) : text;
}
