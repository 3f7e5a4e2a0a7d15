// Serving one command-line request: the datagram is decoded as a CmdRequest and the branch that is
// set decides the answer (rule list, rule injection or removal through the rule pool, device list,
// a hub message fed to the hub link as if the hub had sent it). No socket here, so the whole path
// from bytes to answer can be fuzzed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "logger.h"

namespace hovo {
class Agent;
}

namespace cli {

class DeviceRegistry;
class RulePool;

// How one request ended.
enum class ServeResult {
    Answer,     // reply holds the answer's bytes
    NoAnswer,   // nothing to send (no branch set, or a rule request before the pool exists)
    TooLong,    // the datagram exceeds REQUEST_MAX and was dropped
};

class RequestHandler {
public:
    // The largest request served. A rule's cloud JSON stays far below it; the hub message of an
    // injection is bounded by what the hub link itself reads.
    static constexpr size_t REQUEST_MAX = 256 * 1024;

    RequestHandler(hovo::Agent &agent, DeviceRegistry *devices);

    // The rule pool (not owned); null until the engine's pool exists.
    void setPool(RulePool *pool) { pool_ = pool; }

    ServeResult serve(const uint8_t *data, size_t length, std::string &reply);

private:
    std::string ruleList();
    std::string ruleInject(const std::string &data);
    std::string ruleRemove(int64_t id);
    std::string agentInject(const std::string &msg);

    hovo::Agent &agent_;
    DeviceRegistry *devices_;
    RulePool *pool_ = nullptr;
    Logger logger_{"cli"};
};

}  // namespace cli
