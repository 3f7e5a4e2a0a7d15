/*
 * Keeps activated rules in a map ordered by id; injected JSON is copied, compiled and passed to
 * addOrUpdate, the only place that fills the map.
 */
#include "evaluator/rule_set.h"

#include <boost/format.hpp>

namespace evaluator {

std::vector<cli::RulePool::Entry> RuleSet::rules() const
{
    std::vector<Entry> out;
    for (const auto &r : rules_) out.push_back({r.first, uint32_t(r.second->status())});
    return out;
}

void RuleSet::inject(const json &rule)
{
    json copy = rule;
    addOrUpdate(Rule::compileJson(env_, copy));
}

bool RuleSet::addOrUpdate(std::unique_ptr<Rule> rule)
{
    uint64_t id = rule->id();
    // The old rule goes before the new one activates, so a failed activation leaves nothing under
    // this id.
    rules_.erase(id);
    try {
        rule->activate();
    } catch (const std::exception &e) {
        logger_.warn(boost::format("rule %1% not activated: %2%") % id % e.what());
        return false;
    }
    rules_.emplace(id, std::move(rule));
    return true;
}

bool RuleSet::remove(uint64_t id)
{
    rules_.erase(id);
    return true;
}

Rule *RuleSet::find(uint64_t id)
{
    auto it = rules_.find(id);
    return it == rules_.end() ? nullptr : it->second.get();
}

}  // namespace evaluator
