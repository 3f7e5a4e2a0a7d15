/*
 * Turns the outcome of one LAN request into an integer: a reply becomes its reply code, a
 * rejection becomes LAN_NO_REPLY once diagnose() has logged what the port owner knows of the
 * device. Both paths take the elapsed time first, so time_cost is set before accept() is called.
 */
#include "device/legacy/call.h"

#include <sys/time.h>


#include "device/reply_code.h"

namespace device {
namespace legacy {

// rpc_ is declared before msg_id_, so it already holds the moved promise when the id is read from
// it.
LegacyCall::LegacyCall(std::shared_ptr<hovo::RPCPromise> rpc, uint64_t did, PortOwner &owner)
    : rpc_(std::move(rpc)), msg_id_(uint32_t(rpc_->getMsgId())), did_(did), owner_(owner)
{
    rpc_->setTimeout(TIMEOUT);
    // The call owns rpc_ and with it these callbacks: a plain pointer to the call is safe.
    rpc_->addAcceptCb([this](const json &reply) {
        takeTimeCost();
        accept(reply_code(reply));
    });
    rpc_->addRejectCb([this](const std::exception &) {
        takeTimeCost();
        diagnose();
        accept(LAN_NO_REPLY);
    });
}

void LegacyCall::takeTimeCost()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    rpc_->reply_time = now;
    const struct timeval &first = rpc_->firstSendTime();
    // Whole milliseconds: from 10 s 900000 us to 11 s 100000 us is 11100 - 10900 = 200.
    time_cost = (int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000) - (int64_t(first.tv_sec) * 1000 + first.tv_usec / 1000);
}

void LegacyCall::diagnose()
{
    bool reachable = did_ != 0 && owner_.address(did_key(did_));
    if (reachable) {
        if (!owner_.hasPort(did_key(did_)))
            Logger::plainLine(
                Logger::join("WLAN device control timeout, but not find PubSubchannel: ", did_, " in broker."));
        return;
    }
    Logger::plainLine(Logger::join("WLAN device control timeout, device: ", did_, ", maybe ip address changed."));
    Logger::plainLine(Logger::join("0 != net_did : ", (did_ != 0 ? 1 : 0)));
    Logger::plainLine(
        Logger::join("hostReachable(net_did) : ", (owner_.address(did_key(did_)) ? 1 : 0)));
}

}  // namespace legacy
}  // namespace device
