/*
 * Ties the hub's methods to site-local ports looked up by did. The constructor hooks up the method
 * handlers, the reconnect signal and the sub-device sink, and the destructor unhooks them around
 * closing the ports. Ports are held by weak reference: a report for an unknown did is refused or
 * skipped, while one whose port is already gone is acknowledged and dropped. Advice on how long a
 * device stays reachable goes by sender address to one channel of the port. With too many devices
 * to list, onQueryDev asks the sender about each, and the replies run through onAddDev.
 */
#include "device/sitelocal/discovery.h"

#include <stdexcept>

#include "guard.h"
#include "json_numbers.h"

namespace device {
namespace sitelocal {

namespace {

json ok()
{
    return json::array({"OK"});
}

// json::array keeps even a single did inside a list: "a1" gives {"did":["a1"]}.
json did_list(const std::string &did)
{
    return {{"did", json::array({did})}};
}

// A report must name its device by a string "did"; one that does not is refused whole.
const std::string &did_of(const json &object)
{
    if (!object.is_object()) throw std::runtime_error("report is not an object");
    const json &did = object.at("did");
    if (!did.is_string()) throw std::runtime_error("\"did\" is not a string");
    // The reference points into the caller's object, so it is valid only while that JSON lives
    // unchanged.
    return did.get_ref<const std::string &>();
}

// at() throws on a missing key, and a number written as 3.0 is a float and is refused too.
void require_integer(const json &object, const char *key)
{
    if (!object.at(key).is_number_integer()) throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
}

}  // namespace

Discovery::Discovery(hovo::Agent &agent, const GatewayInfoChange &record) : agent_(agent), record_(record)
{
    auto add = [this](const char *name, hovo::MethodRef::Handler handler) {
        methods_.push_back(std::make_unique<hovo::MethodRef>(agent_, name, std::move(handler)));
    };
    add("properties_changed", [this](int, const json &p) { return onPropertiesChanged(p); });
    add("event_occured", [this](int, const json &p) { return onEventOccured(p); });
    add("_async.ble_event", [this](int from, const json &p) { return onBleEvent(from, p); });
    add("local.query_dev", [this](int from, const json &p) { return onQueryDev(from, p); });
    add("local.add_dev", [this](int from, const json &p) { return onAddDev(from, p); });
    add("local.delete_dev", [this](int from, const json &p) { return onDeleteDev(from, p); });
    add("local.offline_dev", [this](int from, const json &p) { return onOfflineDev(from, p); });
    add("local.delete_all_bt_dev", [this](int from, const json &p) { return onDeleteAllBtDev(from, p); });

    ev_timer_init(&rpc_timer_, &Discovery::rpcTimerCb, FALLBACK_BATCH_TIME, 0.);
    rpc_timer_.data = this;
    connection_ = agent_.connected_signal_.connect([this] { reRegisterAll(); });
    agent_.setSubdevSink([this](int from, const std::string &sid, const std::string &method, const json &params,
                                const std::string &model) { feedMessage(from, sid, method, params, model); });
}

Discovery::~Discovery()
{
    // Signal and sink are cut first, so no reconnect or sub-device message reaches the ports while
    // they close.
    connection_.disconnect();
    agent_.setSubdevSink(nullptr);
    while (!ports_.empty()) {
        auto first = ports_.begin();
        std::shared_ptr<SiteLocalPort> port = first->second.lock();
        // The entry goes before close() runs: close() calls removePort, which then finds nothing,
        // and the loop still advances when the port has already expired.
        ports_.erase(first);
        if (port) port->close();
    }
    // The listed calls have callbacks that capture this, so they are stopped before the object
    // goes.
    cleanPromiseList();
    ev_timer_stop(EV_DEFAULT_ &rpc_timer_);
    while (!methods_.empty()) methods_.pop_back();
}

void Discovery::reRegisterAll()
{
    for (auto &entry : ports_)
        if (auto port = entry.second.lock()) port->registerAllChannel();
}

// Null covers both an unknown did and an entry whose port is destroyed; handlers that must tell
// them apart search ports_ themselves.
std::shared_ptr<SiteLocalPort> Discovery::port(const std::string &did)
{
    auto it = ports_.find(did);
    return it == ports_.end() ? nullptr : it->second.lock();
}

void Discovery::assign(Device &device)
{
    // A did already in ports_ keeps its port. A new port sends its registrations from its
    // constructor, and since ports_ keeps only a weak reference, it lives on only if attachPort
    // holds the shared one.
    if (ports_.count(device.did())) return;
    auto port = std::make_shared<SiteLocalPort>(device, *this, true, true);
    device.attachPort(port);
    if (!ports_.emplace(device.did(), port).second) throw std::runtime_error("SiteLocalPort: conflict in site port");
}

void Discovery::removePort(SiteLocalPort *port)
{
    auto it = ports_.find(port->did());
    if (it == ports_.end()) return;
    auto live = it->second.lock();
    // The port's destructor also gets here through close(); the weak reference has expired by
    // then, so a null live counts as a match. A different live port under the same did stays.
    if (!live || live.get() == port) ports_.erase(it);
}

// The member pointer selects which of the port's channels takes the message. Bad params, or a did
// without a live port, are ignored, so onAddDev answers a known owner with OK either way.
void Discovery::feedTTLAdvise(Channel SiteLocalPort::*channel, const json &params)
{
    if (!params.is_object()) return;
    auto did = params.find("did");
    if (did == params.end() || !did->is_string()) return;
    if (auto p = port(did->get<std::string>())) (p.get()->*channel).feedTTLMessage(params);
}

json Discovery::onPropertiesChanged(const json &params)
{
    if (!params.is_array()) return "Unexpected params";
    // Every element is checked before any is fed, so a malformed report changes nothing.
    for (const auto &e : params) {
        did_of(e);
        require_integer(e, "siid");
        require_integer(e, "piid");
        e.at("value");
    }
    for (const auto &e : params) {
        const std::string &did = did_of(e);
        auto it = ports_.find(did);
        if (it == ports_.end()) {
            // An unknown did costs only its own element: the others are still fed and the report
            // is answered with OK.
            logger_.warn(boost::format("Unexpected properties_change message from %1%") % did);
            continue;
        }
        if (auto p = it->second.lock()) p->feedBrekSpecPropertiesChanged(e);
    }
    return ok();
}

json Discovery::onEventOccured(const json &params)
{
    if (!params.is_object()) return "Unexpected params";
    const std::string &did = did_of(params);
    auto it = ports_.find(did);
    if (it == ports_.end()) {
        logger_.warn(boost::format("Unexpected event_occured message from %1%") % did);
        return "Unexpected device";
    }
    if (auto p = it->second.lock()) p->feedBrekSpecEventOccurred(params);
    return ok();
}

json Discovery::onBleEvent(int from, const json &params)
{
    Logger::plainLine("onBleEvent");
    if (!params.is_object()) throw std::runtime_error("\"_async.ble_event\" params are not an object");
    const std::string &did = did_of(params.at("dev"));
    auto it = ports_.find(did);
    if (it == ports_.end()) {
        // The sender is told to drop a device that has no entry here, before "evt" is looked at.
        agent_.sendtoLocal(unsigned(from), "local.unreg_dev", did_list(did));
        return "message from unexpected device";
    }
    auto p = it->second.lock();
    if (!p) return ok();
    const json &evt = params.at("evt");
    // The pointers refer into params, which stays alive for the whole call. A single object is
    // handled as a list of one.
    std::vector<const json *> entries;
    if (evt.is_array())
        for (const auto &e : evt) entries.push_back(&e);
    else
        entries.push_back(&evt);
    for (const json *e : entries) {
        if (!e->is_object()) throw std::runtime_error("BLE entry is not an object");
        require_integer(*e, "eid");
        if (!e->at("edata").is_string()) throw std::runtime_error("\"edata\" is not a string");
    }
    for (const json *e : entries) p->feedBleMessage(*e);
    return ok();
}

json Discovery::onQueryDev(int from, const json &)
{
    json dids = json::array();
    for (auto &entry : ports_) dids.push_back(entry.first);
    // Up to 15 dids go back as a list. With 16, the answer carries an empty list and a message,
    // and 16 local.reg_dev calls go to the sender.
    if (dids.size() <= QUERY_LIST_MAX) return {{"did", dids}};
    try {
        // A new query drops the previous batch and restarts its timer, which has to be stopped
        // first because libev forbids ev_timer_set on an active watcher. Calls time out after 5 s
        // and the batch after 7 s, so calls can end by themselves first. If the loop throws
        // midway, the timer clears the calls already listed.
        cleanPromiseList();
        ev_timer_stop(EV_DEFAULT_ &rpc_timer_);
        ev_timer_set(&rpc_timer_, FALLBACK_BATCH_TIME, 0.);
        ev_timer_start(EV_DEFAULT_ &rpc_timer_);
        for (const auto &d : dids) {
            std::string did = d.get<std::string>();
            auto call = agent_.callLocal(unsigned(from), "local.reg_dev", did_list(did));
            // Each element of "result" is treated like a local.add_dev from the address in
            // "_from", so that address picks the channel whose expiry is set.
            call->addAcceptCb([this](const json &reply) {
                if (!reply.is_object() || !reply.contains("_from") || !reply.contains("result")) return;
                int owner = json_address(reply["_from"]);
                const json &result = reply["result"];
                if (!result.is_array()) throw std::runtime_error("Unexpected reply for local.reg_dev");
                for (const auto &e : result)
                    if (e.is_object() && e.contains("did")) onAddDev(owner, e);
            });
            // did is captured by value because the callback can run after this loop pass has
            // ended.
            call->addRejectCb([this, did](const std::exception &e) {
                logger_.warn(boost::format("reject: local.reg_dev failed %1%  %2%") % e.what() % did);
            });
            call->setTimeout(FALLBACK_CALL_TIMEOUT);
            list_rpc_promise_.push_back(call);
        }
    } catch (const json::type_error &e) {
        logger_.error(boost::format("too many sub devices, faild to use local.reg_dev, type_error: %1%") % e.what());
        return {{"did", json::array()}, {"message", "too many sub devices, faild to use local.reg_dev, exception occurred"}};
    } catch (const std::exception &e) {
        logger_.error(boost::format("too many sub devices, faild to use local.reg_dev, exception: %1%") % e.what());
        return {{"did", json::array()}, {"message", "too many sub devices, faild to use local.reg_dev, exception occurred"}};
    }
    return {{"did", json::array()}, {"message", "too many sub devices, use local.reg_dev"}};
}

// Calls stay listed after they finish, as nothing else removes them, so answered and pending ones
// are handled alike.
void Discovery::cleanPromiseList()
{
    for (auto &call : list_rpc_promise_) {
        call->stopPromise();
        agent_.forgetPending(uint32_t(call->getMsgId()));
    }
    list_rpc_promise_.clear();
}

void Discovery::rpcTimerCb(struct ev_loop *, ev_timer *w, int)
{
    Discovery *self = static_cast<Discovery *>(w->data);
    // An exception must not unwind through libev's C loop, so the work runs inside guarded.
    guarded(self->logger_, "local.reg_dev batch", [self] { self->localRpcPromiseTimeoutCb(); });
}

void Discovery::localRpcPromiseTimeoutCb()
{
    cleanPromiseList();
    ev_timer_stop(EV_DEFAULT_ &rpc_timer_);
    logger_.debug(boost::format("list_rpc_promise_.size() is %1% at function: %2%()") % list_rpc_promise_.size() %
                  "localRpcPromiseTimeoutCb");
}

json Discovery::onAddDev(int from, const json &params)
{
    // These are the addresses the SiteLocalPort constructor gives its channels, so an owner
    // changes the expiry of its own channel only.
    switch (from) {
    case 4:
        feedTTLAdvise(&SiteLocalPort::zigbee_channel_, params);
        return ok();
    case 32:
        feedTTLAdvise(&SiteLocalPort::bridge_channel_, params);
        return ok();
    case 2:
        feedTTLAdvise(&SiteLocalPort::bt_channel_, params);
        return ok();
    default:
        return json::array({"Who are you?"});
    }
}

// Also serves local.offline_dev. Only the sender's channel goes offline; the port stays in ports_,
// as another channel may still reach the device.
json Discovery::onDeleteDev(int from, const json &params)
{
    if (!params.is_object() || !params.contains("did")) return "missing 'did'";
    std::string did = params["did"].get<std::string>();
    auto it = ports_.find(did);
    // A did without an entry counts as deleted already, so a repeated request gets OK.
    if (it == ports_.end()) return ok();
    auto p = it->second.lock();
    if (!p) return json::array({"Unexpected device"});
    switch (from) {
    case 4:
        p->zigbee_channel_.setOffline();
        return ok();
    case 32:
        p->bridge_channel_.setOffline();
        return json::array({"What are you doing?"});
    case 2:
        p->bt_channel_.setOffline();
        return ok();
    default:
        return json::array({"Who are you?"});
    }
}

json Discovery::onDeleteAllBtDev(int, const json &)
{
    return ok();
}

json Discovery::feedMessage(int from, const std::string &did, const std::string &method, const json &params,
                            const std::string &model)
{
    auto it = ports_.find(did);
    if (it == ports_.end()) {
        logger_.debug(boost::format("Unexpected sub-device message:%1%") % method);
        // A device with no entry is handed back to its owner for unregistering, whereas for an
        // expired port the message is dropped and answered with OK.
        agent_.sendtoLocal(unsigned(from), "local.unreg_dev", did_list(did));
        return json::array({"I dont really care about this device. It seems there is something goes wrong."});
    }
    if (auto p = it->second.lock()) p->feed(method, params, model);
    return ok();
}

}  // namespace sitelocal
}  // namespace device
