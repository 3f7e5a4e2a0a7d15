// What connects the broker to the rest of the engine: its transport over the LAN link's
// publish/subscribe socket, with reports going straight to the site-local discovery, and the rule
// evaluator's LAN services (item registrations go to the broker, device tokens of rules to the
// legacy discovery). Start-up makes both over the parts it hands them.
#pragma once

#include "broker/pubsub_broker.h"
#include "evaluator/lan_services.h"

class KeyValueDatabase;

namespace device {
class Manager;
}

namespace hovo {

class EngineLanServices : public evaluator::LanServices {
public:
    EngineLanServices(PubSubBroker &broker, device::Manager &devices) : broker_(broker), devices_(devices) {}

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

private:
    PubSubBroker &broker_;
    device::Manager &devices_;
};

// The parts the process's broker works over once attached.
struct EngineParts {
    lan::Link &link;
    device::Manager &devices;
    KeyValueDatabase &store;
};

// Attaches the process's broker (PubSubBroker::getInstance) to the engine's parts: it takes the
// publish/subscribe socket's traffic, sends through the link, hands registered reports to the
// site-local discovery of devices and reads device tokens from store.
void attachEngineBroker(PubSubBroker &broker, const EngineParts &parts);

}  // namespace hovo
