// What the dispatcher asks of the local-automation registry (the automation engine at address 16).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class ILocalAuto {
public:
    virtual ~ILocalAuto() = default;
    // After every hub connection: ask the peer for its list.
    virtual void onAgentServerConnected() = 0;
    // A report for the peer (report mask bit 2).
    virtual void onUpload(const std::string& did, const nlohmann::json& message) = 0;
};

}  // namespace velk
