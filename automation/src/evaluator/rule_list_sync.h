// Rule-list synchronisation: the cloud's list of the gateway's rules, in a reply or in numbered
// pushes, is collected per list id; when complete, pooled rules it does not name are removed and
// listed rules that are missing or out of date are marked for pulling, one detail request per
// pull tick, at most 3 per rule.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "evaluator/pool.h"

namespace evaluator {

class Pool::RuleListReassemble {
public:
    RuleListReassemble(Pool &pool, uint64_t rid);
    ~RuleListReassemble();
    RuleListReassemble(const RuleListReassemble &) = delete;
    RuleListReassemble &operator=(const RuleListReassemble &) = delete;

    // May end in cleanup, which destroys this reassembly.
    void feed(const json &message);
    void try_compare();
    void onTimeout();
    void cleanup();

private:
    static void timerThunk(struct ev_loop *, ev_timer *w, int);

    std::vector<std::string> frames_;
    std::map<uint64_t, rule_info> listed_;
    ev_timer timer_;
    Pool &pool_;
    uint64_t rid_;
};

}  // namespace evaluator
