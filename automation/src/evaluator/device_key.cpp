/*
 * Splits rule keys made of a prefix, a model of three dotted parts and an item, and turns the item
 * into an event or property id. parse() picks the item's kind by its form: two numbers, one number
 * or a name; translateEvent and translateProperty map that kind to the matching id. A key that
 * does not fit the pattern is used whole as a name, whereas get_model_method, which separates
 * model from method, throws when dots are missing.
 */
#include "evaluator/device_key.h"

#include <ctype.h>

#include "evaluator/errors.h"

namespace evaluator {
namespace device_key {

namespace {

// Position just after the three model parts, or npos when the key has no such model.
size_t item_start(const std::string &key, const std::string &prefix)
{
    // For "event.a.b.c.2.1" and the prefix "event." the result is 12, where "2.1" starts. An empty
    // model part, or nothing after the third dot, gives npos.
    if (key.compare(0, prefix.size(), prefix) != 0) return std::string::npos;
    size_t at = prefix.size();
    for (int part = 0; part < 3; ++part) {
        size_t dot = key.find('.', at);
        if (dot == std::string::npos || dot == at) return std::string::npos;
        at = dot + 1;
    }
    if (at >= key.size()) return std::string::npos;
    return at;
}

// Reads a decimal number at pos; false when no digit is there.
bool read_number(const std::string &s, size_t &pos, uint16_t &out)
{
    if (pos >= s.size() || !isdigit(static_cast<unsigned char>(s[pos]))) return false;
    uint32_t v = 0;
    while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) {
        v = v * 10 + uint32_t(s[pos] - '0');
        // Keeps the low 16 bits at each step, so v * 10 + 9 cannot overflow 32 bits; 65537 reads
        // as 1.
        v &= 0xFFFF;
        ++pos;
    }
    out = uint16_t(v);
    return true;
}

std::string name_of(const std::string &key, size_t at)
{
    size_t end = at;
    while (end < key.size() && !isspace(static_cast<unsigned char>(key[end])) && end - at < ITEM_NAME_MAX) ++end;
    return key.substr(at, end - at);
}

}  // namespace

Item parse(const std::string &key, const std::string &prefix)
{
    Item item;
    size_t at = item_start(key, prefix);
    if (at == std::string::npos) {
        item.name = key;
        return item;
    }
    // "2.1" becomes Spec with 2 and 1, and "4100" becomes Number, while "12ab" and "2.x" end up as
    // names. The name is read from at, not pos, so digits already passed stay part of it.
    size_t pos = at;
    uint16_t first = 0, second = 0;
    if (read_number(key, pos, first)) {
        if (pos < key.size() && key[pos] == '.') {
            size_t p2 = pos + 1;
            if (read_number(key, p2, second)) {
                item.kind = Item::Spec;
                item.high = first;
                item.low = second;
                return item;
            }
        } else if (pos == key.size()) {
            item.kind = Item::Number;
            item.high = device::BLE_OBJECT_HIGH;
            item.low = first;
            return item;
        }
    }
    item.kind = Item::Name;
    item.name = name_of(key, at);
    // The name comes out empty when the item starts with white space; the full key then stands in
    // for it.
    if (item.name.empty()) {
        item.kind = Item::Whole;
        item.name = key;
    }
    return item;
}

device::EventId translateEvent(const std::string &key)
{
    Item item = parse(key, "event.");
    switch (item.kind) {
    case Item::Spec: return device::EventId::spec(item.high, item.low);
    case Item::Number: return device::EventId::ble(item.low);
    default: return device::EventId::named(item.name);
    }
}

device::PropertyId translateProperty(const std::string &key)
{
    Item item = parse(key, "prop.");
    switch (item.kind) {
    case Item::Spec: return device::PropertyId::spec(item.high, item.low);
    case Item::Number: return device::PropertyId::ble(item.low);
    default: return device::PropertyId::named(item.name);
    }
}

std::string itemText(const std::string &key)
{
    size_t at = item_start(key, "event.");
    if (at == std::string::npos) return std::string();
    return name_of(key, at);
}

void get_model_method(const std::string &key, std::string &model, std::string &method)
{
    size_t dots[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t d = key.find('.', at);
        if (d == std::string::npos) throw invalid_json(json(key), "Incompleted model in key");
        dots[i] = d;
        at = d + 1;
    }
    // "event.a.b.c.open" gives the model "a.b.c" and the method "event.open". Further dots stay in
    // the method: "event.a.b.c.2.1" gives "event.2.1".
    model = key.substr(dots[0] + 1, dots[3] - dots[0] - 1);
    method = key.substr(0, dots[0] + 1) + key.substr(dots[3] + 1);
}

}  // namespace device_key
}  // namespace evaluator
