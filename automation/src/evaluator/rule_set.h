// The rules the engine runs, by id: each compiled rule replaces the one of the same id and is
// activated at once; removing destroys it. This is what the command-line server injects into and
// lists. Rules live in memory only: keeping them in the store comes with the rule pool.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>

#include "cli/rule_pool.h"
#include "evaluator/rule.h"
#include "logger.h"

namespace evaluator {

class RuleSet : public cli::RulePool {
public:
    // env: the engine's parts the rules work with; it outlives the set.
    explicit RuleSet(Env &env) : env_(env) {}

    std::vector<Entry> rules() const override;
    // Compiles the rule JSON and adds it; throws with the compiler's text.
    void inject(const json &rule) override;
    bool remove(uint64_t id) override;

    // Replaces any rule of the same id, then activates the new one; false (logged) when the
    // activation fails, and the rule is then not kept.
    bool addOrUpdate(std::unique_ptr<Rule> rule);
    Rule *find(uint64_t id);
    size_t size() const { return rules_.size(); }

private:
    Env &env_;
    Logger logger_{"Pool"};
    std::map<uint64_t, std::unique_ptr<Rule>> rules_;
};

}  // namespace evaluator
