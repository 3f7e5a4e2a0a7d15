/*
 * Compares the current value of one device property with an expression, as a condition of a rule.
 * Cloud JSON and the stored message fill the same fields, and serialize writes them back. activate
 * has to come before eval, because it creates the property object whose value eval reads; the
 * answer is a promise that is already accepted.
 */
#include <boost/format.hpp>

#include "device/manager.h"
#include "evaluator/conditions.h"
#include "evaluator/device_key.h"
#include "evaluator/errors.h"
#include "evaluator/lan_services.h"
#include "evaluator/rule.h"

namespace evaluator {
namespace condition {

DeviceProp::DeviceProp(Rule &rule, const json &c)
    : Condition(rule), logger("DeviceProp-" + required_string(c, "key")), did(required_string(c, "did")),
      key(required_string(c, "key")), expr(logger, required_member(c, "value"))
{
    is_subdev = readItemOwner(*rule_.env().lan, c, did, parent_did);
}

DeviceProp::DeviceProp(Rule &rule, const protobuf::ConditionDeviceProp &m)
    : Condition(rule), logger("condition::DeviceProp"), did(m.did()), parent_did(m.parent_did()),
      is_subdev(m.is_subdev() != 0), key(m.prop()),
      expr(logger, m.has_expr() ? m.expr() : protobuf::CompareExpr::default_instance())
{
}

DeviceProp::~DeviceProp()
{
    // Runs for a condition that was never activated too, so unwatchItem can be reached without an
    // earlier watchItem.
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
    // A held device object marks the condition as active, so a repeated call creates nothing
    // twice.
    if (device) return;
    device = rule_.env().devices->create(did);
    if (is_subdev && !parent_did.empty()) rule_.env().devices->create(parent_did);
    property = device->createProperty(device_key::translateProperty(key));
    std::string method;
    watchItem(*rule_.env().lan, logger, did, key, parent_did, rule_.id(), method);
}

void DeviceProp::deactivate()
{
    property.reset();
    device.reset();
    unwatchItem(*rule_.env().lan, logger, did, key, parent_did);
}

std::shared_ptr<Promise<bool>> DeviceProp::eval()
{
    auto p = std::make_shared<Promise<bool>>();
    if (property) {
        p->accept(expr.eval(property->value));
    } else {
        // An inactive condition counts as false, so the promise is still settled.
        logger.error("still deactivated.");
        p->accept(false);
    }
    return p;
}

}  // namespace condition
}  // namespace evaluator
