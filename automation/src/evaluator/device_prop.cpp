#include <boost/format.hpp>

#include "evaluator/conditions.h"
#include "evaluator/device_key.h"
#include "evaluator/errors.h"
#include "evaluator/lan_services.h"
#include "evaluator/rule.h"

namespace evaluator {
namespace condition {

namespace {
const std::string &string_member(const json &object, const char *name)
{
    return required_member(object, name).get_ref<const std::string &>();
}
}  // namespace

DeviceProp::DeviceProp(Rule &rule, const json &c)
    : Condition(rule), logger("DeviceProp-" + string_member(c, "key")), did(string_member(c, "did")),
      key(string_member(c, "key")), expr(logger, required_member(c, "value"))
{
    if (c.contains("parent_did") && c.contains("parent_token")) {
        parent_did = c["parent_did"].get<std::string>();
        is_subdev = true;
        const std::string &token = c["parent_token"].get_ref<const std::string &>();
        if (!parent_did.empty() && !token.empty()) LanServices::get().updateToken({{"token", token}}, parent_did);
    } else if (c.contains("token")) {
        LanServices::get().updateToken(c, did);
        is_subdev = false;
    } else {
        is_subdev = true;
    }
}

DeviceProp::DeviceProp(Rule &rule, const protobuf::ConditionDeviceProp &m)
    : Condition(rule), logger("condition::DeviceProp"), did(m.did()), parent_did(m.parent_did()),
      is_subdev(m.is_subdev() != 0), key(m.prop()),
      expr(logger, m.has_expr() ? m.expr() : protobuf::CompareExpr::default_instance())
{
}

DeviceProp::~DeviceProp()
{
    deactivate();
}

protobuf::Condition DeviceProp::serialize() const
{
    protobuf::Condition c;
    auto *m = c.mutable_device_prop();
    m->set_did(did);
    m->set_prop(key);
    m->mutable_expr()->CopyFrom(expr.compareExpr());
    m->set_parent_did(parent_did);
    m->set_is_subdev(is_subdev ? 1 : 0);
    return c;
}

void DeviceProp::activate()
{
    if (device) return;
    device = device::Manager::getInstance().create(did);
    if (is_subdev && !parent_did.empty()) device::Manager::getInstance().create(parent_did);
    property = device->createProperty(device_key::translateProperty(key));
    try {
        std::string model, method;
        device_key::get_model_method(key, model, method);
        logger.debug(boost::format("pubsub did-method[%1%-%2%]") % did % method);
        LanServices &lan = LanServices::get();
        if (!parent_did.empty()) {
            if (lan.register_did_method_by_parent(did, method, parent_did))
                lan.register_did_method_rule_by_parent(did, method, rule_.id(), parent_did);
        } else {
            if (lan.register_did_method_model(did, method, model)) lan.register_did_method_rule(did, method, rule_.id());
        }
    } catch (const invalid_json &e) {
        logger.warn(e.what());
    } catch (...) {
        logger.debug("unknown exception");
    }
}

void DeviceProp::deactivate()
{
    property.reset();
    device.reset();
    try {
        std::string model, method;
        device_key::get_model_method(key, model, method);
        if (!parent_did.empty())
            LanServices::get().unregister_did_method_by_parent(did, method, parent_did);
        else
            LanServices::get().unregister_did_method(did, method);
    } catch (const invalid_json &e) {
        logger.warn(e.what());
    } catch (...) {
        logger.debug("unknown exception");
    }
}

std::shared_ptr<Promise<bool>> DeviceProp::eval()
{
    auto p = std::make_shared<Promise<bool>>();
    if (property) {
        p->accept(expr.eval(property->value));
    } else {
        logger.error("still deactivated.");
        p->accept(false);
    }
    return p;
}

}  // namespace condition
}  // namespace evaluator
