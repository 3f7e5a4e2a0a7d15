/*
 * Connects one device to its possible owners through three channels, each bound to a hub address.
 * A channel registers the device with its owner, and the reply or later advice sets expiry_, the
 * second until which it counts as reachable. Calls use the first available channel in the order
 * bridge, Bluetooth, Zigbee, while send moves on to the next when a message does not go out. call
 * and call3 wrap the RPC in a SiteLocalCall, which turns its outcome into an integer code. close()
 * unregisters the channels and takes the port out of its owner's registry.
 */
#include "device/sitelocal/port.h"

#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <iostream>

#include "clock.h"
#include "device/gateway_info.h"
#include "device/reply_code.h"
#include "gateway_did.h"
#include "guard.h"

namespace device {
namespace sitelocal {

namespace {
const double CALL_TIMEOUT = 3.0;
const int32_t TTL_MARGIN = 120;
const int32_t BT_ADDRESS = 2;

int32_t wall_seconds()
{
    return int32_t(std::chrono::duration_cast<std::chrono::seconds>(engine_clock::now().time_since_epoch()).count());
}
}  // namespace

// ---- Channel ---------------------------------------------------------------------------------

Channel::Channel(SiteLocalPort &port, int32_t address, const char *display)
    : port_(port), address_(address), display_(display)
{
    ev_timer_init(&backoff_, &Channel::backoffCb, register_backoff, 0.);
    backoff_.data = this;
}

Channel::~Channel()
{
    // This reaches the hub and the did through port_, so the owner and the device must still
    // exist. After SiteLocalPort::close() it sends nothing more.
    unregisterDevice();
    ev_timer_stop(EV_DEFAULT_ &backoff_);
}

bool Channel::expired() const
{
    // An expiry_ of 0 always counts as expired. Unlike isAvailable, this check leaves expiry_
    // alone.
    return expiry_ != NO_LIMIT && wall_seconds() >= expiry_;
}

bool Channel::isAvailable()
{
    // Once cloud_offline_ is nonzero, a Bluetooth channel with an expiry loses its time limit,
    // even one that has run out. It keeps this after the record changes back, until expiry_ is set
    // anew. A channel at 0 stays unavailable.
    if (expiry_ != 0 && address_ == BT_ADDRESS && port_.owner().record().cloud_offline_ != 0)
        expiry_ = NO_LIMIT;
    return expiry_ == NO_LIMIT || wall_seconds() < expiry_;
}

int32_t Channel::feedTTLMessage(const json &message)
{
    // A missing, non-numeric or zero "ttl" means no limit, and so does 0.9, which is truncated to
    // 0. Otherwise the owner gets twice its ttl plus a margin: a ttl of 30 at second 1000 expires
    // at 1000 + 60 + 120 = 1180.
    double ttl = 0;
    if (message.is_object()) {
        auto it = message.find("ttl");
        if (it != message.end() && it->is_number()) ttl = std::trunc(it->get<double>());
    }
    if (ttl == 0) {
        expiry_ = NO_LIMIT;
        return expiry_;
    }
    // Worked out in floating point: any number an owner sends lands inside the field's range.
    double expiry = std::floor(ev_now(EV_DEFAULT)) + 2 * ttl + TTL_MARGIN;
    // A large negative ttl ends at 0, which makes the channel unavailable at once.
    expiry_ = expiry >= NO_LIMIT ? NO_LIMIT : expiry <= 0 ? 0 : int32_t(expiry);
    return expiry_;
}

bool Channel::registrationOutstanding() const
{
    return reg_rpc_ && reg_rpc_->state() == PromiseState::Pending;
}

void Channel::registerDevice()
{
    // The constructor, reconnects and the back-off timer all lead here; this check keeps a channel
    // to one pending registration.
    if (registrationOutstanding()) return;
    // A reconnect can come while the back-off is still waiting, and the timer would then register
    // a second time.
    ev_timer_stop(EV_DEFAULT_ &backoff_);
    // Set before any answer, so unregisterDevice also tells an owner that never replied.
    registered_ = true;
    reg_rpc_ = port_.owner().hub().callLocal(unsigned(address_), "local.reg_dev",
                                                    {{"did", json::array({port_.did()})}});
    reg_rpc_->addAcceptCb([this](const json &reply) { onRegistered(reply); });
    reg_rpc_->addRejectCb([this](const std::exception &) {
        // Unanswered: try again after the back-off (or at the next hub connection).
        ev_timer_set(&backoff_, register_backoff, 0.);
        ev_timer_start(EV_DEFAULT_ &backoff_);
    });
    reg_rpc_->setTimeout(register_timeout);
}

void Channel::backoffCb(struct ev_loop *, ev_timer *w, int)
{
    Channel *self = static_cast<Channel *>(w->data);
    guarded(self->port_.logger(), "registration back-off", [self] {
        if (!self->port_.closed()) self->registerDevice();
    });
}

void Channel::onRegistered(const json &reply)
{
    if (reply.is_object() && reply.contains("result")) {
        const json &result = reply["result"];
        if (!result.is_array()) throw std::runtime_error("Unexpected reply for local.reg_dev.");
        for (const auto &e : result) {
            if (!e.is_object() || !e.contains("did")) continue;
            port_.logger().debug("registration reply " + e.dump());
            // The reply may list other devices too. The first element with this port's did is
            // used, and if there is none expiry_ stays as it was.
            if (!e["did"].is_string() || e["did"].get_ref<const std::string &>() != port_.did()) continue;
            if (address_ == 32) gateway_did = port_.did();
            feedTTLMessage(e);
            break;
        }
    }
    reg_rpc_.reset();
}

void Channel::unregisterDevice()
{
    // A channel that was never registered, or is already unregistered, sends nothing, so close()
    // followed by the destructor gives one local.unreg_dev.
    if (!registered_) return;
    registered_ = false;
    expiry_ = 0;
    reg_rpc_.reset();
    ev_timer_stop(EV_DEFAULT_ &backoff_);
    port_.owner().hub().sendtoLocal(unsigned(address_), "local.unreg_dev", {{"did", json::array({port_.did()})}});
}

std::shared_ptr<Promise<int>> Channel::call(const std::string &method, const json &params)
{
    // An expired channel yields an accepted promise with CHANNEL_EXPIRED, so the caller sees a
    // code and not a rejection. call2 returns null in the same case.
    if (expired()) return Promise<int>::createAccept(CHANNEL_EXPIRED);
    return std::make_shared<SiteLocalCall>(port_.owner().hub().callLocal(unsigned(address_), method.c_str(), params));
}

std::shared_ptr<hovo::RPCPromise> Channel::call2(const std::string &method, const json &params)
{
    if (expired()) return nullptr;
    return port_.owner().hub().callLocal(unsigned(address_), port_.did(), method.c_str(), params);
}

std::shared_ptr<Promise<int>> Channel::call3(const std::string &method, const json &params, const std::string &sid)
{
    if (expired()) return Promise<int>::createAccept(CHANNEL_EXPIRED);
    return std::make_shared<SiteLocalCall>(
        port_.owner().hub().callLocal(unsigned(address_), sid, method.c_str(), params));
}

// Builds the message itself and gets no promise for it: true says that sendRaw returned more than
// 0, not that the owner handled it.
bool Channel::trySendto(const std::string &method, const json &params)
{
    if (expired()) return false;
    json message = {{"_to", address_}, {"method", method}, {"params", params}, {"sid", port_.did()}};
    return port_.owner().hub().sendRaw(message.dump()) > 0;
}

// ---- SiteLocalPort ---------------------------------------------------------------------------

SiteLocalPort::SiteLocalPort(Device &device, PortOwner &owner, bool bt, bool zigbee)
    : bridge_channel_(*this, 32, "pemmis"),
      bt_channel_(*this, 2, "bt"),
      zigbee_channel_(*this, 4, "zigbee"),
      device_(device),
      logger_("SiteLocalPort-" + device.did()),
      owner_(owner)
{
    // Registration waits for the constructor body because it reads owner_ and device_ through the
    // port, and both are initialised by then.
    bridge_channel_.registerDevice();
    if (bt) bt_channel_.registerDevice();
    if (zigbee) zigbee_channel_.registerDevice();
}

SiteLocalPort::~SiteLocalPort()
{
    close();
}

Channel *SiteLocalPort::firstAvailable()
{
    for (Channel *c : {&bridge_channel_, &bt_channel_, &zigbee_channel_})
        if (c->isAvailable()) return c;
    return nullptr;
}

// Tries each channel that has not expired until one takes the message, so a failed send on the
// bridge falls through to Bluetooth and then Zigbee.
bool SiteLocalPort::send(const std::string &method, const json &params)
{
    if (closed_) return false;
    for (Channel *c : {&bridge_channel_, &bt_channel_, &zigbee_channel_})
        if (c->trySendto(method, params)) return true;
    return false;
}

std::shared_ptr<Promise<int>> SiteLocalPort::call(const std::string &method, const json &params)
{
    // Only one channel is tried, and a null result means that none was available.
    Channel *c = firstAvailable();
    return c ? c->call(method, params) : nullptr;
}

std::shared_ptr<hovo::RPCPromise> SiteLocalPort::call2(const std::string &method, const json &params)
{
    Channel *c = firstAvailable();
    if (!c) {
        logger_.warn("No corresponding channel");
        return nullptr;
    }
    return c->call2(method, params);
}

std::shared_ptr<Promise<int>> SiteLocalPort::call3(const std::string &method, const json &params,
                                                   const std::string &sid)
{
    Channel *c = firstAvailable();
    if (!c) {
        logger_.warn("No corresponding channel");
        return nullptr;
    }
    return c->call3(method, params, sid);
}

void SiteLocalPort::close()
{
    // Makes a second close() do nothing, which matters because the destructor closes again after
    // an explicit close.
    if (closed_) return;
    bridge_channel_.unregisterDevice();
    bt_channel_.unregisterDevice();
    zigbee_channel_.unregisterDevice();
    owner_.removePort(this);
    ble_last_.clear();
    closed_ = true;
}

// With the bridge and Zigbee available this gives "SiteLocal(pemmis, zigbee)", and with no channel
// "SiteLocal(OFFLINE)".
std::string SiteLocalPort::name()
{
    std::string names;
    for (Channel *c : {&bridge_channel_, &bt_channel_, &zigbee_channel_}) {
        if (!c->isAvailable()) continue;
        if (!names.empty()) names += ", ";
        names += c->display();
    }
    return "SiteLocal(" + (names.empty() ? std::string("OFFLINE") : names) + ")";
}

int SiteLocalPort::getState()
{
    if (closed_) return int(PortState::Closed);
    return firstAvailable() ? int(PortState::Available) : int(PortState::Lost);
}

// Registers all three channels, including those the constructor's flags left out.
void SiteLocalPort::registerAllChannel()
{
    bridge_channel_.registerDevice();
    bt_channel_.registerDevice();
    zigbee_channel_.registerDevice();
}

// ---- SiteLocalCall ---------------------------------------------------------------------------

SiteLocalCall::SiteLocalCall(std::shared_ptr<hovo::RPCPromise> rpc) : rpc_(std::move(rpc)), msg_id_(uint32_t(rpc_->getMsgId()))
{
    rpc_->setTimeout(CALL_TIMEOUT);
    // The call owns rpc_ and with it these callbacks: a plain pointer to the call is safe.
    rpc_->addAcceptCb([this](const json &reply) {
        takeTimeCost();
        accept(codeOf(reply));
    });
    // A rejected RPC, a timeout included, is accepted with NO_REPLY, so users of this promise
    // handle failure as a code.
    rpc_->addRejectCb([this](const std::exception &) {
        takeTimeCost();
        accept(NO_REPLY);
    });
}

void SiteLocalCall::takeTimeCost()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    rpc_->reply_time = now;
    const struct timeval &first = rpc_->firstSendTime();
    // Milliseconds since the first send, each time cut to whole milliseconds before subtracting:
    // 12.1 s minus 10.9 s gives 12100 - 10900 = 1200. The casts to 64 bits keep the multiplication
    // from overflowing where time_t is 32 bits wide.
    time_cost = (int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000) - (int64_t(first.tv_sec) * 1000 + first.tv_usec / 1000);
}

int SiteLocalCall::codeOf(const json &reply)
{
    return reply_code(reply);
}

}  // namespace sitelocal
}  // namespace device
