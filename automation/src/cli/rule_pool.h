// What the command-line server needs of the rule pool: its rules in id order with their states,
// installing a rule from its cloud JSON, and removing one. The rule evaluator's pool implements it.
#pragma once

#include <stdint.h>

#include <vector>

#include "json.h"

namespace cli {

class RulePool {
public:
    struct Entry {
        uint64_t id;
        uint32_t status;  // 0 INIT, 1 WAIT_TRIGGER, 2 EVAL_CONDITION, 3 EVAL_ACTION
    };

    virtual ~RulePool() = default;
    // Every rule, in ascending id order.
    virtual std::vector<Entry> rules() const = 0;
    // Compiles the rule and hands it to the pool; throws with the compiler's text when it does not
    // compile.
    virtual void inject(const json &rule) = 0;
    // The store's answer: true also for an id the pool never held; false when the store failed,
    // and the rule is then still held.
    virtual bool remove(uint64_t id) = 0;
};

}  // namespace cli
