// Messages that devices send to the publish/subscribe socket: acknowledgements of the broker's
// own requests, found again by their id, and pushed reports. A report of a watched item is handed
// on and acknowledged with ["OK"]; a report nobody watches is answered with unsubscribes.
#include <arpa/inet.h>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "json_numbers.h"

namespace hovo {

namespace {
bool empty_value(const json &v)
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
    Agent::getInstance().forgetPending(id);
    promise->feed(message);
    return true;
}

void PubSubBroker::send_ack(const std::string &did, const json &id)
{
    json reply = {{"id", id}, {"result", json::array({"OK"})}};
    callWlan(did, reply);
}

bool PubSubBroker::report(const json &message, const std::string &did, const lan::wlan_device &sender)
{
    const std::string method = message.at("method").get<std::string>();
    const bool numbered_prop = method == "properties_changed";
    const bool numbered_event = method == "event_occured";
    const bool older_props = method == "props";
    const bool older_event = method.compare(0, 6, "event.") == 0;
    if (!numbered_prop && !numbered_event && !older_props && !older_event) return false;

    auto channel = get_channel(did);
    if (!channel || channel->method_list.empty()) {
        logger_.debug(boost::format("did[%1%] cann't be found in sublist, unsubscribe device.") % did);
        wrapper_unsubscribe_did_method(sender, did, "prop.");
        wrapper_unsubscribe_did_method(sender, did, "event.");
        return true;
    }
    const json &params = message.at("params");
    auto registered = [&](const std::string &item_did, const std::string &key) {
        const std::string name = item_did == did ? key : item_did + "." + key;
        if (channel->method_list.count(name)) return true;
        logger_.debug(boost::format("method[%1%-%2%] cann't be found in method_list, unsubscribe method.") % did %
                      name);
        return false;
    };
    auto unsubscribe = [&](const std::string &item_did, const std::string &key) {
        if (item_did == did)
            wrapper_unsubscribe_did_method(sender, did, key);
        else
            wrapper_unsubscribe_did_method_by_parent(sender, item_did, key, did);
    };
    // A member's text, or "null" when the device left it out (const operator[] must not be asked
    // for a member that is not there).
    auto member = [](const json &e, const char *key) {
        auto it = e.find(key);
        return it == e.end() ? std::string("null") : it->dump();
    };
    auto prop_key = [&](const json &e) { return "prop." + member(e, "siid") + "." + member(e, "piid"); };

    if (numbered_prop) {
        if (!params.is_array()) return true;
        // Only the elements the sender's channel watches are handed on: a device must not set
        // the properties of items (or of other devices) it was never asked for.
        json watched = json::array();
        for (const auto &element : params) {
            if (!element.is_object() || !element.contains("did") || !element.contains("siid") ||
                !element.contains("piid")) {
                logger_.warn(boost::format("find element of array which doesn't contain did, %1%") % element.dump());
                continue;
            }
            const std::string key = prop_key(element);
            logger_.debug(boost::format("[%1%-%2%] value: %3%") % did % key %
                          (element.contains("value") ? element["value"].dump() : std::string("null")));
            const json &element_did = element["did"];
            if (element_did.is_string() && registered(element_did.get<std::string>(), key)) watched.push_back(element);
        }
        if (!watched.empty()) {
            json handed = message;
            handed["params"] = watched;
            transport_->dispatch(handed);
            send_ack(did, message["id"]);
            return true;
        }
        for (const auto &element : params) {
            if (!element.is_object()) throw std::runtime_error("properties_changed element is not an object");
            unsubscribe(element.at("did").get<std::string>(), prop_key(element));
        }
        return true;
    }

    if (numbered_event) {
        const json event = params;
        if (!event.is_object()) throw std::runtime_error("event_occured params are not an object");
        const std::string event_key = "event." + member(event, "siid") + "." + member(event, "eiid");
        const std::string event_did = event.at("did").get<std::string>();
        bool watched = registered(event_did, event_key);
        auto args = event.find("arguments");
        const bool has_args = args != event.end() && args->is_array();
        std::vector<std::string> arg_keys;
        if (has_args) {
            for (const auto &arg : *args) {
                const json piid = arg.is_object() && arg.contains("piid") ? arg["piid"] : json();
                arg_keys.push_back("prop." + member(event, "siid") + "." + piid.dump());
                if (registered(event_did, arg_keys.back())) watched = true;
            }
        }
        if (watched) {
            transport_->dispatch(message);
            send_ack(did, message["id"]);
            return true;
        }
        unsubscribe(event_did, event_key);
        for (const auto &key : arg_keys) unsubscribe(event_did, key);
        return true;
    }

    // The older reports: "props" tests its first member, "event.<name>" the method itself.
    std::string key;
    if (older_props) {
        if (!(params.is_object() || params.is_array()) || params.empty()) return true;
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
        logger_.debug(boost::format("[%1%-%2%] value: %3%") % did % key % value.dump());
    } else {
        key = method;
        if (empty_value(params))
            logger_.debug(boost::format("[%1%-%2%] params is empty") % did % method);
        else
            logger_.debug(boost::format("[%1%-%2%] value: %3%") % did % method % params.dump());
    }
    if (!channel->method_list.count(key)) {
        logger_.debug(boost::format("method[%1%-%2%] cann't be found in method_list, unsubscribe method.") % did % key);
        wrapper_unsubscribe_did_method(sender, did, key);
        return true;
    }
    json answer = transport_->feedOlderReport(did, method, params, channel->model);
    if (answer != json::array({"OK"})) {
        logger_.debug("jobj: " + message.dump());
        logger_.debug("result: " + answer.dump());
    }
    send_ack(did, message["id"]);
    return true;
}

}  // namespace hovo
