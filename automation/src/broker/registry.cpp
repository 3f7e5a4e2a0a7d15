// The broker's registry: channels by Wi-Fi did, items by method-list key with their registration
// counts, the rule ids of each channel, and the broker's life cycle.
#include <errno.h>
#include <stdlib.h>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "clock.h"
#include "guard.h"

namespace hovo {

namespace {
// Joins the two parts with a dot, so did "blt.1" and method "event.open" give "blt.1.event.open".
// The by_parent generators build the same string by hand; if the two forms differed, requestGen
// would not find the item and would return an empty object.
std::string subdev_key(const std::string &did, const std::string &method)
{
    return did + "." + method;
}
}  // namespace

// ---- MethodInfo --------------------------------------------------------------------------------

MethodInfo::MethodInfo(PubSubBroker &broker, const std::string &d, const std::string &m, const std::string &parent)
    : logger_("MethodInfo-" + d + "-" + m), method(m), did(d), parent_did(parent), broker_(broker)
{
    logger_.debug(boost::format("[%1%-%2%] init") % did % method);
    // Creation counts as the first registration, so whoever creates an item must not count it
    // again.
    method_sub_plus_1();
}

MethodInfo::~MethodInfo()
{
    reset();
    logger_.debug("~MethodInfo()");
}

void MethodInfo::reset()
{
    // An empty method marks an item already reset, so the destructor does nothing more after an
    // explicit reset().
    if (method.empty()) return;
    logger_.debug("reset!");
    method.clear();
    did.clear();
}

void MethodInfo::method_sub_plus_1()
{
    ++count;
    if (count != 0) {
        active = true;
        // An item marked for removal but not yet dropped is kept when somebody registers it again;
        // the next state update then sees it active and asks for it anew.
        to_delete = false;
    }
}

// Withdraws one registration and tells whether none is left. A count of 2 becomes 1 and gives
// false, 1 becomes 0 and gives true, and 0 stays 0 and also gives true. The active flag is left to
// mins_method, which clears it on true.
bool MethodInfo::method_sub_mins_1()
{
    if (count > 0) {
        --count;
        if (count > 0) return false;
    } else {
        logger_.debug("trigger's or launch attr's deactivate() is invoked by the destruction of the object which has "
                      "registered this method.");
    }
    return true;
}

// ---- PubSubChannel -----------------------------------------------------------------------------

PubSubChannel::PubSubChannel(PubSubBroker &broker, const std::string &d)
    : logger_("PubSubChannel-" + d), did(d), broker_(broker)
{
}

// Starts the channel with one item of the device itself, keyed by the bare method. update_ts is
// not set here; the registering method does that once the channel has been accepted into the
// table.
PubSubChannel::PubSubChannel(PubSubBroker &broker, const std::string &d, const std::string &method)
    : PubSubChannel(broker, d)
{
    method_list.emplace(method, std::make_shared<MethodInfo>(broker, d, method));
}

// The channel belongs to the parent, so did is the parent's and only the logger carries the
// subdevice's name. The item keeps the subdevice as its did and the parent in parent_did, which
// later selects the by_parent requests.
PubSubChannel::PubSubChannel(PubSubBroker &broker, const std::string &subdev, const std::string &method,
                             const std::string &parent)
    : logger_("PubSubChannel-" + subdev), did(parent), broker_(broker)
{
    method_list.emplace(subdev_key(subdev, method), std::make_shared<MethodInfo>(broker, subdev, method, parent));
}

PubSubChannel::~PubSubChannel()
{
    reset();
}

void PubSubChannel::add_method(const std::string &method)
{
    auto it = method_list.find(method);
    if (it != method_list.end()) {
        // A repeated registration only raises the count. update_ts stays as it was, since the set
        // of items has not changed.
        it->second->method_sub_plus_1();
        return;
    }
    method_list.emplace(method, std::make_shared<MethodInfo>(broker_, did, method));
    // Requests carry this timestamp, so it moves when a new item joins the channel.
    update_ts = engine_clock::now_seconds();
}

void PubSubChannel::add_subdev_method(const std::string &subdev, const std::string &method)
{
    const std::string key = subdev_key(subdev, method);
    auto it = method_list.find(key);
    if (it != method_list.end()) {
        it->second->method_sub_plus_1();
        return;
    }
    method_list.emplace(key, std::make_shared<MethodInfo>(broker_, subdev, method, did));
    update_ts = engine_clock::now_seconds();
}

void PubSubChannel::reset()
{
    // Each item is reset before the table lets go of it, because a shared_ptr held elsewhere, as
    // in methods_state_update, can keep the item alive after the clear.
    for (auto &entry : method_list) entry.second->reset();
    method_list.clear();
    logger_.debug("reset!");
}

// ---- PubSubBroker ------------------------------------------------------------------------------

PubSubBroker::PubSubBroker(PubSubTransport *transport, Agent &agent, const device::GatewayInfoChange &record)
    : transport_(transport), agent_(agent), record_(record)
{
    ev_timer_init(&method_state_timer_, &PubSubBroker::methodStateThunk, method_state_first, method_state_period);
    // The thunks find the broker through this pointer, so it must be set before the timer starts.
    // The pointer also ties the running timers to this object's address.
    method_state_timer_.data = this;
    ev_timer_init(&device_maintain_timer_, &PubSubBroker::deviceMaintainThunk, device_maintain_first,
                  device_maintain_period);
    device_maintain_timer_.data = this;
    ev_timer_start(EV_DEFAULT_ &method_state_timer_);
    ev_timer_start(EV_DEFAULT_ &device_maintain_timer_);
}

PubSubBroker::~PubSubBroker()
{
    reset();
}

void PubSubBroker::reset()
{
    // libev keeps pointers to the running timers, so they must be stopped before the broker goes
    // away. Stopping a stopped timer has no effect, which lets the destructor call reset() again
    // after an explicit call.
    ev_timer_stop(EV_DEFAULT_ &method_state_timer_);
    ev_timer_stop(EV_DEFAULT_ &device_maintain_timer_);
    for (auto &entry : sublist) entry.second->reset();
    sublist.clear();
    all_ctx_.clear();
    logger_.debug("reset!");
}

void PubSubBroker::methodStateThunk(struct ev_loop *, ev_timer *w, int)
{
    PubSubBroker *self = static_cast<PubSubBroker *>(w->data);
    guarded(self->logger_, "onMethodStateMaintainCb", [self] { self->onMethodStateMaintainCb(); });
}

void PubSubBroker::deviceMaintainThunk(struct ev_loop *, ev_timer *w, int)
{
    PubSubBroker *self = static_cast<PubSubBroker *>(w->data);
    guarded(self->logger_, "onDeviceMaintainCb", [self] { self->onDeviceMaintainCb(); });
}

// Only the leading digits count: "123abc" passes, "blt.3" does not, and a number beyond 64 bits is
// refused through ERANGE. std::stoull in callWlan reads the same digits, so a did accepted here
// converts there without throwing.
bool PubSubBroker::is_wifi_dev(const std::string &did)
{
    // strtoull also takes blanks and a sign first; a Wi-Fi did starts with its digits.
    if (did.empty() || did[0] < '0' || did[0] > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good did.
    errno = 0;
    char *end = nullptr;
    strtoull(did.c_str(), &end, 10);
    return end != did.c_str() && errno != ERANGE;
}

// Files the channel under its own did, which for a subdevice's registration is the parent's.
// Callers look the did up first: emplace keeps an existing entry, and the channel returned would
// then not be the one in the table. Null means the table is full.
std::shared_ptr<PubSubChannel> PubSubBroker::insertChannel(std::shared_ptr<PubSubChannel> channel)
{
    if (sublist.size() >= MAX_CHANNELS) {
        logger_.warn(boost::format("channel table full (%1%), did[%2%] not kept") % MAX_CHANNELS % channel->did);
        return nullptr;
    }
    sublist.emplace(channel->did, channel);
    return channel;
}

bool PubSubBroker::register_did(const std::string &did)
{
    if (!is_wifi_dev(did)) {
        logger_.debug(boost::format("invalid_param, did[%1%] isn't a wifi device.") % did);
        return false;
    }
    // A did already present is a success and leaves its channel untouched; false here means the
    // table had no room.
    if (!sublist.count(did)) return insertChannel(std::make_shared<PubSubChannel>(*this, did)) != nullptr;
    return true;
}

bool PubSubBroker::register_did_method(const std::string &did, const std::string &method)
{
    if (!is_wifi_dev(did)) return false;
    auto it = sublist.find(did);
    if (it == sublist.end()) {
        // The constructor already creates the item with one registration, so add_method is called
        // just for a channel that existed before.
        auto channel = insertChannel(std::make_shared<PubSubChannel>(*this, did, method));
        if (!channel) return false;
        channel->update_ts = engine_clock::now_seconds();
    } else {
        it->second->add_method(method);
    }
    // Runs the state update at once, so an online device is asked now instead of at the next timer
    // pass.
    sublist.at(did)->methods_state_update();
    return true;
}

bool PubSubBroker::register_did_method_model(const std::string &did, const std::string &method,
                                             const std::string &model)
{
    bool ok = register_did_method(did, method);
    // Success means the channel is in the table, so at() finds it. A failed registration leaves
    // the model alone.
    if (ok) sublist.at(did)->model = model;
    return ok;
}

bool PubSubBroker::register_did_method_by_parent(const std::string &did, const std::string &method,
                                                 const std::string &parent_did)
{
    // Only the parent must be a Wi-Fi device, since the channel and its address are the parent's.
    // The subdevice's did may have another form.
    if (!is_wifi_dev(parent_did)) return false;
    auto it = sublist.find(parent_did);
    std::shared_ptr<PubSubChannel> channel;
    if (it == sublist.end()) {
        channel = insertChannel(std::make_shared<PubSubChannel>(*this, did, method, parent_did));
        if (!channel) return false;
        channel->update_ts = engine_clock::now_seconds();
    } else {
        channel = it->second;
        channel->add_subdev_method(did, method);
    }
    channel->methods_state_update();
    return true;
}

// Adds the rule to the whole channel; the method plays no part. The channel must exist, so the
// method is registered first. Inserting the same rule id twice has no further effect if it is
// already there.
bool PubSubBroker::register_did_method_rule(const std::string &did, const std::string &, uint64_t rule_id)
{
    auto it = sublist.find(did);
    if (it == sublist.end()) return false;
    it->second->rule_ids.insert(rule_id);
    return true;
}

bool PubSubBroker::register_did_method_rule_by_parent(const std::string &, const std::string &, uint64_t rule_id,
                                                      const std::string &parent_did)
{
    return register_did_method_rule(parent_did, std::string(), rule_id);
}

// False is kept for a did that is not a Wi-Fi one. An unknown channel or method gives true, since
// nothing is left to withdraw, so callers may repeat the call.
bool PubSubBroker::unregister_did_method(const std::string &did, const std::string &method)
{
    if (!is_wifi_dev(did)) {
        logger_.debug(boost::format("[%1%-%2%] did or method invalid_param") % did % method);
        return false;
    }
    auto it = sublist.find(did);
    if (it == sublist.end()) {
        logger_.debug(boost::format("[%1%] can't be found in sublist") % did);
        return true;
    }
    if (!it->second->method_list.count(method)) {
        logger_.debug(boost::format("[%1%-%2%] can't be found in method_list") % did % method);
        return true;
    }
    // Withdraws a single registration; the cancelling request goes out only when it was the last
    // one.
    it->second->mins_method(method);
    logger_.info(boost::format("[%1%-%2%] mins_method") % did % method);
    return true;
}

bool PubSubBroker::unregister_did_method_by_parent(const std::string &did, const std::string &method,
                                                   const std::string &parent_did)
{
    if (!is_wifi_dev(parent_did)) {
        logger_.debug(boost::format("[%1%-%2%] did or method invalid_param") % did % method);
        return false;
    }
    auto it = sublist.find(parent_did);
    if (it == sublist.end()) {
        logger_.debug(boost::format("[%1%] can't be found in sublist") % did);
        return true;
    }
    // Subdevice items sit in the parent's table under the joined key, so looking up the bare
    // method would miss them.
    const std::string key = subdev_key(did, method);
    if (!it->second->method_list.count(key)) {
        logger_.debug(boost::format("[%1%-%2%] can't be found in method_list") % did % method);
        return true;
    }
    it->second->mins_method(key);
    logger_.info(boost::format("[%1%-%2%] mins_method") % did % method);
    return true;
}

std::shared_ptr<PubSubChannel> PubSubBroker::get_channel(const std::string &did) const
{
    auto it = sublist.find(did);
    return it == sublist.end() ? nullptr : it->second;
}

bool PubSubBroker::find_did(const std::string &did) const
{
    return sublist.count(did) != 0;
}

// The key is the bare method for the device's own items and the joined "did.method" form for a
// subdevice's, looked up under the parent's did.
bool PubSubBroker::find_method(const std::string &did, const std::string &key) const
{
    auto it = sublist.find(did);
    return it != sublist.end() && it->second->method_list.count(key) != 0;
}

}  // namespace hovo
