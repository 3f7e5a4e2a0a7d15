// Action kinds and the table the action factories read: each kind registers the cloud's "type"
// code it compiles and the member of the stored Action it loads. UnitTestSignal yields a fixed
// number; it is how tests watch a rule run.
#pragma once

#include <functional>

#include "evaluator/parts.h"

namespace evaluator {
namespace action {

class UnitTestSignal : public Action {
public:
    UnitTestSignal(Rule &rule, int32_t id, int32_t value) : Action(rule, id), value(value) {}
    protobuf::Action serialize() const override;
    std::string get_did_method() override { return "UnitTestSignal"; }
    std::string get_dev_type_flag() override { return "UnitTestSignal"; }
    std::shared_ptr<Promise<int>> execute() override;

    int32_t value;
};

struct Kind {
    // The cloud's "type" code of the kind.
    int type;
    // The member number of the stored Action's oneof.
    int stored;
    // (rule, id, payload) → the action.
    std::function<std::unique_ptr<Action>(Rule &, int32_t, const json &)> compile;
    // (rule, stored action) → the action.
    std::function<std::unique_ptr<Action>(Rule &, const protobuf::Action &)> load;
};

// Adds a kind to the factories' table (one line per kind at start-up; UnitTestSignal is there
// from the start).
void registerKind(Kind kind);

// Wraps an action in a delay of the given seconds; without one installed, a positive
// "delay_time" is refused.
using DelayWrapper = std::function<std::unique_ptr<Action>(Rule &, int32_t seconds, std::unique_ptr<Action>)>;
void setDelayWrapper(DelayWrapper wrapper);

}  // namespace action
}  // namespace evaluator
