// The three kinds of part a rule is made of: trigger events, one condition tree and an ordered
// action list. Each part keeps a reference to its rule, which owns it alone and outlives it.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "evaluator.pb.h"
#include "json.h"
#include "promise.h"

namespace evaluator {

class Rule;

namespace event {

class Event {
public:
    explicit Event(Rule &rule) : rule_(rule) {}
    virtual ~Event() = default;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    // Starts a run of the rule with this trigger's source as the trigger key.
    virtual void emit();
    virtual std::string get_did_key() { return "EventBase"; }
    virtual std::string get_did_method() { return "EventBase"; }
    virtual protobuf::Event serialize() const = 0;
    virtual void activate() {}
    virtual void deactivate() {}

    // Factories (event_factory.cpp).
    static std::unique_ptr<Event> compileJson(Rule &rule, json &trigger);
    static std::unique_ptr<Event> deserialize(Rule &rule, const protobuf::Event &message);
    static void specical_case_event_to_prop(json &trigger);

    Rule &rule() const { return rule_; }

protected:
    Rule &rule_;
};

}  // namespace event

namespace condition {

class Condition {
public:
    explicit Condition(Rule &rule) : rule_(rule) {}
    virtual ~Condition() = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    virtual protobuf::Condition serialize() const = 0;
    virtual void activate() {}
    virtual void deactivate() {}
    virtual std::string conditionType() { return "ConditionBase"; }
    virtual bool isRealTimeRangeCondition() { return false; }
    virtual bool hasRealTimeRange() { return false; }
    virtual bool isRealTimeRangeDefaultTimespan() { return false; }
    virtual bool isTimespanFulfilled() { return false; }
    // Starts one evaluation. The caller is the promise's only owner: releasing it cancels.
    virtual std::shared_ptr<Promise<bool>> eval() = 0;

    // Factories (condition_factory.cpp).
    static std::unique_ptr<Condition> compileJson(Rule &rule, json &condition);
    static std::unique_ptr<Condition> deserialize(Rule &rule, const protobuf::Condition &message);
    static void specical_case_event_to_prop(json &condition);

protected:
    Rule &rule_;
};

}  // namespace condition

namespace action {

class Action {
public:
    Action(Rule &rule, int32_t id) : rule_(rule), id(id) {}
    virtual ~Action() = default;
    Action(const Action &) = delete;
    Action &operator=(const Action &) = delete;

    virtual protobuf::Action serialize() const = 0;
    virtual void activate() {}
    virtual void deactivate() {}
    virtual std::string get_did_method_model() { return "ActionBase"; }
    virtual std::string get_did_method() { return "ActionBase"; }
    virtual int64_t get_delay_time() { return 0; }
    virtual std::string get_dev_type_flag() { return "ActionBase"; }
    virtual std::shared_ptr<Promise<int>> execute() = 0;

    // Factories (action_factory.cpp).
    static std::unique_ptr<Action> compileJson(Rule &rule, json &element);
    static std::unique_ptr<Action> deserialize(Rule &rule, const protobuf::Action &message);

protected:
    Rule &rule_;

public:
    int32_t id;
};

}  // namespace action

}  // namespace evaluator
