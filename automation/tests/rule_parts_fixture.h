// Parts that tests settle by hand, for driving a rule through its run cycle: a condition and an
// action whose promises stay pending until the test accepts or rejects them.
#pragma once

#include <ev.h>

#include <memory>
#include <vector>

#include "device/gateway_info.h"
#include "evaluator/actions.h"
#include "evaluator/conditions.h"
#include "evaluator/events.h"
#include "evaluator/rule.h"
#include "test_parts.h"

namespace rule_parts {

// Tests keep the engine's offline run log (a fixed file under /tmp) out of their runs.
inline void noOfflineLog()
{
    test_parts::record().offline_log_switch_ = 0;
}

// Runs every pending loop callback (promise deliveries included).
inline void pass()
{
    for (int i = 0; i < 3; ++i) ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
}

class ManualCondition : public evaluator::condition::Condition {
public:
    using Condition::Condition;
    evaluator::protobuf::Condition serialize() const override
    {
        evaluator::protobuf::Condition c;
        c.mutable_c_true();
        return c;
    }
    std::shared_ptr<Promise<bool>> eval() override
    {
        auto p = std::make_shared<Promise<bool>>();
        handed.push_back(p);
        return p;
    }
    // Promises handed out, held weakly like the real kinds do.
    std::vector<std::weak_ptr<Promise<bool>>> handed;
};

class ManualAction : public evaluator::action::Action {
public:
    ManualAction(evaluator::Rule &rule, int32_t id, bool keep = false) : Action(rule, id), keep_(keep) {}
    evaluator::protobuf::Action serialize() const override
    {
        evaluator::protobuf::Action a;
        a.set_id(id);
        a.mutable_unit_test_signal();
        return a;
    }
    std::string get_dev_type_flag() override { return flag; }
    std::shared_ptr<Promise<int>> execute() override
    {
        auto p = std::make_shared<Promise<int>>();
        handed.push_back(p);
        if (keep_) kept.push_back(p);
        return p;
    }
    std::vector<std::weak_ptr<Promise<int>>> handed;
    std::vector<std::shared_ptr<Promise<int>>> kept;
    std::string flag = "wlan";

private:
    bool keep_;
};

}  // namespace rule_parts
