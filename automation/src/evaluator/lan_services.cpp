/*
 * Ties a rule's device item to the LAN broker and the token store. The parent id read from the
 * item selects the path: a non-empty one goes through the by-parent calls, an empty one through
 * the direct calls. Withdrawal derives the method from the key again, so it needs the same key and
 * parent as the registration. Exceptions while registering or withdrawing end in the log, but a
 * wrongly typed parent field throws to the caller.
 */
#include "evaluator/lan_services.h"

#include <boost/format.hpp>

#include "evaluator/device_key.h"
#include "evaluator/errors.h"
#include "logger.h"

namespace evaluator {

void watchItem(LanServices &lan, Logger &logger, const std::string &did, const std::string &key,
               const std::string &parent_did, uint64_t rule_id, std::string &method)
{
    try {
        std::string model;
        device_key::get_model_method(key, model, method);
        logger.debug(boost::format("pubsub did-method[%1%-%2%]") % did % method);
        if (!parent_did.empty()) {
            if (lan.register_did_method_by_parent(did, method, parent_did))
                lan.register_did_method_rule_by_parent(did, method, rule_id, parent_did);
        } else {
            // The rule is tied only once the device's method is registered; a false answer, as
            // from the base class, ends it here.
            if (lan.register_did_method_model(did, method, model)) lan.register_did_method_rule(did, method, rule_id);
        }
    } catch (const invalid_json &e) {
        logger.warn(e.what());
    } catch (...) {
        logger.debug("unknown exception");
    }
}

bool readItemOwner(LanServices &lan, const json &item, const std::string &did, std::string &parent_did)
{
    // The parent pair wins over the item's own token. An empty parent id or token still counts as
    // a sub-device, but nothing is stored.
    if (item.contains("parent_did") && item.contains("parent_token")) {
        parent_did = item["parent_did"].get<std::string>();
        const std::string &token = item["parent_token"].get_ref<const std::string &>();
        if (!parent_did.empty() && !token.empty()) lan.updateToken({{"token", token}}, parent_did);
        return true;
    }
    if (item.contains("token")) {
        lan.updateToken(item, did);
        return false;
    }
    return true;
}

void unwatchItem(LanServices &lan, Logger &logger, const std::string &did, const std::string &key,
                 const std::string &parent_did)
{
    try {
        std::string model, method;
        device_key::get_model_method(key, model, method);
        if (!parent_did.empty())
            lan.unregister_did_method_by_parent(did, method, parent_did);
        else
            lan.unregister_did_method(did, method);
    } catch (const invalid_json &e) {
        logger.warn(e.what());
    } catch (...) {
        logger.debug("unknown exception");
    }
}

}  // namespace evaluator
