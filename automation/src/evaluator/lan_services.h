// What device triggers and conditions need of the LAN side of the engine: the publish/subscribe
// broker that subscribes a device's reports, and the token store of LAN devices. Start-up hands
// the engine's implementation to the rules; this base subscribes nothing and keeps no token
// (answers false), which leaves hub-reached devices working as before.
#pragma once

#include <stdint.h>

#include <string>

#include "json.h"

class Logger;

namespace evaluator {

class LanServices {
public:
    virtual ~LanServices() = default;
    virtual bool register_did_method_model(const std::string &, const std::string &, const std::string &) { return false; }
    virtual bool register_did_method_by_parent(const std::string &, const std::string &, const std::string &) { return false; }
    virtual bool register_did_method_rule(const std::string &, const std::string &, uint64_t) { return false; }
    virtual bool register_did_method_rule_by_parent(const std::string &, const std::string &, uint64_t,
                                                    const std::string &)
    {
        return false;
    }
    virtual bool unregister_did_method(const std::string &, const std::string &) { return false; }
    virtual bool unregister_did_method_by_parent(const std::string &, const std::string &, const std::string &)
    {
        return false;
    }
    // Stores object["token"] (32 hex digits) for a LAN device id; false when nothing was stored.
    virtual bool updateToken(const json &, const std::string &) { return false; }
};

// A rule's device item watched through lan: the item's method, read from its
// key, registered for did (through parent_did when it has one) and tied to rule_id; method is set
// to it. A key that names no item is logged through logger and registers nothing.
void watchItem(LanServices &lan, Logger &logger, const std::string &did, const std::string &key,
               const std::string &parent_did, uint64_t rule_id, std::string &method);
// The owner of a rule's device item: "parent_did" with "parent_token" make it a sub-device reached
// through its parent (the parent's token is stored and parent_did set), a "token" alone a LAN device
// of its own (the token is stored for did), neither a sub-device. Returns whether it is a sub-device.
bool readItemOwner(LanServices &lan, const json &item, const std::string &did, std::string &parent_did);
// Withdraws what watchItem registered for the same item.
void unwatchItem(LanServices &lan, Logger &logger, const std::string &did, const std::string &key,
                 const std::string &parent_did);

}  // namespace evaluator
