// The broker over the engine's own parts: the LAN link's publish/subscribe socket, the site-local
// discovery and the token store, all handed over by start-up.
#include "broker/engine_link.h"

#include "device/device.h"
#include "device/manager.h"
#include "device/legacy/discovery.h"
#include "device/sitelocal/discovery.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "lan/link.h"

namespace hovo {

bool EngineTransport::sendPubSubScan(struct in_addr address)
{
    return link_.sendPubSubScan(address);
}

std::shared_ptr<RPCPromise> EngineTransport::callWlan(const lan::wlan_device &device, const char *method,
                                                      const json &params)
{
    return link_.callWlan(device, method, params);
}

int EngineTransport::sendRawToWlanPubSub(const json &message, const std::string &text)
{
    return link_.sendRawToWlanPubSub(message, text);
}

// The broker calls this once it has found the report's item in the sender's channel; for
// properties_changed the params have already been cut down to the watched elements, so nothing is
// filtered again here.
void EngineTransport::feedReport(const json &message)
{
    device::sitelocal::Discovery *sitelocal = devices_.siteLocal();
    // Without a site-local discovery the report is dropped with a warning. The broker is not told,
    // since there is no return value, and it acknowledges the device all the same.
    if (!sitelocal) {
        logger_.warn("no site-local discovery for report " + message.at("method").dump());
        return;
    }
    const json &params = message.at("params");
    // The broker's table of report kinds sends just properties_changed and event_occured this way,
    // so the else branch stands for event_occured without testing for it. A further kind routed
    // here would need its own branch.
    if (message.at("method") == "properties_changed")
        sitelocal->onPropertiesChanged(params);
    else
        sitelocal->onEventOccured(params);
}

// The broker compares the answer with ["OK"] and logs anything else, then acknowledges the device
// either way. The text returned when there is no discovery therefore ends up in the debug log and
// does not make the device's report fail.
json EngineTransport::feedOlderReport(const std::string &did, const std::string &method, const json &params,
                                      const std::string &model)
{
    device::sitelocal::Discovery *sitelocal = devices_.siteLocal();
    if (!sitelocal) return json::array({"no site-local discovery"});
    return sitelocal->feedMessage(0, did, method, params, model);
}

bool EngineTransport::hasToken(uint64_t did)
{
    // The lookup needs a 16-byte buffer to write to, but just its result matters here; the token
    // itself is dropped on return.
    uint8_t token[16];
    return lan::stored_token(store_, did, token);
}

// Both callbacks capture this, so the broker must stay alive for as long as the link may call
// them. Probe acks go to update_device_info, which may create a channel; messages go to onMessage,
// which refreshes a channel that already exists and then feeds the message on.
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

evaluator::Pool::ChannelQuery brokerChannels(PubSubBroker &broker)
{
    // The channel is looked up on every call, so the answer follows registrations and ageing
    // without being told of them. The broker is captured by reference and must outlive the
    // returned query. For an online device that supports pubsub, age 4 gives Continual and age 5
    // gives NotContinual.
    return [&broker](const std::string &did) {
        std::shared_ptr<PubSubChannel> channel = broker.get_channel(did);
        if (!channel) return evaluator::ChannelState::None;
        return channel->continuallySubscribable() ? evaluator::ChannelState::Continual
                                                   : evaluator::ChannelState::NotContinual;
    };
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
    // The legacy discovery may be absent; the result is then false and nothing is updated.
    device::legacy::Discovery *legacy = devices_.legacy();
    return legacy && legacy->updateToken(info, did);
}

}  // namespace hovo
