// Test driver of the rule evaluator: the engine's library with the hub link, the site-local
// discovery and a rule set, scripted from a black-box test one JSON command per line. Broker
// registrations of device triggers are printed, since no LAN broker runs here.
//
//   {"op":"rule","rule":R}                compile R and activate it (replacing its id)
//   {"op":"user","id":N,"key":K}          start rule N by its user key
//   {"op":"remove","id":N}                destroy rule N
//   {"op":"status","id":N}                print the rule's state
//   {"op":"throwing","id":N,"key":K}      a rule N of its own whose action fails inside the run,
//                                         started by K (the rule's failure path)
#include <ev.h>

#include <iostream>

#include "agent.h"
#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "driver_script.h"
#include "evaluator/actions.h"
#include "evaluator/conditions.h"
#include "evaluator/events.h"
#include "evaluator/lan_services.h"
#include "evaluator/rule_set.h"
#include "test_parts.h"

namespace {

using driver_script::say;

driver_script::Reader script;
evaluator::RuleSet *rules = nullptr;

struct PrintingLan : evaluator::LanServices {
    bool register_did_method_model(const std::string &d, const std::string &m, const std::string &model) override
    {
        say("lan register " + d + " " + m + " " + model);
        return true;
    }
    bool register_did_method_by_parent(const std::string &d, const std::string &m, const std::string &p) override
    {
        say("lan register " + d + " " + m + " parent " + p);
        return true;
    }
    bool register_did_method_rule(const std::string &d, const std::string &m, uint64_t id) override
    {
        say("lan rule " + d + " " + m + " " + std::to_string(id));
        return true;
    }
    bool register_did_method_rule_by_parent(const std::string &d, const std::string &m, uint64_t id,
                                            const std::string &p) override
    {
        say("lan rule " + d + " " + m + " " + std::to_string(id) + " parent " + p);
        return true;
    }
    bool unregister_did_method(const std::string &d, const std::string &m) override
    {
        say("lan unregister " + d + " " + m);
        return true;
    }
    bool unregister_did_method_by_parent(const std::string &d, const std::string &m, const std::string &p) override
    {
        say("lan unregister " + d + " " + m + " parent " + p);
        return true;
    }
};

// An action whose promise is rejected before the rule can listen: the rejection raises inside the run.
struct Throwing : evaluator::action::Action {
    using Action::Action;
    evaluator::protobuf::Action serialize() const override { return {}; }
    std::shared_ptr<Promise<int>> execute() override
    {
        auto p = std::make_shared<Promise<int>>();
        p->reject(std::runtime_error("no callback"));
        return p;
    }
};
std::unique_ptr<evaluator::Rule> throwing;

void command(const json &c)
{
    std::string op = c.at("op").get<std::string>();
    if (op == "rule") {
        json rule = c.at("rule");
        rules->inject(rule);
        say("rule " + std::to_string(rule.at("us_id").get<uint64_t>()) + " active");
    } else if (op == "user") {
        evaluator::Rule *r = rules->find(c.at("id").get<uint64_t>());
        if (!r) throw std::runtime_error("no such rule");
        r->trigger(c.at("key").get<std::string>(), false);
    } else if (op == "remove") {
        rules->remove(c.at("id").get<uint64_t>());
    } else if (op == "throwing") {
        const std::string key = c.at("key").get<std::string>();
        throwing = std::make_unique<evaluator::Rule>(test_parts::env(), c.at("id").get<uint64_t>());
        throwing->addEvent(std::make_unique<evaluator::event::User>(*throwing, key));
        throwing->setCondition(std::make_unique<evaluator::condition::True>(*throwing));
        throwing->addAction(std::make_unique<Throwing>(*throwing, 1));
        throwing->activate();
        throwing->trigger(key, false);
    } else if (op == "status") {
        evaluator::Rule *r = rules->find(c.at("id").get<uint64_t>());
        say("status " + (r ? evaluator::Rule::getRuleStatus(r->status()) : std::string("none")));
    } else {
        say("unknown op " + op);
        return;
    }
    say("done " + op);
}

}  // namespace

int main()
{
    struct ev_loop *loop = ev_default_loop(0);
    PrintingLan lan;
    test_parts::env().lan = &lan;
    // The offline run log is the record's business; the driver keeps it out of its runs.
    test_parts::record().offline_log_switch_ = 0;
    evaluator::RuleSet set(test_parts::env());
    rules = &set;
    hovo::Agent &agent = test_parts::agent();
    test_parts::devices().startSiteLocal();
    agent.connect();
    driver_script::start(loop, script, command);
    say("ready");
    ev_run(loop, 0);
    throwing.reset();
    rules = nullptr;
    return 0;
}
