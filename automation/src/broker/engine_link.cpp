// The process-wide broker over the engine's own parts: the LAN link's publish/subscribe socket
// (once attached), the hub link's method dispatch, the site-local discovery and the token store.
#include "broker/engine_link.h"

#include "device/device.h"
#include "device/legacy/discovery.h"
#include "device/sitelocal/discovery.h"
#include "kv_database.h"
#include "lan/link.h"

namespace hovo {

namespace {

class EngineTransport : public PubSubTransport {
public:
    bool sendPubSubScan(struct in_addr address) override { return link && link->sendPubSubScan(address); }

    std::shared_ptr<RPCPromise> callWlan(const lan::wlan_device &device, const char *method,
                                         const json &params) override
    {
        return link ? link->callWlan(device, method, params) : nullptr;
    }

    int sendRawToWlanPubSub(const json &message, const std::string &text) override
    {
        return link ? link->sendRawToWlanPubSub(message, text) : -1;
    }

    void dispatch(const json &message) override { Agent::getInstance().route_method_call_for_broker(message); }

    json feedOlderReport(const std::string &did, const std::string &method, const json &params,
                         const std::string &model) override
    {
        device::sitelocal::Discovery *sitelocal = device::Manager::getInstance().siteLocal();
        if (!sitelocal) return json::array({"no site-local discovery"});
        return sitelocal->feedMessage(0, did, method, params, model);
    }

    bool hasToken(uint64_t did) override
    {
        uint8_t token[16];
        return lan::stored_token(KeyValueDatabase::getInstance("db.unqlite"), did, token);
    }

    lan::Link *link = nullptr;
};

EngineTransport &engine_transport()
{
    static EngineTransport transport;
    return transport;
}

}  // namespace

PubSubBroker &PubSubBroker::getInstance()
{
    engine_transport();  // made first, so it outlives the broker
    static PubSubBroker broker(&engine_transport());
    return broker;
}

void PubSubBroker::attachLink(lan::Link &link)
{
    if (transport_ == &engine_transport()) engine_transport().link = &link;
    link.setPubSubSinks(
        [this](const uint8_t *packet, const sockaddr_in &from, const std::string &did, int64_t ts_offset) {
            update_device_info(packet, from, did, ts_offset);
        },
        [this](json &message, const std::string &did, const sockaddr_in &from, int64_t ts_offset) {
            return onMessage(message, did, from, ts_offset);
        });
}

// ---- the rule evaluator's LAN services ------------------------------------------------------

bool EngineLanServices::register_did_method_model(const std::string &did, const std::string &method,
                                                  const std::string &model)
{
    return PubSubBroker::getInstance().register_did_method_model(did, method, model);
}

bool EngineLanServices::register_did_method_by_parent(const std::string &did, const std::string &method,
                                                      const std::string &parent_did)
{
    return PubSubBroker::getInstance().register_did_method_by_parent(did, method, parent_did);
}

bool EngineLanServices::register_did_method_rule(const std::string &did, const std::string &method, uint64_t rule_id)
{
    return PubSubBroker::getInstance().register_did_method_rule(did, method, rule_id);
}

bool EngineLanServices::register_did_method_rule_by_parent(const std::string &did, const std::string &method,
                                                           uint64_t rule_id, const std::string &parent_did)
{
    return PubSubBroker::getInstance().register_did_method_rule_by_parent(did, method, rule_id, parent_did);
}

bool EngineLanServices::unregister_did_method(const std::string &did, const std::string &method)
{
    return PubSubBroker::getInstance().unregister_did_method(did, method);
}

bool EngineLanServices::unregister_did_method_by_parent(const std::string &did, const std::string &method,
                                                        const std::string &parent_did)
{
    return PubSubBroker::getInstance().unregister_did_method_by_parent(did, method, parent_did);
}

bool EngineLanServices::updateToken(const json &info, const std::string &did)
{
    device::legacy::Discovery *legacy = device::Manager::getInstance().legacy();
    return legacy && legacy->updateToken(info, did);
}

EngineLanServices &EngineLanServices::instance()
{
    static EngineLanServices services;
    return services;
}

}  // namespace hovo
