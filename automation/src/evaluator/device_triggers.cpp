/*
 * Fires rules on device events and on property values. Activation creates the device object, lets
 * the subclass connect a handler to its event or property, and then watches the item; the handler
 * tests the incoming value with expr and calls emit on a match. Both subclass destructors call
 * deactivate themselves, because it relies on the virtual detach, which can no longer reach the
 * subclass once the base destructor runs.
 */
#include <set>

#include <boost/format.hpp>

#include "device/manager.h"
#include "evaluator/device_key.h"
#include "evaluator/errors.h"
#include "evaluator/events.h"
#include "evaluator/lan_services.h"
#include "evaluator/rule.h"

namespace evaluator {
namespace event {

namespace {

const json &value_member(const json &trigger)
{
    return required_member(trigger, "value");
}

const std::set<uint32_t> &level_triggered_props()
{
    // A property in this set fires on each report that matches; the others fire when the value
    // goes from not matching to matching.
    static const std::set<uint32_t> props = {device::PropertyId::named("illumination").value()};
    return props;
}

}  // namespace

const std::vector<std::string> DeviceEvent::lock_event_names = {
    "exception", "lock", "unlock", "double_lock", "release_lock", "indoor_unlock", "indoor_lock"};

DeviceTrigger::DeviceTrigger(Rule &rule, const std::string &tag, const json &trigger)
    : Event(rule),
      logger(tag + required_string(trigger, "key")),
      did(required_string(trigger, "did")),
      key(required_string(trigger, "key")),
      expr(logger, value_member(trigger))
{
}

DeviceTrigger::DeviceTrigger(Rule &rule, const std::string &tag, const std::string &did, const std::string &key,
                             const std::string &parent_did, uint32_t is_subdev, const protobuf::CompareExpr &stored)
    : Event(rule), logger(tag + key), did(did), parent_did(parent_did), is_subdev(is_subdev != 0), key(key),
      expr(logger, stored)
{
}

DeviceTrigger::~DeviceTrigger() = default;

template <class M>
void DeviceTrigger::fill(M &message) const
{
    message.set_did(did);
    message.set_parent_did(parent_did);
    message.set_is_subdev(is_subdev ? 1 : 0);
    message.mutable_expr()->CopyFrom(expr.compareExpr());
}

void DeviceTrigger::activate()
{
    if (device) return;
    device = rule_.env().devices->create(did);
    if (is_subdev && !parent_did.empty()) rule_.env().devices->create(parent_did);
    // attach creates the event or property from device, so device must be set by now.
    attach();
    watchItem(*rule_.env().lan, logger, did, key, parent_did, rule_.id(), method);
}

void DeviceTrigger::deactivate()
{
    // The handler captures this, so it is cut off before the objects it depends on are released.
    connection.disconnect();
    detach();
    device.reset();
    unwatchItem(*rule_.env().lan, logger, did, key, parent_did);
}

DeviceEvent::DeviceEvent(Rule &rule, const json &trigger) : DeviceTrigger(rule, "DeviceEvent-", trigger)
{
    std::string item = device_key::itemText(key);
    for (const auto &name : lock_event_names) {
        if (item != name) continue;
        const json &value = trigger["value"];
        // An empty string is left alone, since padding would turn it into twelve stars.
        if (expr.isStringEq() && value.is_string() && !value.get_ref<const std::string &>().empty()) {
            std::string padded = value.get<std::string>();
            // "123456" becomes "123456******", while a text of 12 or more characters stays whole.
            if (padded.size() < 12) padded.append(12 - padded.size(), '*');
            expr.setString(padded);
            Logger::plainLine(padded);
        }
        // A lock event is reported by its owner alone: no parent, no token of its own.
        is_subdev = true;
        return;
    }
    is_subdev = readItemOwner(*rule_.env().lan, trigger, did, parent_did);
}

DeviceEvent::DeviceEvent(Rule &rule, const protobuf::EventDeviceEvent &m)
    : DeviceTrigger(rule, "DeviceEvent-", m.did(), m.event(), m.parent_did(), m.is_subdev(),
                    m.has_expr() ? m.expr() : protobuf::CompareExpr::default_instance())
{
}

DeviceEvent::~DeviceEvent()
{
    deactivate();
}

protobuf::Event DeviceEvent::serialize() const
{
    protobuf::Event e;
    auto *m = e.mutable_device_event();
    fill(*m);
    m->set_event(key);
    return e;
}

void DeviceEvent::attach()
{
    event = device->createEvent(device_key::translateEvent(key));
    connection = event->connect([this](std::map<uint16_t, std::string> &args) { onEventEmit(args); });
}

void DeviceEvent::detach()
{
    event.reset();
}

void DeviceEvent::onEventEmit(const std::map<uint16_t, std::string> &arguments)
{
    // The map is sorted by its keys, so begin() is the argument with the lowest number. An event
    // without arguments is compared as an empty string.
    std::string value = arguments.empty() ? std::string() : arguments.begin()->second;
    if (expr.eval(value)) emit();
}

DevicePropertyChange::DevicePropertyChange(Rule &rule, const json &trigger)
    : DeviceTrigger(rule, "DevicePropertyChange-", trigger)
{
    is_subdev = readItemOwner(*rule_.env().lan, trigger, did, parent_did);
}

DevicePropertyChange::DevicePropertyChange(Rule &rule, const protobuf::EventDevicePropertyChange &m)
    : DeviceTrigger(rule, "DevicePropertyChange-", m.did(), m.prop(), m.parent_did(), m.is_subdev(),
                    m.has_expr() ? m.expr() : protobuf::CompareExpr::default_instance())
{
}

DevicePropertyChange::~DevicePropertyChange()
{
    deactivate();
}

protobuf::Event DevicePropertyChange::serialize() const
{
    protobuf::Event e;
    auto *m = e.mutable_device_prop_change();
    fill(*m);
    m->set_prop(key);
    return e;
}

void DevicePropertyChange::attach()
{
    device::PropertyId id = device_key::translateProperty(key);
    // Settled before connecting, so that the handler finds the right mode from its first call.
    edge_only = level_triggered_props().count(id.value()) == 0;
    property = device->createProperty(id);
    connection = property->connect(
        [this](const std::string &value, const std::string &previous) { onPropertyChangedPre(value, previous); });
}

void DevicePropertyChange::detach()
{
    property.reset();
}

void DevicePropertyChange::onPropertyChangedPre(const std::string &value, const std::string &previous)
{
    // An empty previous value tells onPropertyChanged that there is nothing to compare with, so
    // the first report fires whenever it matches.
    std::string prev = previous;
    if (first_change) {
        prev.clear();
        first_change = false;
    }
    // Coming back into the time span also forgets the previous value. With a test for above 30, a
    // report of 35 outside the span and 36 inside it would otherwise show no change; with the
    // previous value cleared, 36 fires. The flag starts as true, so the first report inside the
    // span is treated the same way.
    if (rule_.hasRealTimeRange() && !rule_.isRealTimeRangeDefaultTimespan()) {
        if (!rule_.isTimespanFulfilled()) {
            outside_timespan = true;
        } else if (outside_timespan) {
            prev.clear();
            outside_timespan = false;
        }
    }
    onPropertyChanged(value, prev);
}

void DevicePropertyChange::onPropertyChanged(const std::string &value, const std::string &previous)
{
    if (!expr.eval(value)) return;
    // With a test for above 30, going from 25 to 31 fires, but going from 31 to 35 does not,
    // because the previous value matched already.
    if (edge_only && !previous.empty() && expr.eval(previous)) return;
    emit();
}

}  // namespace event
}  // namespace evaluator
