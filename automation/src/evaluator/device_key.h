// Device keys of triggers and conditions: "event." or "prop.", a three-part model and an item.
// The item is a spec pair "S.N", a single number, or a name; a key of another shape stands for
// itself as a whole name.
#pragma once

#include <stdint.h>

#include <string>

#include "device/ids.h"

namespace evaluator {
namespace device_key {

// Longest name item kept (the rest of the item is cut).
constexpr size_t ITEM_NAME_MAX = 63;

struct Item {
    enum Kind { Spec, Number, Name, Whole } kind = Whole;
    uint16_t high = 0;
    uint16_t low = 0;
    std::string name;  // Name: the item; Whole: the entire key
};

// Parses the key after the given prefix ("event." or "prop.").
Item parse(const std::string &key, const std::string &prefix);

device::EventId translateEvent(const std::string &key);
device::PropertyId translateProperty(const std::string &key);

// The item of an event key as text (after the model, up to the first white space, at most
// ITEM_NAME_MAX characters); empty when the key has no model.
std::string itemText(const std::string &key);

// model: between the first and the fourth dot; method: up to and including the first dot, then
// the text after the fourth dot. Throws invalid_json "Incompleted model in key".
void get_model_method(const std::string &key, std::string &model, std::string &method);

}  // namespace device_key
}  // namespace evaluator
