// Requests of the broker: the "hoVO.sub" / "hoVO.unsub" generators, callWlan, which sends a
// request (filed under its id until its acknowledgement or its end) or a reply, and the
// fire-and-forget unsubscribes for items nobody watches.
#include <algorithm>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "clock.h"
#include "device/gateway_info.h"
#include "kv_database.h"

namespace hovo {

namespace {
json wlan_field(uint64_t did, uint32_t ip, uint16_t port, int64_t ts_offset)
{
    return {{"did", did}, {"ip", ip}, {"port", port}, {"ts_offset", ts_offset}};
}
}  // namespace

// Has three results: an empty object when registration is required but the item is absent, null
// when the gateway's did is unknown, and otherwise the method with its params. callWlan refuses
// the first two alike.
json PubSubBroker::requestGen(const char *method, const std::string &item_did, const std::string &channel_did,
                               const std::string &key, const std::string &method_name, bool need_registration,
                               bool by_parent)
{
    auto channel = get_channel(channel_did);
    if (need_registration && (!channel || !channel->method_list.count(key))) return json::object();
    json params = json::object();
    params["version"] = "2.0";
    const std::string &gateway = gatewayDid();
    if (gateway.empty()) {
        logger_.error("can't get gatewaydid from device.conf");
        return json();
    }
    params["did"] = gateway;
    // Without a channel, which happens only when registration is not required, the present time
    // stands in for the channel's timestamp.
    params["update_ts"] = channel ? channel->update_ts : engine_clock::now_seconds();
    params["sub_method"] = method_name;
    // item_did reaches the request only for a subdevice; otherwise it equals channel_did and is
    // not sent.
    if (by_parent) params["sub_dev_did"] = item_did;
    return {{"method", method}, {"params", params}};
}

json PubSubBroker::subscribe_rpc_gen(const std::string &did, const std::string &method)
{
    return requestGen("hoVO.sub", did, did, method, method, true, false);
}

json PubSubBroker::unsubscribe_rpc_gen(const std::string &did, const std::string &method)
{
    return requestGen("hoVO.unsub", did, did, method, method, true, false);
}

json PubSubBroker::subscribe_rpc_gen_by_parent(const std::string &did, const std::string &method,
                                               const std::string &parent_did)
{
    // The key must match the one subdev_key gave the item at registration, while the params carry
    // the bare method.
    return requestGen("hoVO.sub", did, parent_did, did + "." + method, method, true, true);
}

json PubSubBroker::unsubscribe_rpc_gen_by_parent(const std::string &did, const std::string &method,
                                                 const std::string &parent_did)
{
    return requestGen("hoVO.unsub", did, parent_did, did + "." + method, method, true, true);
}

// Needs no registration, so it can cancel an item the registry does not hold. That leaves null as
// the only result without a request.
json PubSubBroker::unsubscribe_rpc_gen_for_unsubdevice(const std::string &did, const std::string &method)
{
    return requestGen("hoVO.unsub", did, did, method, method, false, false);
}

json PubSubBroker::unsubscribe_rpc_gen_for_unsubdevice_by_parent(const std::string &did, const std::string &method,
                                                                 const std::string &parent_did)
{
    return requestGen("hoVO.unsub", did, parent_did, did + "." + method, method, false, true);
}

// Returns a promise only for a request the transport took. Null covers an unknown or offline
// channel, an empty rpc, a transport that gave no promise, and also a reply, whether or not its
// sending worked.
std::shared_ptr<RPCPromise> PubSubBroker::callWlan(const std::string &did, json &rpc)
{
    auto channel = get_channel(did);
    if (!channel) {
        logger_.debug("not found did");
        return nullptr;
    }
    if (!channel->online) return nullptr;
    if (rpc.is_null() || rpc.empty()) {
        logger_.debug("rpc is empty");
        return nullptr;
    }
    lan::wlan_device device;
    // Throws for a did without leading digits; the registration methods let only dids that pass
    // is_wifi_dev become channel keys.
    device.did = std::stoull(did, nullptr, 10);
    device.ip = channel->ip;
    device.port = channel->port;
    device.ts_offset = channel->ts_offset;
    // Changes the caller's rpc. The field matters to the reply path, which sends the object whole;
    // a request passes the device and the params separately.
    rpc["wlan"] = wlan_field(device.did, device.ip, device.port, device.ts_offset);

    // An rpc without a method is a reply: it is sent as it stands, and there is no acknowledgement
    // to wait for.
    if (!rpc.contains("method")) {
        const std::string text = rpc.dump();
        if (transport_->sendRawToWlanPubSub(rpc, text) <= 0)
            logger_.warn(boost::format("rpc ack send failed, %1%") % text);
        return nullptr;
    }
    // dump() gives JSON text, so the name comes with its quotes, which the next step strips.
    std::string method = rpc["method"].dump();
    method.erase(std::remove(method.begin(), method.end(), '"'), method.end());
    std::shared_ptr<RPCPromise> promise = transport_->callWlan(device, method.c_str(), rpc["params"]);
    if (!promise) return nullptr;
    const uint32_t id = uint32_t(promise->getMsgId());
    // Entries whose request has ended leave as new ones come; the reject handler of a request
    // removes its own entry earlier.
    for (auto it = all_ctx_.begin(); it != all_ctx_.end();)
        it = it->second.promise.expired() ? all_ctx_.erase(it) : std::next(it);
    // The table only observes the promise and does not own it. When the item drops its promise,
    // the entry expires and a later call sweeps it out.
    all_ctx_.emplace(id, Pending{device.did, promise});
    return promise;
}

// Erasing an id that is no longer filed does nothing, so the reject handler and state_maintain may
// both call it.
void PubSubBroker::forgetRequest(uint32_t id)
{
    all_ctx_.erase(id);
}

// Takes the address from the given device and not from a channel, so it works for a did without
// one. No promise is kept and the outcome is not followed.
void PubSubBroker::wrapper_unsubscribe_did_method(const lan::wlan_device &device, const std::string &did,
                                                  const std::string &method)
{
    json rpc = unsubscribe_rpc_gen_for_unsubdevice(did, method);
    // Without the gateway's did there is no request to make; nothing is sent.
    if (rpc.is_null()) return;
    rpc["wlan"] = wlan_field(device.did, device.ip, device.port, device.ts_offset);
    uint32_t random = 0;
    util::getrandom(&random, sizeof random, 0);
    // The mask clears the top bit, so the id also fits a non-negative signed 32-bit integer:
    // 0x80000005 becomes 5.
    rpc["id"] = random & 0x7FFFFFFFu;
    transport_->sendRawToWlanPubSub(rpc, rpc.dump());
}

void PubSubBroker::wrapper_unsubscribe_did_method_by_parent(const lan::wlan_device &device, const std::string &did,
                                                            const std::string &method, const std::string &parent_did)
{
    json rpc = unsubscribe_rpc_gen_for_unsubdevice_by_parent(did, method, parent_did);
    if (rpc.is_null()) return;
    rpc["wlan"] = wlan_field(device.did, device.ip, device.port, device.ts_offset);
    uint32_t random = 0;
    util::getrandom(&random, sizeof random, 0);
    // Kept within 31 bits as in the variant without a parent.
    rpc["id"] = random & 0x7FFFFFFFu;
    transport_->sendRawToWlanPubSub(rpc, rpc.dump());
}

const std::string &PubSubBroker::gatewayDid() const
{
    return record_.did_;
}

}  // namespace hovo
