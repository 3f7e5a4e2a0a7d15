// Request side of hovo::Agent: the method table, serving requests, routing replies to pending
// calls, and the calls and notifications the engine sends.
#include "agent.h"

#include <float.h>

#include <chrono>

#include "clock.h"
#include "json_numbers.h"
#include "guard.h"

namespace hovo {

// ---- methods ---------------------------------------------------------------------------------

MethodRef::MethodRef(Agent &agent, std::string name, Handler handler)
    : agent_(agent), name_(std::move(name)), handler_(std::move(handler))
{
    // Done in the body because addMethod() reads the name set above. The table stores this raw
    // pointer, which is why the object can be neither copied nor moved.
    agent_.addMethod(this);
}

MethodRef::~MethodRef()
{
    reset();
}

bool MethodRef::sendRegister()
{
    return agent_.sendRaw("{\"method\":\"register\",\"key\":\"" + name_ + "\"}") >= 0;
}

bool MethodRef::sendUnregister()
{
    return agent_.sendRaw("{\"method\":\"unregister\",\"key\":\"" + name_ + "\"}") >= 0;
}

// Can be called repeatedly: an empty name marks a method already withdrawn, or one whose link has
// been destroyed.
void MethodRef::reset()
{
    if (name_.empty()) return;
    if (agent_.connected()) sendUnregister();
    agent_.removeMethod(name_);
    // Cleared last, since both the unregister message and the table lookup need the name.
    name_.clear();
}

void Agent::addMethod(MethodRef *ref)
{
    if (methods_.count(ref->name_)) {
        // Kept in a copy for the exception text, as the member is emptied before the throw.
        std::string name = ref->name_;
        ref->name_.clear();  // the first registration stays; this one withdraws nothing
        throw std::runtime_error(name + " method bind conflict");
    }
    // While the link is down nothing is sent; the table entry made below is enough for say_hello()
    // to register the method later.
    if (connected()) ref->sendRegister();
    methods_.emplace(ref->name_, ref);
}

void Agent::removeMethod(const std::string &name)
{
    methods_.erase(name);
}

// Finds the handler by name, calls it and answers only a message that has an id and a "_from" or
// "from" mark. An unknown method is logged and gets no error reply.
void Agent::route_method_call(const json &message)
{
    std::string method = message.at("method").get<std::string>();
    auto it = methods_.find(method);
    if (it == methods_.end()) {
        logger_.warn("Unexpected RPC method \"" + method + "\".");
        return;
    }
    auto from_it = message.find("_from");
    // A missing or non-integer "_from" becomes 0, which also keeps "_to" out of the reply. A
    // message with only "from" is therefore answered with its id and no address.
    int from = (from_it != message.end() && from_it->is_number_integer()) ? from_it->get<int>() : 0;
    auto params_it = message.find("params");
    json params = params_it != message.end() ? *params_it : json();
    // Copied: a handler may withdraw its own method.
    MethodRef::Handler handler = it->second->handler_;

    if (from_it != message.end() || message.contains("from")) {
        json result = handler(from, params);
        if (message.contains("id")) {
            json reply = {{"id", message.at("id")}, {"result", std::move(result)}};
            if (from > 0) reply["_to"] = from;
            sendRaw(reply.dump());
        }
        return;
    }
    // Unmarked: served, never answered.
    handler(from, params);
    auto result_it = message.find("result");
    // The handler can run twice for one message here: first with params, which is null when
    // absent, then with the result.
    if (method == "local.bind" && result_it != message.end()) handler(from, *result_it);
}

// Returns whether the id was in the table. A second reply to the same call finds no entry and
// returns false.
bool Agent::route_reply(const json &message)
{
    uint32_t id = json_message_id(message.at("id"));
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    // The shared pointer keeps the call alive while its callbacks run, even if they drop the
    // owner's reference.
    std::shared_ptr<RPCPromise> promise = it->second.lock();
    // Erased before feed(), so callbacks that make or cancel calls see a table without this one. A
    // call already destroyed still counts as found, and its late reply is swallowed.
    pending_.erase(it);
    if (promise) promise->feed(message);
    return true;
}

// ---- calls -----------------------------------------------------------------------------------

uint32_t Agent::nextMessageId()
{
    uint32_t id = ++next_id_;
    if (id >= MESSAGE_ID_LIMIT) next_id_ = 1;
    return id;
}

// The table keeps only a weak reference, so the caller must hold the returned promise: letting it
// go destroys the call, and its first send waits for the next loop pass. The text is fixed here,
// so retransmissions carry the same id.
std::shared_ptr<RPCPromise> Agent::makeCall(uint32_t id, const json &message)
{
    auto promise = RPCPromise::create(*this, id, message.dump());
    pending_.emplace(id, promise);  // an id still pending keeps its first entry
    return promise;
}

std::shared_ptr<RPCPromise> Agent::callOT(const char *method, const json &params)
{
    uint32_t id = nextMessageId();
    return makeCall(id, {{"id", id}, {"method", method}, {"params", params}});
}

// Sent once, with no pending entry and no retransmission. True means the socket took the message,
// not that it arrived. It still needs a numeric id, because the hub drops cloud requests without
// one.
bool Agent::sendtoOT(const char *method, const json &params)
{
    uint32_t id = nextMessageId();
    json message = {{"id", id}, {"method", method}, {"params", params}};
    return sendRaw(message.dump()) > 0;
}

std::shared_ptr<RPCPromise> Agent::callLocal(unsigned to, const char *method, const json &params)
{
    uint32_t id = nextMessageId();
    return makeCall(id, {{"_to", to}, {"id", id}, {"method", method}, {"params", params}});
}

// Differs from the other overload by the "sid" field, which names the sub-device the call
// concerns.
std::shared_ptr<RPCPromise> Agent::callLocal(unsigned to, const std::string &sid, const char *method,
                                             const json &params)
{
    uint32_t id = nextMessageId();
    return makeCall(id, {{"_to", to}, {"id", id}, {"method", method}, {"params", params}, {"sid", sid}});
}

// Carries no id, so no reply could be matched to it.
bool Agent::sendtoLocal(unsigned to, const char *method, const json &params)
{
    json message = {{"_to", to}, {"method", method}, {"params", params}};
    return sendRaw(message.dump()) > 0;
}

// Picks the link from the parsed message but passes on the stored text. The subscribe methods are
// tested first, so one that also has "wlan" goes to the publish/subscribe sender. If the chosen
// sender is not set, the message is logged and dropped rather than sent to the hub.
void Agent::routeCall(const json &message, const std::string &text)
{
    if (message.is_object()) {
        auto method = message.find("method");
        if (method != message.end() && (*method == "hoVO.sub" || *method == "hoVO.unsub")) {
            if (lan_pubsub_)
                lan_pubsub_(message, text);
            else
                logger_.warn("no LAN publish/subscribe link for message " + std::to_string(message.value("id", 0u)));
            return;
        }
        if (message.contains("wlan")) {
            if (lan_device_)
                lan_device_(message, text);
            else
                logger_.warn("no LAN device link for message " + std::to_string(message.value("id", 0u)));
            return;
        }
    }
    // The result is not checked: a send that fails is tried again at the next retransmission.
    sendRaw(text);
}

// ---- RPC promise -----------------------------------------------------------------------------

std::shared_ptr<RPCPromise> RPCPromise::create(Agent &agent, unsigned id, std::string text)
{
    // The constructor is private, so std::make_shared cannot be used.
    return std::shared_ptr<RPCPromise>(new RPCPromise(agent, id, std::move(text)));
}

RPCPromise::RPCPromise(Agent &agent, unsigned id, std::string text) : agent_(agent), id_(id), text_(std::move(text))
{
    // The first expiry lies in the next loop pass: a call never sends from inside the call that
    // made it, so its callbacks are in place before anything can come back.
    ev_timer_init(&retransmit_, &RPCPromise::onRetransmitTimer, DBL_MIN, 3.0);
    retransmit_.data = this;
    // Only prepared: without a setTimeout() call this timer never starts.
    ev_timer_init(&timeout_, &RPCPromise::onTimeoutTimer, 0., 0.);
    timeout_.data = this;
    ev_timer_start(EV_DEFAULT_ &retransmit_);
}

RPCPromise::~RPCPromise()
{
    // An active retransmit timer means the call is still unanswered, not timed out and not
    // stopped, so its table entry may still be there. The expired() test spares the entry of
    // another live call with the same id.
    if (ev_is_active(&retransmit_)) {
        ev_timer_stop(EV_DEFAULT_ &retransmit_);
        auto it = agent_.pending_.find(id_);
        // Only this call's own entry: being destroyed, its weak reference has expired.
        if (it != agent_.pending_.end() && it->second.expired()) agent_.pending_.erase(it);
    }
    ev_timer_stop(EV_DEFAULT_ &retransmit_);
    // Both watchers are part of this object, so they must be out of the loop before its memory
    // goes. Stopping an inactive one does nothing.
    ev_timer_stop(EV_DEFAULT_ &timeout_);
}

void RPCPromise::setTimeout(double seconds)
{
    // libev does not allow an active timer to be set, so it is stopped first. A further call
    // replaces the earlier deadline; retransmissions do not extend it.
    ev_timer_stop(EV_DEFAULT_ &timeout_);
    ev_timer_set(&timeout_, seconds, 0.);
    ev_timer_start(EV_DEFAULT_ &timeout_);
}

// Ends the sending and the time-out but settles nothing and leaves the pending entry. A reply that
// comes while the promise lives still reaches feed(), unless forgetPending() is called as well.
void RPCPromise::stopPromise()
{
    ev_timer_stop(EV_DEFAULT_ &retransmit_);
    ev_timer_stop(EV_DEFAULT_ &timeout_);
}

// Runs at each expiry of the retransmit timer. The stored text is parsed again because routeCall()
// chooses the link by its fields.
void RPCPromise::send()
{
    json message;
    try {
        message = json::parse(text_);
    } catch (const json::parse_error &e) {
        Logger::plainLine(Logger::join("RPCPromise::send() parse_error ", e.what()));
        return;
    } catch (const json::type_error &e) {
        Logger::plainLine(Logger::join("RPCPromise::send() type_error ", e.what()));
        return;
    } catch (const std::exception &e) {
        Logger::plainLine(Logger::join("RPCPromise::send() exception: ", e.what()));
        return;
    }
    // Only the first attempt is timed, and it counts as sent even when the link turns out to be
    // down. For example, 12345678 microseconds are stored as 12 s and 345678 us.
    if (!sent_) {
        sent_ = true;
        auto t = engine_clock::now().time_since_epoch();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
        first_send_.tv_sec = time_t(us / 1000000);
        first_send_.tv_usec = suseconds_t(us % 1000000);
    }
    agent_.routeCall(message, text_);
}

void RPCPromise::feed(const json &reply)
{
    // The timers stop before the callbacks run, so neither a retransmission nor a time-out can
    // follow the reply.
    stopPromise();
    accept(reply);
}

void RPCPromise::timeout()
{
    // The entry goes first, so a late reply finds no call and the callbacks run by reject() see it
    // gone. The time-out timer fires once and needs no stop; the repeating one does.
    agent_.pending_.erase(id_);
    ev_timer_stop(EV_DEFAULT_ &retransmit_);
    reject(TimeoutException());
}

void RPCPromise::onRetransmitTimer(struct ev_loop *, ev_timer *w, int)
{
    // libev hands over only the watcher; its data field, set in the constructor, leads back to the
    // call.
    RPCPromise *self = static_cast<RPCPromise *>(w->data);
    guarded(self->agent_.logger_, "RPCPromise retransmit", [self] { self->send(); });
}

void RPCPromise::onTimeoutTimer(struct ev_loop *, ev_timer *w, int)
{
    RPCPromise *self = static_cast<RPCPromise *>(w->data);
    guarded(self->agent_.logger_, "RPCPromise timeout", [self] { self->timeout(); });
}

}  // namespace hovo
