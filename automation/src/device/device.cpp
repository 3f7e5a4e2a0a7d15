/*
 * Carries a device's calls, properties and events. A call is offered to the ports in order until
 * one returns a promise; a port that throws or returns an empty pointer is passed over. Properties
 * and events are owned by their users, while the Device's tables keep weak references that the
 * deleters clear. Those deleters hold a plain pointer to the Device, so it must outlive the
 * objects it made. A new Spec property also sends a read, whose answer arrives through set_value.
 */
#include "device/device.h"

#include <ev.h>
#include <stdio.h>

#include <stdexcept>

#include "json_numbers.h"

namespace device {

namespace {
// The first read of a spec property waits this long for the device's answer.
const double SPEC_READ_TIMEOUT = 3.0;
}  // namespace

void Property::set_value(const std::string &v)
{
    // The old text is moved out before the new one is stored, so v must not refer to value itself.
    std::string old = std::move(value);
    value = v;
    (*this)(value, old);
}

void Event::operator()(std::map<uint16_t, std::string> &&args)
{
    // ev_now is the time at which the loop began handling its current events, not a fresh clock
    // reading.
    last_time = ev_now(EV_DEFAULT);
    // The check allows an event to be raised again with its own stored arguments, since moving a
    // map onto itself could lose its contents.
    if (&args != &arguments) arguments = std::move(args);
    // Slots receive the stored map by reference, so a change made by one slot is seen by later
    // ones and stays in arguments.
    boost::signals2::signal<void(std::map<uint16_t, std::string> &)>::operator()(arguments);
}

bool spec_value_text(const json &value, std::string &text)
{
    char buf[64];
    if (value.is_number_integer()) {
        snprintf(buf, sizeof buf, "%d", value.get<int>());
        text = buf;
    } else if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number_float()) {
        // "%f" writes six decimals: 21.5 becomes "21.500000".
        snprintf(buf, sizeof buf, "%f", double(json_single(value)));
        text = buf;
    } else {
        // Booleans, null, arrays and objects end here, with text left untouched.
        return false;
    }
    return true;
}

// ---- Device ----------------------------------------------------------------------------------

Device::Device(const std::string &did) : did_(did), logger_("Device-" + did) {}

Device::~Device() = default;

std::shared_ptr<Promise<int>> Device::call(const std::string &method, const json &params)
{
    for (auto &port : ports_) {
        try {
            if (auto p = port->call(method, params)) return p;
        } catch (const std::exception &) {
            // This port cannot send: try the next.
        }
    }
    logger_.warn("No port is available.");
    // The caller gets an ordinary result code, -10001, through the promise and needs no check for
    // an empty pointer.
    return Promise<int>::createAccept(NO_PORT);
}

std::shared_ptr<Promise<int>> Device::call3(const std::string &method, const json &params, const std::string &sid)
{
    for (auto &port : ports_) {
        try {
            if (auto p = port->call3(method, params, sid)) return p;
        } catch (const std::exception &) {
        }
    }
    logger_.warn("No port is available.");
    return Promise<int>::createAccept(NO_PORT);
}

std::shared_ptr<hovo::RPCPromise> Device::call2(const std::string &method, const json &params)
{
    for (auto &port : ports_) {
        try {
            if (auto p = port->call2(method, params)) return p;
        } catch (const std::exception &) {
        }
    }
    logger_.warn("No port is available.");
    return nullptr;
}

std::shared_ptr<Property> Device::getProperty(PropertyId id)
{
    auto it = properties_.find(id);
    if (it == properties_.end()) return nullptr;
    auto p = it->second.lock();
    // The deleter removes the entry along with the object, so an entry without a live object is
    // treated as an error, not as a property that was never made.
    if (!p) throw std::logic_error((boost::format("An event on %1% is lost") % did_).str());
    return p;
}

std::shared_ptr<Event> Device::getEvent(EventId id)
{
    auto it = events_.find(id);
    if (it == events_.end()) return nullptr;
    auto e = it->second.lock();
    if (!e) throw std::logic_error((boost::format("An event on %1% is lost") % did_).str());
    return e;
}

std::shared_ptr<Event> Device::createEvent(EventId id)
{
    if (auto e = getEvent(id)) return e;
    std::shared_ptr<Event> e(new Event(id), [this](Event *ev) {
        // The key is read from the object, so the erase has to come before the delete.
        events_.erase(ev->id);
        delete ev;
    });
    events_[id] = e;
    return e;
}

std::shared_ptr<Property> Device::createProperty(PropertyId id)
{
    if (auto p = getProperty(id)) return p;
    std::shared_ptr<Property> p(new Property(id), [this](Property *prop) {
        properties_.erase(prop->id);
        delete prop;
    });
    // Entered before the read is sent, so a createProperty for the same id during that call finds
    // this object and does not make a second one.
    properties_[id] = p;
    if (id.kind == PropertyId::Spec) readSpecProperty(p);
    return p;
}

void Device::readSpecProperty(const std::shared_ptr<Property> &property)
{
    PropertyId id = property->id;
    auto read = call2("get_properties", {{"did", did_}, {"siid", id.high}, {"piid", id.low}});
    if (!read) return;
    // The property owns the promise through first_read and the promise holds the callback; a
    // shared pointer in the callback would close a cycle and could keep both alive.
    std::weak_ptr<Property> weak = property;
    // An unanswered or failed read ends quietly: the value stays empty.
    read->addRejectCb([](const std::exception &) {});
    read->setTimeout(SPEC_READ_TIMEOUT);
    property->first_read = read;
    read->addAcceptCb([weak, id](const json &reply) {
        auto prop = weak.lock();
        if (!prop || !reply.is_object()) return;
        auto result = reply.find("result");
        if (result == reply.end() || !result->is_array()) return;
        // The element of this property: its siid and piid match.
        for (const auto &e : *result) {
            if (!e.is_object() || !e.contains("value")) continue;
            auto siid = e.find("siid"), piid = e.find("piid");
            if (siid == e.end() || piid == e.end() || !siid->is_number_integer() || !piid->is_number_integer())
                continue;
            if (siid->get<int64_t>() != id.high || piid->get<int64_t>() != id.low) continue;
            std::string text;
            if (spec_value_text(e["value"], text)) prop->set_value(text);
            // The first matching element ends the search, even if its value has a type that cannot
            // be stored.
            return;
        }
    });
}

std::vector<PropertyId> Device::propertyIds() const
{
    std::vector<PropertyId> ids;
    // The map keeps the ids in order; an entry whose property is no longer alive is left out.
    for (auto &entry : properties_)
        if (!entry.second.expired()) ids.push_back(entry.first);
    return ids;
}

std::vector<EventId> Device::eventIds() const
{
    std::vector<EventId> ids;
    for (auto &entry : events_) ids.push_back(entry.first);
    return ids;
}

}  // namespace device
