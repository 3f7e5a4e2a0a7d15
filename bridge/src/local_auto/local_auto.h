// The local-automation registry: the link to the automation engine at bind address 16, which
// follows the gateway as a device, is told its arming state and receives its reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "message_handler/hub_packet.h"

#include <nlohmann/json.hpp>

namespace velk {

class Device_Gateway;

class ILocalAuto {
public:
    using SendFn = std::function<void(const std::string& text)>;
    using NextIdFn = std::function<unsigned()>;  // KorvexBridge::report_instance
    using GatewayFn = std::function<Device_Gateway*()>;

    static std::shared_ptr<ILocalAuto> Create(SendFn send, NextIdFn next_id, GatewayFn gateway);
    virtual ~ILocalAuto() = default;

    // After every hub connection: ask the peer for its list.
    virtual void onAgentServerConnected() = 0;
    // A report for the peer (report mask bit 2).
    virtual void onUpload(const std::string& did, const nlohmann::json& message) = 0;
    virtual void localAutoRegDev(int id, const Params& params) = 0;
    virtual void localAutoUnRegDev(int id, const Params& params) = 0;
    virtual void localAutoGetDevList(int id) const = 0;
    virtual void onDeviceAdd(const std::string& did, const std::string& modelId, const std::string& mac) = 0;
    virtual void onDeviceDelete(const std::string& did, const std::string& extra) = 0;
    virtual nlohmann::json getFollowDeviceList() = 0;
};

}  // namespace velk
