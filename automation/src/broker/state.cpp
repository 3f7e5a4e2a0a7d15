// Subscription states: each item is asked for ("hoVO.sub") while wanted and not yet accepted,
// cancelled ("hoVO.unsub") once its last registration is withdrawn, and dropped once cancelled and
// unwanted. The 10-second pass retries whatever a device has not accepted.
#include <boost/format.hpp>

#include "broker/pubsub_broker.h"

namespace hovo {

namespace {
// A code counts as success only when it is an integer equal to 0.
bool code_ok(const json &code)
{
    // An integer 0 passes; 0.0, "0" and false do not.
    return (code.is_number_integer() || code.is_number_unsigned()) && code.get<int64_t>() == 0;
}
}  // namespace

void PubSubBroker::onMethodStateMaintainCb()
{
    // Copied: a state update may not change the table, but a callback further down might.
    auto channels = sublist;
    for (auto &entry : channels) {
        try {
            entry.second->methods_state_update();
        } catch (const std::exception &e) {
            logger_.warn(e.what());
            // An exception ends the whole pass; the channels after this one wait for the next
            // timer run.
            return;
        } catch (...) {
            logger_.debug("unknown exception");
            return;
        }
    }
}

void PubSubChannel::methods_state_update()
{
    // Items of an offline channel keep their state and flags, so the work resumes at the first
    // update after it comes back.
    if (!online) return;
    if (resub_all) {
        // Even accepted items are asked for again, and inactive ones are cancelled again, since
        // PENDING sends whatever active calls for.
        for (auto &entry : method_list) entry.second->state = PENDING;
        resub_all = false;
    }
    for (auto it = method_list.begin(); it != method_list.end();) {
        // This copy keeps the item alive while its table entry is erased below.
        std::shared_ptr<MethodInfo> item = it->second;
        if (item->state == INIT) item->state = PENDING;
        if (item->state == UNSUBSCRIBED && item->active) item->state = PENDING;
        if (item->state == SUBSCRIBED && !item->active) item->state = PENDING;
        // Removal takes two passes after the device accepts the cancellation: the first finds
        // UNSUBSCRIBED without active and sets to_delete, the second erases the item. A
        // registration in between clears the flag and saves it.
        if (item->to_delete) {
            logger_.debug(boost::format("delete method: %1%") % item->method);
            item->reset();
            it = method_list.erase(it);
            continue;
        }
        item->state_maintain();
        ++it;
    }
}

void PubSubChannel::mins_method(const std::string &key)
{
    auto it = method_list.find(key);
    if (it == method_list.end()) return;
    std::shared_ptr<MethodInfo> item = it->second;
    if (!item->method_sub_mins_1()) return;
    item->active = false;
    item->to_delete = false;
    // PENDING makes state_maintain send the cancellation at once. If the channel is offline
    // nothing leaves, and the state remains for a later pass to retry.
    item->state = PENDING;
    item->state_maintain();
}

// Only PENDING sends a request; the other states at most adjust flags. The state stays PENDING
// until onAck sees success, so each pass with the channel online replaces an unanswered request
// with a new one.
void MethodInfo::state_maintain()
{
    const std::string &gateway = broker_.gatewayDid();
    if (gateway.empty()) {
        logger_.warn("can't get gatewaydid from GatewayInfoChange::check_dinfo");
        return;
    }
    if (did == gateway || parent_did == gateway) {
        logger_.warn("it's unnecessary to call state_maintain for method of gateway itself.");
        return;
    }
    switch (state) {
    case SUBSCRIBED:
        to_delete = false;
        if (!active) state = PENDING;
        return;
    case UNSUBSCRIBED:
        if (active)
            state = PENDING;
        else
            to_delete = true;
        return;
    case PENDING:
        to_delete = false;
        break;
    default:
        return;
    }

    // Fixed at sending, so the reply is judged by what was asked even if active changes meanwhile.
    const bool subscribe = active;
    json request;
    if (parent_did.empty())
        request = subscribe ? broker_.subscribe_rpc_gen(did, method) : broker_.unsubscribe_rpc_gen(did, method);
    else
        request = subscribe ? broker_.subscribe_rpc_gen_by_parent(did, method, parent_did)
                            : broker_.unsubscribe_rpc_gen_by_parent(did, method, parent_did);
    // The earlier request, its handlers and its table entry end here.
    if (promise) {
        broker_.forgetRequest(uint32_t(promise->getMsgId()));
        promise.reset();
    }
    // A subdevice's request travels over its parent's channel, which holds the address.
    promise = broker_.callWlan(parent_did.empty() ? did : parent_did, request);
    if (!promise) return;

    // The handlers live in the promise, which this item owns: they never outlive it.
    const uint32_t id = uint32_t(promise->getMsgId());
    PubSubBroker *broker = &broker_;
    promise->addAcceptCb([this, subscribe](const json &reply) { onAck(subscribe, reply); });
    // Leaves the state at PENDING, so the next pass asks again. The id and the broker are captured
    // by value, so the handler need not read the promise member.
    promise->addRejectCb([this, subscribe, id, broker](const std::exception &e) {
        broker->forgetRequest(id);
        logger_.warn(boost::format(subscribe ? "reject: hoVO.sub failed [%1%-%2%]. %3%"
                                             : "reject: hoVO.unsub failed [%1%-%2%]. %3%") %
                     did % method % e.what());
    });
    promise->setTimeout(PubSubBroker::REQUEST_TIMEOUT);
}

// Only a success code changes the state; a failure or an unknown shape leaves it for the next
// pass. In an array each element is judged in turn, and one success is enough: codes 0 and then 1
// still end as accepted.
void MethodInfo::onAck(bool subscribe, const json &reply)
{
    const char *ok_text = subscribe ? "accept: hoVO.sub succeed [%1%-%2%]." : "accept: hoVO.unsub succeed [%1%-%2%].";
    const char *fail_text = subscribe ? "accept: hoVO.sub failed [%1%-%2%]." : "accept: hoVO.unsub failed [%1%-%2%].";
    // Callers check that "code" exists first, because the const operator[] cannot add a missing
    // key.
    auto judge = [&](const json &element) {
        if (code_ok(element["code"])) {
            logger_.debug(boost::format(ok_text) % did % method);
            state = subscribe ? SUBSCRIBED : UNSUBSCRIBED;
        } else {
            logger_.warn(boost::format(fail_text) % did % method);
            logger_.debug("rpc ack: " + reply.dump());
        }
    };
    if (!reply.is_object()) return;
    auto result = reply.find("result");
    if (result != reply.end()) {
        if (result->is_array()) {
            for (const auto &element : *result)
                if (element.is_object() && element.contains("code")) judge(element);
        } else if (result->is_object() && result->contains("code")) {
            judge(*result);
        }
        // A reply with a result is settled here, so an error beside it is not looked at.
        return;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_object() && error->contains("code")) {
        logger_.warn(boost::format(fail_text) % did % method);
        logger_.warn("rpc ack: " + reply.dump());
    }
}

}  // namespace hovo
