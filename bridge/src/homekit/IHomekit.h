// What the dispatcher asks of the HomeKit registry (the HomeKit server's link at bind address 8).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class iConfigRead;

class IHomekit {
public:
    virtual ~IHomekit() = default;
    // After every hub connection: ask the peer for its list.
    virtual void onAgentServerConnected() = 0;
    // A report for the peer (report mask bit 4).
    virtual void onUpload(const std::string& did, const nlohmann::json& message) = 0;
    virtual void initializeConfig(const iConfigRead* config) = 0;
};

}  // namespace velk
