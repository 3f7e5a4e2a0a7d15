// The process-wide broker over the engine's own parts: the LAN link's publish/subscribe socket,
// the site-local discovery and the token store, all handed over by start-up.
#include "broker/engine_link.h"

#include "device/device.h"
#include "device/manager.h"
#include "device/legacy/discovery.h"
#include "device/sitelocal/discovery.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "lan/link.h"

namespace hovo {

namespace {

class EngineTransport : public PubSubTransport {
public:
    bool sendPubSubScan(struct in_addr address) override { return link_ && link_->sendPubSubScan(address); }

    std::shared_ptr<RPCPromise> callWlan(const lan::wlan_device &device, const char *method,
                                         const json &params) override
    {
        return link_ ? link_->callWlan(device, method, params) : nullptr;
    }

    int sendRawToWlanPubSub(const json &message, const std::string &text) override
    {
        return link_ ? link_->sendRawToWlanPubSub(message, text) : -1;
    }

    // Straight to the discovery's own report handlers: the hub link is not involved, and a
    // device's report is never answered on the hub.
    void feedReport(const json &message) override
    {
        device::sitelocal::Discovery *sitelocal = devices_ ? devices_->siteLocal() : nullptr;
        if (!sitelocal) {
            logger_.warn("no site-local discovery for report " + message.at("method").dump());
            return;
        }
        const json &params = message.at("params");
        if (message.at("method") == "properties_changed")
            sitelocal->onPropertiesChanged(params);
        else
            sitelocal->onEventOccured(params);
    }

    json feedOlderReport(const std::string &did, const std::string &method, const json &params,
                         const std::string &model) override
    {
        device::sitelocal::Discovery *sitelocal = devices_ ? devices_->siteLocal() : nullptr;
        if (!sitelocal) return json::array({"no site-local discovery"});
        return sitelocal->feedMessage(0, did, method, params, model);
    }

    bool hasToken(uint64_t did) override
    {
        uint8_t token[16];
        return store_ && lan::stored_token(*store_, did, token);
    }

    void attach(const EngineParts &parts)
    {
        link_ = &parts.link;
        devices_ = &parts.devices;
        store_ = &parts.store;
    }

private:
    Logger logger_{"PubSubBroker"};
    lan::Link *link_ = nullptr;
    device::Manager *devices_ = nullptr;
    KeyValueDatabase *store_ = nullptr;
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

void attachEngineBroker(PubSubBroker &broker, const EngineParts &parts)
{
    if (broker.transport() == &engine_transport()) engine_transport().attach(parts);
    broker.attachLink(parts.link);
}

void PubSubBroker::attachLink(lan::Link &link)
{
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
    return broker_.register_did_method_model(did, method, model);
}

bool EngineLanServices::register_did_method_by_parent(const std::string &did, const std::string &method,
                                                      const std::string &parent_did)
{
    return broker_.register_did_method_by_parent(did, method, parent_did);
}

bool EngineLanServices::register_did_method_rule(const std::string &did, const std::string &method, uint64_t rule_id)
{
    return broker_.register_did_method_rule(did, method, rule_id);
}

bool EngineLanServices::register_did_method_rule_by_parent(const std::string &did, const std::string &method,
                                                           uint64_t rule_id, const std::string &parent_did)
{
    return broker_.register_did_method_rule_by_parent(did, method, rule_id, parent_did);
}

bool EngineLanServices::unregister_did_method(const std::string &did, const std::string &method)
{
    return broker_.unregister_did_method(did, method);
}

bool EngineLanServices::unregister_did_method_by_parent(const std::string &did, const std::string &method,
                                                        const std::string &parent_did)
{
    return broker_.unregister_did_method_by_parent(did, method, parent_did);
}

bool EngineLanServices::updateToken(const json &info, const std::string &did)
{
    device::legacy::Discovery *legacy = devices_.legacy();
    return legacy && legacy->updateToken(info, did);
}

}  // namespace hovo
