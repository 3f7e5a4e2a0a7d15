// What connects the broker to the rest of the engine: the rule evaluator's LAN services (item
// registrations go to the broker, device tokens of rules to the legacy discovery).
#pragma once

#include "broker/pubsub_broker.h"
#include "evaluator/lan_services.h"

namespace hovo {

class EngineLanServices : public evaluator::LanServices {
public:
    bool register_did_method_model(const std::string &did, const std::string &method,
                                   const std::string &model) override;
    bool register_did_method_by_parent(const std::string &did, const std::string &method,
                                       const std::string &parent_did) override;
    bool register_did_method_rule(const std::string &did, const std::string &method, uint64_t rule_id) override;
    bool register_did_method_rule_by_parent(const std::string &did, const std::string &method, uint64_t rule_id,
                                            const std::string &parent_did) override;
    bool unregister_did_method(const std::string &did, const std::string &method) override;
    bool unregister_did_method_by_parent(const std::string &did, const std::string &method,
                                         const std::string &parent_did) override;
    bool updateToken(const json &info, const std::string &did) override;

    // The one set the start-up installs.
    static EngineLanServices &instance();
};

}  // namespace hovo
