// Messages that devices send to the publish/subscribe socket: acknowledgements of the broker's
// own requests, found again by their id, and pushed reports. A report of a watched item is handed
// on and acknowledged with ["OK"]; a report nobody watches is answered with unsubscribes.
#include <arpa/inet.h>
#include <string.h>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "json_numbers.h"

namespace hovo {

namespace {
bool empty_params(const json &v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}
}  // namespace

bool PubSubBroker::onMessage(const json &message, const std::string &did, const sockaddr_in &from, int64_t ts_offset)
{
    // The packet deciphered under the device's own token: its address is the device's.
    if (auto channel = get_channel(did)) {
        channel->ts_offset = ts_offset;
        channel->online = true;
        channel->age = 0;
        channel->ip = ntohl(from.sin_addr.s_addr);
        channel->port = ntohs(from.sin_port);
    }
    return feed(message, did, from, ts_offset);
}

bool PubSubBroker::feed(const json &message, const std::string &did, const sockaddr_in &from, int64_t ts_offset)
{
    if (message.is_object()) {
        if (message.contains("id") && message.contains("method") && message.contains("params")) {
            lan::wlan_device sender;
            sender.did = std::stoull(did, nullptr, 10);
            sender.ts_offset = ts_offset;
            sender.ip = ntohl(from.sin_addr.s_addr);
            sender.port = ntohs(from.sin_port);
            return report(message, did, sender);
        }
        if (message.contains("id") && (message.contains("result") || message.contains("error")))
            return ack(message, std::stoull(did, nullptr, 10));
    }
    logger_.warn(boost::format("Neither known method report nor rpc ack: %1%") % message.dump());
    return false;
}

bool PubSubBroker::ack(const json &message, uint64_t sender)
{
    const uint32_t id = json_message_id(message.at("id"));
    auto it = all_ctx_.find(id);
    if (it == all_ctx_.end()) {
        logger_.warn(boost::format("all_ctx_ not find msg_id: %1%") % id);
        return false;
    }
    // Only the device the request went to may answer it.
    if (it->second.did != sender) {
        logger_.warn(boost::format("ack %1% from did[%2%] to a request of did[%3%] dropped") % id % sender %
                     it->second.did);
        return false;
    }
    std::shared_ptr<RPCPromise> promise = it->second.promise.lock();
    if (!promise) {
        logger_.warn(boost::format("all_ctx_ has been released rpc_promise: %1%") % message.dump());
        return false;
    }
    all_ctx_.erase(it);
    // The hub link keeps the call under its id too; answered here, it leaves there as well.
    agent_.forgetPending(id);
    promise->feed(message);
    return true;
}

void PubSubBroker::sendAck(const std::string &did, const json &id)
{
    json reply = {{"id", id}, {"result", json::array({"OK"})}};
    callWlan(did, reply);
}

// What the handlers of one report share.
struct PubSubBroker::Report {
    const json &message;
    const json &params;
    const std::string &did;
    const std::string &method;
    const lan::wlan_device &sender;
    PubSubChannel &channel;
};

namespace {

// A member's text, or "null" when the device left it out (const operator[] must not be asked for
// a member that is not there).
std::string member(const json &e, const char *key)
{
    auto it = e.find(key);
    return it == e.end() ? std::string("null") : it->dump();
}

std::string prop_key(const json &e)
{
    return "prop." + member(e, "siid") + "." + member(e, "piid");
}

}  // namespace

bool PubSubBroker::report(const json &message, const std::string &did, const lan::wlan_device &sender)
{
    // The report kinds a device pushes: a method name (or, for "event.", its prefix) and the
    // member that handles it.
    struct ReportKind {
        const char *method;
        bool prefix;
        void (PubSubBroker::*handle)(const Report &);
    };
    static const ReportKind kinds[] = {
        {"properties_changed", false, &PubSubBroker::reportProperties},
        {"event_occured", false, &PubSubBroker::reportEvent},
        {"props", false, &PubSubBroker::reportOlder},   // tests its first member
        {"event.", true, &PubSubBroker::reportOlder},   // the method itself is the item
    };
    const std::string method = message.at("method").get<std::string>();
    const ReportKind *kind = nullptr;
    for (const auto &k : kinds) {
        if (k.prefix ? method.compare(0, strlen(k.method), k.method) == 0 : method == k.method) {
            kind = &k;
            break;
        }
    }
    if (!kind) return false;

    auto channel = get_channel(did);
    if (!channel || channel->method_list.empty()) {
        logger_.debug(boost::format("did[%1%] cann't be found in sublist, unsubscribe device.") % did);
        wrapper_unsubscribe_did_method(sender, did, "prop.");
        wrapper_unsubscribe_did_method(sender, did, "event.");
        return true;
    }
    const Report r{message, message.at("params"), did, method, sender, *channel};
    (this->*kind->handle)(r);
    return true;
}

bool PubSubBroker::watches(const Report &r, const std::string &item_did, const std::string &key)
{
    const std::string name = item_did == r.did ? key : item_did + "." + key;
    if (r.channel.method_list.count(name)) return true;
    logger_.debug(boost::format("method[%1%-%2%] cann't be found in method_list, unsubscribe method.") % r.did % name);
    return false;
}

void PubSubBroker::unsubscribe(const Report &r, const std::string &item_did, const std::string &key)
{
    if (item_did == r.did)
        wrapper_unsubscribe_did_method(r.sender, r.did, key);
    else
        wrapper_unsubscribe_did_method_by_parent(r.sender, item_did, key, r.did);
}

void PubSubBroker::reportProperties(const Report &r)
{
    if (!r.params.is_array()) return;
    // Only the elements the sender's channel watches are handed on: a device must not set the
    // properties of items (or of other devices) it was never asked for.
    json watched = json::array();
    for (const auto &element : r.params) {
        if (!element.is_object() || !element.contains("did") || !element.contains("siid") || !element.contains("piid")) {
            logger_.warn(boost::format("find element of array which doesn't contain did, %1%") % element.dump());
            continue;
        }
        const std::string key = prop_key(element);
        logger_.debug(boost::format("[%1%-%2%] value: %3%") % r.did % key %
                      (element.contains("value") ? element["value"].dump() : std::string("null")));
        const json &element_did = element["did"];
        if (element_did.is_string() && watches(r, element_did.get<std::string>(), key)) watched.push_back(element);
    }
    if (!watched.empty()) {
        json handed = r.message;
        handed["params"] = watched;
        transport_->feedReport(handed);
        sendAck(r.did, r.message["id"]);
        return;
    }
    for (const auto &element : r.params) {
        if (!element.is_object()) throw std::runtime_error("properties_changed element is not an object");
        unsubscribe(r, element.at("did").get<std::string>(), prop_key(element));
    }
}

void PubSubBroker::reportEvent(const Report &r)
{
    const json &event = r.params;
    if (!event.is_object()) throw std::runtime_error("event_occured params are not an object");
    const std::string event_key = "event." + member(event, "siid") + "." + member(event, "eiid");
    const std::string event_did = event.at("did").get<std::string>();
    bool watched = watches(r, event_did, event_key);
    auto args = event.find("arguments");
    std::vector<std::string> arg_keys;
    if (args != event.end() && args->is_array()) {
        for (const auto &arg : *args) {
            const json piid = arg.is_object() && arg.contains("piid") ? arg["piid"] : json();
            arg_keys.push_back("prop." + member(event, "siid") + "." + piid.dump());
            if (watches(r, event_did, arg_keys.back())) watched = true;
        }
    }
    if (watched) {
        transport_->feedReport(r.message);
        sendAck(r.did, r.message["id"]);
        return;
    }
    unsubscribe(r, event_did, event_key);
    for (const auto &key : arg_keys) unsubscribe(r, event_did, key);
}

void PubSubBroker::reportOlder(const Report &r)
{
    const json &params = r.params;
    std::string key;
    if (r.method == "props") {
        if (!(params.is_object() || params.is_array()) || params.empty()) return;
        std::string name;
        json value;
        if (params.is_object()) {
            name = params.begin().key();
            value = params.begin().value();
        } else {
            name = "0";
            value = params[0];
        }
        key = "prop." + name;
        logger_.debug(boost::format("[%1%-%2%] value: %3%") % r.did % key % value.dump());
    } else {
        key = r.method;
        if (empty_params(params))
            logger_.debug(boost::format("[%1%-%2%] params is empty") % r.did % r.method);
        else
            logger_.debug(boost::format("[%1%-%2%] value: %3%") % r.did % r.method % params.dump());
    }
    if (!r.channel.method_list.count(key)) {
        logger_.debug(boost::format("method[%1%-%2%] cann't be found in method_list, unsubscribe method.") % r.did % key);
        wrapper_unsubscribe_did_method(r.sender, r.did, key);
        return;
    }
    json answer = transport_->feedOlderReport(r.did, r.method, params, r.channel.model);
    if (answer != json::array({"OK"})) {
        logger_.debug("jobj: " + r.message.dump());
        logger_.debug("result: " + answer.dump());
    }
    sendAck(r.did, r.message["id"]);
}

}  // namespace hovo
