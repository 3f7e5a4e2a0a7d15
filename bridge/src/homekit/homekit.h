// The HomeKit registry: the link to the HomeKit server at bind address 8, which is offered the
// gateway as its one device and receives the gateway's reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "message_handler/hub_packet.h"

#include <nlohmann/json.hpp>

namespace velk {

class iConfigRead;
class Device_Gateway;

class IHomekit {
public:
    using SendFn = std::function<void(const std::string& text)>;
    using NextIdFn = std::function<unsigned()>;              // KorvexBridge::report_instance
    using GatewayFn = std::function<Device_Gateway*()>;

    static std::shared_ptr<IHomekit> Create(SendFn send, NextIdFn next_id, GatewayFn gateway);
    virtual ~IHomekit() = default;

    // After every hub connection: ask the peer for its list.
    virtual void onAgentServerConnected() = 0;
    // A report for the peer (report mask bit 4).
    virtual void onUpload(const std::string& did, const nlohmann::json& message) = 0;
    virtual void onDeviceAdd(const std::string& did, const std::string& modelId, const std::string& mac) = 0;
    virtual void onDeviceDelete(const std::string& did, const std::string& extra) = 0;
    virtual void registerPid(int id, const Params& params) = 0;
    virtual void unRegisterPid(int id, const Params& params) = 0;
    virtual void getDeviceList(int id) const = 0;
    virtual nlohmann::json getFollowDeviceList() const = 0;
    virtual void initializeConfig(const iConfigRead* config) = 0;
    virtual int getPidByModelId(const std::string& modelId) const = 0;
};

}  // namespace velk
