// Trigger kinds: the user event (a key the cloud fires by hand) and the two device triggers (an
// event of a device whose first argument passes a comparison; a property that takes a value that
// passes one). The crontab trigger lives in crontab.h.
#pragma once

#include <boost/signals2/connection.hpp>

#include "device/device.h"
#include "evaluator/logical_expression.h"
#include "evaluator/parts.h"
#include "logger.h"

namespace evaluator {
namespace event {

class User : public Event {
public:
    User(Rule &rule, std::string key) : Event(rule), key(std::move(key)) {}
    std::string get_did_key() override { return key; }
    std::string get_did_method() override { return "user"; }
    protobuf::Event serialize() const override;

    std::string key;
};

// What the two device triggers share: the device, its parent, the key and the comparison, the
// broker subscription while active.
class DeviceTrigger : public Event {
public:
    std::string get_did_key() override { return did + "-" + key; }
    std::string get_did_method() override { return did + "-" + method; }
    void activate() override;
    void deactivate() override;

    Logger logger;
    std::string did;
    std::string parent_did;
    bool is_subdev = true;
    std::string key;
    std::string method;
    LogicalExpression expr;

protected:
    DeviceTrigger(Rule &rule, const std::string &tag, const json &trigger);
    DeviceTrigger(Rule &rule, const std::string &tag, const std::string &did, const std::string &key,
                  const std::string &parent_did, uint32_t is_subdev, const protobuf::CompareExpr &expr);
    ~DeviceTrigger() override;

    // Attaches to the device's object; true when newly attached.
    virtual void attach() = 0;
    virtual void detach() = 0;
    template <class M>
    void fill(M &message) const;

    std::shared_ptr<device::Device> device;
    boost::signals2::scoped_connection connection;
};

class DeviceEvent : public DeviceTrigger {
public:
    DeviceEvent(Rule &rule, const json &trigger);
    DeviceEvent(Rule &rule, const protobuf::EventDeviceEvent &message);
    ~DeviceEvent() override;
    protobuf::Event serialize() const override;
    void onEventEmit(const std::map<uint16_t, std::string> &arguments);

    // The seven lock event names, whose string values are padded with '*' to 12 characters.
    static const std::vector<std::string> lock_event_names;

private:
    void attach() override;
    void detach() override;
    std::shared_ptr<device::Event> event;
};

class DevicePropertyChange : public DeviceTrigger {
public:
    DevicePropertyChange(Rule &rule, const json &trigger);
    DevicePropertyChange(Rule &rule, const protobuf::EventDevicePropertyChange &message);
    ~DevicePropertyChange() override;
    protobuf::Event serialize() const override;
    void onPropertyChangedPre(const std::string &value, const std::string &previous);
    void onPropertyChanged(const std::string &value, const std::string &previous);

    bool edge_only = false;
    bool outside_timespan = true;
    bool first_change = true;

private:
    void attach() override;
    void detach() override;
    std::shared_ptr<device::Property> property;
};

}  // namespace event
}  // namespace evaluator
