// Building condition trees from the cloud's JSON and from the stored message, and the rewrite of
// three device event keys into property keys.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include "evaluator/conditions.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "json_numbers.h"

namespace evaluator {
namespace condition {

using boost::algorithm::ends_with;
using boost::algorithm::replace_first;
using boost::algorithm::starts_with;

// Rewrites c in place, and must run before compileJson looks at the key's prefix: a key turned
// into "prop." becomes a DeviceProp, while one left as "event." becomes a constant False.
void Condition::specical_case_event_to_prop(json &c)
{
    std::string key = c["key"].get<std::string>();
    if (starts_with(key, "event.velk.lock.wzk")) {
        if (ends_with(key, "reverse_locked") || ends_with(key, "square_locked")) replace_first(key, "event", "prop");
    } else if (starts_with(key, "event.velk.sensor_motion")) {
        if (ends_with(key, "no_motion")) {
            // The duration moves from the value into the key: no_motion with value 120 becomes
            // no_motion_120 with value 1. A duration outside the list, such as 90, keeps the plain
            // no_motion key, also with value 1.
            int v = json_int(c["value"]);
            replace_first(key, "event", "prop");
            switch (v) {
            case 60: case 120: case 300: case 600: case 1200: case 1800:
                replace_first(key, "no_motion", "no_motion_" + std::to_string(v));
                break;
            default:
                break;
            }
            c["value"] = 1;
        }
    } else if (starts_with(key, "event.velk.sensor_magnet")) {
        // Every key of this family becomes a property, even one with none of the endings below.
        // For example, "event.velk.sensor_magnet.open" ends up as "prop.velk.sensor_magnet.status"
        // with the value "open".
        replace_first(key, "event", "prop");
        if (ends_with(key, "open")) {
            replace_first(key, "open", "status");
            c["value"] = "open";
        } else if (ends_with(key, ".close")) {
            // The dot in the ending keeps "no_close" out of this branch; without it such a key
            // would be rewritten as a status.
            replace_first(key, "close", "status");
            c["value"] = "close";
        } else if (ends_with(key, "no_close")) {
            if (c["value"] == "") c["value"] = 60;
        }
    }
    c["key"] = key;
}

std::unique_ptr<Condition> Condition::compileJson(Rule &rule, json &c)
{
    if (c.is_object() && c.contains("express")) {
        int express = json_int(c["express"]);
        json attr = c.contains("attr") ? c["attr"] : json();
        // A missing or empty "attr" is true whatever "express" says, even -2 or an unsupported
        // number. This also keeps a Combinator without children from being built here, which would
        // have no child answer to settle on.
        if (attr.empty()) return std::make_unique<True>(rule);
        switch (express) {
        case -1: return std::make_unique<True>(rule);
        case -2: return std::make_unique<False>(rule);
        case 0:
        case 1:
            if (!attr.is_array()) throw invalid_json(attr, "'attr' is not an array");
            // A group of one is the same as its only member, so no And or Or is built around it.
            // The child is copied because compiling may rewrite its key and value.
            if (attr.size() == 1) {
                json only = attr[0];
                return compileJson(rule, only);
            }
            if (express == 0) return std::make_unique<And>(rule, attr);
            return std::make_unique<Or>(rule, attr);
        default:
            throw invalid_json(c["express"], "Unsupported 'express'");
        }
    }
    if (c.is_object() && c.contains("value")) {
        required_member(c, "key");
        required_member(c, "did");
        specical_case_event_to_prop(c);
        std::string key = c["key"].get<std::string>();
        if (starts_with(key, "prop.")) return std::make_unique<DeviceProp>(rule, c);
        if (starts_with(key, "event.")) {
            Logger::plainErrorLine(
                "FIXME: We currently do not support event condition, so the condition is treated as FALSE.");
            // The rule still compiles and this condition answers false, whereas a key with any
            // other prefix makes the whole compilation throw.
            return std::make_unique<False>(rule);
        }
        throw std::logic_error("Unsupported device condition '" + key + "'");
    }
    throw invalid_json(c, "Neither 'express' or 'src' is not found in condition");
}

std::unique_ptr<Condition> Condition::deserialize(Rule &rule, const protobuf::Condition &m)
{
    // Recurses through the stored tree in order. A throw from any depth discards the children
    // already built, as the vector owns them.
    auto children = [&rule](const google::protobuf::RepeatedPtrField<protobuf::Condition> &list) {
        std::vector<std::unique_ptr<Condition>> out;
        for (const auto &c : list) out.push_back(deserialize(rule, c));
        return out;
    };
    switch (m.c_case()) {
    case protobuf::Condition::kCAnd: return std::make_unique<And>(rule, children(m.c_and().conditions()));
    case protobuf::Condition::kCOr: return std::make_unique<Or>(rule, children(m.c_or().conditions()));
    // This kind comes only from the stored form; compileJson builds none.
    case protobuf::Condition::kRealTimeRange: return std::make_unique<RealTimeRange>(rule, m.real_time_range());
    case protobuf::Condition::kCTrue: return std::make_unique<True>(rule);
    case protobuf::Condition::kCFalse: return std::make_unique<False>(rule);
    case protobuf::Condition::kDeviceProp: return std::make_unique<DeviceProp>(rule, m.device_prop());
    // A message with no member set also lands here, so an empty stored condition is refused rather
    // than taken as true.
    default: {
        std::string text = (boost::format("Unexpected condition type(%d) in protobuf message") % int(m.c_case())).str();
        Logger::plainErrorLine(text);
        throw invalid_serialize(text);
    }
    }
}

}  // namespace condition
}  // namespace evaluator
