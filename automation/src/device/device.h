// The device model: one Device per did for as long as somebody holds it, reached through its
// Ports in attachment order; its Properties (last value, signal on every update) and Events
// (signal on every occurrence). The Manager's and the Device's tables hold weak references only,
// and every deleter removes its table entry before the object goes.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "agent.h"
#include "device/ids.h"
#include "json.h"
#include "logger.h"
#include "promise.h"

namespace device {

class Property : public boost::signals2::signal<void(const std::string &, const std::string &)> {
public:
    explicit Property(PropertyId pid) : id(pid) {}
    virtual ~Property() = default;

    // Stores the value and notifies (new, old), also when the value did not change.
    void set_value(const std::string &v);

    PropertyId id;
    std::string value;
    // The read of a spec property's first value lives as long as the property does.
    std::shared_ptr<hovo::RPCPromise> first_read;
};

class Event : public boost::signals2::signal<void(std::map<uint16_t, std::string> &)> {
public:
    explicit Event(EventId eid) : id(eid) {}
    virtual ~Event() = default;

    // Records the loop time and the arguments, then notifies with the stored arguments.
    void operator()(std::map<uint16_t, std::string> &&args);

    EventId id;
    double last_time = -1.0;
    std::map<uint16_t, std::string> arguments;
};

enum class PortState : int { Unauth = 0, Available = 1, Lost = 2, Closed = 3 };

// One way of reaching a device. A port may throw from its calls when it cannot send; the device
// then tries the next one.
class Port {
public:
    virtual ~Port() = default;
    virtual bool send(const std::string &method, const json &params) = 0;
    virtual std::shared_ptr<Promise<int>> call(const std::string &method, const json &params) = 0;
    virtual std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params) = 0;
    virtual std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params,
                                                const std::string &sid) = 0;
    virtual void close() {}
    virtual std::string name() = 0;
    virtual int getState() = 0;
};

// Result codes of a device call that no device gave.
enum DeviceCallCode : int {
    NO_PORT = -10001,
};

class Device {
public:
    explicit Device(const std::string &did);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &did() const { return did_; }

    // Never empty: without a port that takes the call, an accepted NO_PORT.
    std::shared_ptr<Promise<int>> call(const std::string &method, const json &params);
    std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params, const std::string &sid);
    // Empty when no port takes the call.
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params);

    // The live object or an empty pointer; a stale entry throws "An event on <did> is lost".
    std::shared_ptr<Property> getProperty(PropertyId id);
    std::shared_ptr<Event> getEvent(EventId id);
    // The live object, made when there is none. A new spec property reads its first value.
    std::shared_ptr<Property> createProperty(PropertyId id);
    std::shared_ptr<Event> createEvent(EventId id);

    void attachPort(std::shared_ptr<Port> port) { ports_.push_back(std::move(port)); }
    const std::vector<std::shared_ptr<Port>> &ports() const { return ports_; }
    // Ids of the tables, in id order.
    std::vector<PropertyId> propertyIds() const;
    std::vector<EventId> eventIds() const;

private:
    void readSpecProperty(const std::shared_ptr<Property> &property);

    std::string did_;
    Logger logger_;
    std::map<EventId, std::weak_ptr<Event>> events_;
    std::map<PropertyId, std::weak_ptr<Property>> properties_;
    std::vector<std::shared_ptr<Port>> ports_;
};

// The text a spec property keeps of a reported JSON value: an integer as "%d", a string as it
// is, a floating-point number in single precision as "%f"; false for any other type.
bool spec_value_text(const json &value, std::string &text);

}  // namespace device
