// Building triggers from the cloud's trigger JSON and from the stored message, and the rewrite of
// a few device event keys that the rules treat as property changes.
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "evaluator/crontab.h"
#include "evaluator/errors.h"
#include "evaluator/events.h"
#include "evaluator/rule.h"
#include "json_numbers.h"

namespace evaluator {
namespace event {

using boost::algorithm::ends_with;
using boost::algorithm::replace_first;
using boost::algorithm::starts_with;

protobuf::Event User::serialize() const
{
    protobuf::Event e;
    e.mutable_user()->set_key(key);
    return e;
}

// Edits the trigger in place before compileJson picks the trigger class by the key's prefix, so
// turning "event" into "prop" here also changes the class. A key of no listed family is written
// back unchanged.
void Event::specical_case_event_to_prop(json &trigger)
{
    std::string key = trigger["key"].get<std::string>();
    if (!key.empty()) {
        if (starts_with(key, "event.velk.lock.wzk")) {
            if (ends_with(key, "reverse_locked") || ends_with(key, "square_locked")) replace_first(key, "event", "prop");
        } else if (starts_with(key, "event.velk.sensor_motion")) {
            if (ends_with(key, "no_motion")) {
                // Read before the value is overwritten below. A key ending in "no_motion" with 300
                // becomes a "prop" key ending in "no_motion_300" with value 1; a number that is
                // not listed, such as 90, adds no suffix, but the value still becomes 1.
                int v = json_int(trigger["value"]);
                replace_first(key, "event", "prop");
                switch (v) {
                case 60: case 120: case 300: case 600: case 1200: case 1800:
                    replace_first(key, "no_motion", "no_motion_" + std::to_string(v));
                    break;
                default:
                    break;
                }
                trigger["value"] = 1;
            }
        } else if (starts_with(key, "event.velk.sensor_magnet")) {
            // Applies to each key of this family, whichever item follows.
            replace_first(key, "event", "prop");
            if (ends_with(key, "open")) {
                trigger["value"] = "open";
                replace_first(key, "open", "status");
            } else if (ends_with(key, ".close")) {
                trigger["value"] = "close";
                replace_first(key, "close", "status");
            } else if (ends_with(key, "no_close") && trigger["value"] == "") {
                trigger["value"] = 60;
            }
        }
    }
    trigger["key"] = key;
}

std::unique_ptr<Event> Event::compileJson(Rule &rule, json &trigger)
{
    if (trigger.is_null()) trigger = json::object();
    // A missing "src" is read as null here and throws the JSON library's type error.
    std::string src = trigger["src"].get<std::string>();
    if (src == "user") {
        return std::make_unique<User>(rule, required_member(trigger, "key").get<std::string>());
    }
    if (src == "timer") return std::make_unique<RealTime>(rule, trigger);
    if (src != "device") throw invalid_json(trigger["src"], "EventBase: unsupported 'src'");
    // Checked before the rewrite, whose operator[] would insert a missing member as null instead
    // of refusing it.
    required_member(trigger, "key");
    required_member(trigger, "did");
    required_member(trigger, "value");
    specical_case_event_to_prop(trigger);
    // Read again because the rewrite may have changed the prefix.
    std::string key = trigger["key"].get<std::string>();
    if (starts_with(key, "event.")) return std::make_unique<DeviceEvent>(rule, trigger);
    if (starts_with(key, "prop.")) return std::make_unique<DevicePropertyChange>(rule, trigger);
    throw invalid_json(trigger, "The 'key' does not start with 'event.' or 'prop.'");
}

// No key rewrite is needed, since serialize stored the key as already rewritten. An unset or
// unknown kind throws.
std::unique_ptr<Event> Event::deserialize(Rule &rule, const protobuf::Event &message)
{
    switch (message.e_case()) {
    case protobuf::Event::kUser: return std::make_unique<User>(rule, message.user().key());
    case protobuf::Event::kRealtime: return std::make_unique<RealTime>(rule, message.realtime());
    case protobuf::Event::kDeviceEvent: return std::make_unique<DeviceEvent>(rule, message.device_event());
    case protobuf::Event::kDevicePropChange: return std::make_unique<DevicePropertyChange>(rule, message.device_prop_change());
    default: throw invalid_serialize("Unsupported event.");
    }
}

}  // namespace event
}  // namespace evaluator
