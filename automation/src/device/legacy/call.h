// device::legacy::LegacyCall: one LAN call's result as an integer code: the device's reply code,
// or -10006 when no reply came within 5 seconds. Owns the request promise, so the request and
// its timers end with the call.
#pragma once

#include <stdint.h>

#include <memory>

#include "agent.h"
#include "device/legacy/port_owner.h"
#include "promise.h"

namespace device {
namespace legacy {

enum LegacyCallCode : int {
    LAN_NO_REPLY = -10006,
};

class LegacyCall : public Promise<int> {
public:
    static constexpr double TIMEOUT = 5.0;

    // did: the decimal did the request went to; owner: the discovery asked about it when no reply
    // comes.
    LegacyCall(std::shared_ptr<hovo::RPCPromise> rpc, uint64_t did, PortOwner &owner);
    ~LegacyCall() override = default;
    int getMsgId() override { return int(msg_id_); }
    void stopPromise() override { rpc_->stopPromise(); }

private:
    void takeTimeCost();
    void diagnose();

    std::shared_ptr<hovo::RPCPromise> rpc_;
    uint32_t msg_id_;
    uint64_t did_;
    PortOwner &owner_;
};

}  // namespace legacy
}  // namespace device
