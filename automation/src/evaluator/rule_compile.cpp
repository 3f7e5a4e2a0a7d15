// Compiling the cloud's rule JSON into a rule that is built but not yet activated: ordinary rules,
// the two halves of a timer scene, and timers moved from the cloud's UTC+8 to the local zone.

#include <boost/format.hpp>

#include "evaluator/actions.h"
#include "evaluator/conditions.h"
#include "evaluator/crontab.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "evaluator/time_watchers.h"
#include "json_numbers.h"

namespace evaluator {

namespace {

// What a timer scene compile throws for a half that is switched off.
constexpr int HALF_SWITCHED_OFF = -2;

// Folds the collected conditions into the single one a rule holds. An empty list gives a True, so
// a rule without restrictions is never held back; a lone entry is handed over as it is, without an
// And around it.
std::unique_ptr<condition::Condition> combine(Rule &rule, std::vector<std::unique_ptr<condition::Condition>> list)
{
    if (list.empty()) return std::make_unique<condition::True>(rule);
    if (list.size() == 1) return std::move(list.front());
    return std::make_unique<condition::And>(rule, std::move(list));
}

// Members read through the non-const operator[] appear as null when absent, so absent, null, {}
// and [] are all treated alike. An empty string, 0 or false does not count as empty.
bool empty_value(const json &v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// Accepts the integer 0 and the text "0"; false and 0.0 are not zero here.
bool zero_value(const json &v)
{
    return (v.is_number_integer() && v.get<int64_t>() == 0) || (v.is_string() && v.get<std::string>() == "0");
}

// Builds one half of a timer scene as a rule of its own. The on half keeps the scene's id and the
// off half takes id + 1, so scene 41 yields rules 41 and 42. The scene also serves as scratch
// space: its key and payload are overwritten for the half being built.
std::unique_ptr<Rule> compile_timer_half(Env &env, json &scene, bool on)
{
    const char *enable = on ? "enable_timer_on" : "enable_timer_off";
    uint64_t id = required_member(scene, "us_id").get<uint64_t>();
    auto rule = std::make_unique<Rule>(env, static_cast<unsigned long long>(on ? id : id + 1));
    rule->setTimestamp(json_int64(required_member(scene, "timestamp")));
    if (scene.contains("src")) rule->setSrc(scene["src"].get<std::string>());
    rule->setType(on ? Rule::TIMER_ON : Rule::TIMER_OFF);

    const json &all = scene["enable_timer"];
    if (empty_value(all)) throw invalid_json(all, "Invalid 'enable_timer'");
    if (zero_value(all)) throw invalid_json(all, "'enable_timer' not 1");
    const json &half = scene[enable];
    if (empty_value(half)) throw invalid_json(half, std::string("Invalid '") + enable + "'");
    // An int is thrown, not a std::exception, so a caller has to catch int to tell a half that is
    // switched off from a malformed scene.
    if (zero_value(half)) throw HALF_SWITCHED_OFF;

    scene["key"] = scene[on ? "on_time" : "off_time"];
    rule->addEvent(std::make_unique<event::RealTime>(*rule, scene));
    rule->setCondition(std::make_unique<condition::True>(*rule));
    scene["payload"] = {{"did", scene["authedDid"]},
                        {"delay_time", 0},
                        {"command", "xx.xx.xx." + scene[on ? "on_method" : "off_method"].get<std::string>()},
                        {"value", scene[on ? "on_param" : "off_param"]}};
    json element = {{"id", 0}, {"type", 0}, {"payload", scene["payload"]}};
    rule->addAction(action::Action::compileJson(*rule, element));
    return rule;
}

}  // namespace

std::unique_ptr<Rule> Rule::compileJson(Env &env, json &object)
{
    auto rule = std::make_unique<Rule>(env, required_member(object, "us_id"));
    rule->timestamp_ = json_int64(required_member(object, "timestamp"));
    if (object.contains("src")) rule->src_ = object["src"].get<std::string>();
    rule->type_ = ORDINARY;

    // Everything in conjuncts must hold together, while one of the conditions nested in the
    // triggers is enough. A timespan and two such triggers give And(range, Or(first, second)).
    std::vector<std::unique_ptr<condition::Condition>> conjuncts;
    std::vector<std::unique_ptr<condition::Condition>> alternatives;
    if (object.contains("timespan") && object["timespan"].is_object() && !object["timespan"].empty())
        conjuncts.push_back(std::make_unique<condition::RealTimeRange>(*rule, object["timespan"]));
    if (object.contains("launch") && object["launch"].is_object()) {
        json launch = object["launch"];
        conjuncts.push_back(condition::Condition::compileJson(*rule, launch));
    }
    // A missing trigger becomes null and is refused with the same error as an empty array or a
    // value that is no array.
    json triggers = object.contains("trigger") ? object["trigger"] : json();
    if (!triggers.is_array() || triggers.empty()) throw invalid_json(triggers, "Invalid 'trigger'");
    for (const auto &element : triggers) {
        json trigger = element;
        if (trigger.is_object() && trigger.contains("value") && trigger["value"].is_object() &&
            trigger["value"].contains("sub_props")) {
            Logger::plainLine("complement did");
            json sub = trigger["value"]["sub_props"];
            if (sub.is_object() && sub.contains("attr") && !sub["attr"].is_null()) {
                json &attr = sub["attr"];
                if (!attr.is_array()) (void)attr[0];  // the JSON library's type error
                for (auto &item : attr) item["did"] = trigger["did"];
            }
            alternatives.push_back(condition::Condition::compileJson(*rule, sub));
            // The nested condition has already been compiled into alternatives, so it is taken out
            // before the event is compiled from this trigger.
            trigger["value"] = "";
        }
        triggerTimerConvert(*rule, trigger);
    }
    if (!alternatives.empty()) conjuncts.push_back(std::make_unique<condition::Or>(*rule, std::move(alternatives)));
    rule->condition_ = combine(*rule, std::move(conjuncts));
    if (object.contains("action_list") && object["action_list"].is_array()) {
        for (auto &element : object["action_list"]) rule->actions_.push_back(action::Action::compileJson(*rule, element));
    }
    return rule;
}

void Rule::triggerTimerConvert(Rule &rule, json &trigger)
{
    if (trigger.is_null()) trigger = json::object();
    // The dump keeps the quotes, so the text of a string starts at position 1. A missing src dumps
    // as null, four characters long, and fails the length test, which makes the trigger an
    // ordinary event.
    std::string src = trigger["src"].dump();
    bool timer_src = src.size() >= 6 && src.compare(1, 5, "timer") == 0;
    if (!timer_src) {
        rule.events_.push_back(event::Event::compileJson(rule, trigger));
        return;
    }
    auto timer = std::make_unique<event::RealTime>(rule, trigger);
    timer->prepare();
    int offset = rule.env().zone->cctz_get_tz_offset_minute();
    if (offset != CLOUD_OFFSET) {
        Logger &log = rule.logger_;
        log.debug("convert time and wday attr in key from GMT+8 to local timezone in key");
        log.info(boost::format("Beijing timezone, timer's time, hour[%1%] min[%2%]") % timer->first_hour %
                 timer->first_minute);
        log.info(boost::format("Beijing timezone, timer's wday, day_set[%1%]") % timer->day_set_to_string());
        // Works in minutes of the day. For 02:30 at UTC+8 and a local zone of UTC, 150 + 0 - 480
        // gives -330; adding 1440 makes 1110, which is 18:30, and the weekdays move one day back.
        // One correction is enough because real zone offsets never shift a time by more than a
        // day.
        int m = int(timer->first_hour) * 60 + int(timer->first_minute) + offset - CLOUD_OFFSET;
        if (m < 0) {
            timer->day_set_rtor_1bit();
            m += DAY_MINUTES;
        } else if (m > DAY_MINUTES - 1) {
            timer->day_set_rtol_1bit();
            m -= DAY_MINUTES;
        }
        timer->set_minute_set(unsigned(m % 60));
        timer->set_hour_set(unsigned(m / 60));
        // The minute and hour sets have changed since the first prepare(), so it runs again before
        // first_hour and first_minute are read and the timer is handed to the rule.
        timer->prepare();
        log.info(boost::format("local   timezone, timer's time, hour[%1%] min[%2%]") % timer->first_hour %
                 timer->first_minute);
        log.info(boost::format("local   timezone, timer's wday, day_set[%1%]") % timer->day_set_to_string());
    }
    try {
        rule.events_.push_back(std::move(timer));
    } catch (...) {
        rule.logger_.info("Rule::triggerTimerConvert exception: unknown");
    }
}

std::unique_ptr<Rule> Rule::compileJsonTimerOn(Env &env, json &scene)
{
    return compile_timer_half(env, scene, true);
}

std::unique_ptr<Rule> Rule::compileJsonTimerOff(Env &env, json &scene)
{
    return compile_timer_half(env, scene, false);
}

}  // namespace evaluator
