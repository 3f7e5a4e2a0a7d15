// What connects the broker to the rest of the engine: its transport over the LAN link's
// publish/subscribe socket, with reports going straight to the site-local discovery, the rule
// evaluator's LAN services (item registrations go to the broker, device tokens of rules to the
// legacy discovery) and the pool's view of the broker's channels. Start-up makes them over the
// parts it hands them.
#pragma once

#include "broker/pubsub_broker.h"
#include "evaluator/lan_services.h"
#include "evaluator/pool.h"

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

// The engine broker's transport: it sends through the link, hands registered reports to the
// site-local discovery of devices and reads device tokens from store. All three outlive it.
class EngineTransport : public PubSubTransport {
public:
    EngineTransport(lan::Link &link, device::Manager &devices, KeyValueDatabase &store)
        : link_(link), devices_(devices), store_(store)
    {
    }

    bool sendPubSubScan(struct in_addr address) override;
    std::shared_ptr<RPCPromise> callWlan(const lan::wlan_device &device, const char *method,
                                         const json &params) override;
    int sendRawToWlanPubSub(const json &message, const std::string &text) override;
    // Straight to the discovery's own report handlers: the hub link is not involved, and a
    // device's report is never answered on the hub.
    void feedReport(const json &message) override;
    json feedOlderReport(const std::string &did, const std::string &method, const json &params,
                         const std::string &model) override;
    bool hasToken(uint64_t did) override;

private:
    Logger logger_{"PubSubBroker"};
    lan::Link &link_;
    device::Manager &devices_;
    KeyValueDatabase &store_;
};

// The pool's answer for a device's channel, read from broker.
evaluator::Pool::ChannelQuery brokerChannels(PubSubBroker &broker);

}  // namespace hovo
