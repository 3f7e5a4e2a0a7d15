// What owners push into a site-local port: sub-device messages ("props", "event.*"), spec
// reports ("properties_changed", "event_occured" entries) and BLE objects. All values end up as
// text on the device's properties and events. A report missing a key it needs is refused whole
// (an exception the caller drops) before anything is applied.
#include <stdio.h>

#include <stdexcept>

#include "device/sitelocal/ble_parser.h"
#include "device/sitelocal/port.h"
#include "json_numbers.h"

namespace device {
namespace sitelocal {

namespace {

// Being noreturn, this lets property_text and named_argument_text end without a return value. The
// message carries the refused value as JSON text.
[[noreturn]] void unsupported(const json &value)
{
    throw std::logic_error((boost::format("Unsupported value type: %1%") % value.dump()).str());
}

std::string float_text(const json &value)
{
    char buf[64];
    // "%f" writes six decimals, so 21.5 becomes "21.500000".
    snprintf(buf, sizeof buf, "%f", double(json_single(value)));
    return buf;
}

std::string int_text(int v)
{
    return std::to_string(v);
}

// A member that must be there and be an unsigned 16-bit number.
uint16_t u16(const json &object, const char *key)
{
    const json &v = object.at(key);
    if (!v.is_number_integer()) throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
    return static_cast<uint16_t>(v.get<long long>());
}

}  // namespace

// The text depends on the JSON type: 7 gives "7", 1.5 gives "1.500000", true gives "1" and a
// string is taken as it is. Null, arrays and objects throw.
std::string property_text(const json &value)
{
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return float_text(value);
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    unsupported(value);
}

// Only integers take their own path here; floats, booleans and strings come out as in
// property_text.
std::string spec_argument_text(const json &value)
{
    if (value.is_number_integer()) return int_text(value.get<int>());
    return property_text(value);
}

// Stricter than spec_argument_text: a float or a boolean throws here instead of being converted.
std::string named_argument_text(const json &value)
{
    if (value.is_number_integer()) return int_text(value.get<int>());
    if (value.is_string()) return value.get<std::string>();
    unsupported(value);
}

void SiteLocalPort::feed(const std::string &method, const json &params, const std::string &)
{
    if (closed_) return;
    // Methods other than "props" and those starting with "event." are ignored without an error.
    if (method == "props")
        feedProfileProperties(params);
    else if (method.compare(0, 6, "event.") == 0)
        feedProfileEvent(method, params);
}

void SiteLocalPort::feedProfileProperties(const json &params)
{
    // Null params count as an empty report, while any other non-object is refused.
    if (closed_ || params.is_null()) return;
    if (!params.is_object()) throw std::runtime_error("\"props\" params are not an object");
    for (auto it = params.begin(); it != params.end(); ++it) {
        logger_.debug(boost::format("Profile property (%1%) changes to %2%.") % it.key() % it.value().dump());
        feedProperty(PropertyId::named(it.key()), it.value());
    }
}

void SiteLocalPort::feedProfileEvent(std::string name, const json &params)
{
    if (closed_) return;
    // Cuts the six characters of "event.": "event.click" becomes "click", and a bare "event."
    // leaves an empty name.
    name = name.size() > 6 ? name.substr(6) : std::string();
    auto event = device_.getEvent(EventId::named(name));
    if (!event) {
        logger_.debug(boost::format("Ignore Profile event (%1%).") % name);
        return;
    }
    logger_.debug(boost::format("Profile event (%1%) params %2%.") % name % params.dump());
    std::map<uint16_t, std::string> args;
    // Arguments are numbered from 0 in iteration order: ["a", 5] becomes {0: "a", 1: "5"}. For an
    // object the keys are dropped, a lone value becomes argument 0, and null gives no arguments.
    // All are converted before the event runs, so an unsupported one throws before it fires.
    uint16_t n = 0;
    if (params.is_array() || params.is_object()) {
        for (const auto &v : params) args[n++] = named_argument_text(v);
    } else if (!params.is_null()) {
        args[n++] = named_argument_text(params);
    }
    (*event)(std::move(args));
}

void SiteLocalPort::feedBrekSpecPropertiesChanged(const json &entry)
{
    if (closed_) return;
    uint16_t siid = u16(entry, "siid"), piid = u16(entry, "piid");
    const json &value = entry.at("value");
    logger_.debug(boost::format("BReK Spec property (%1%:%2%).") % siid % piid);
    feedProperty(PropertyId::spec(siid, piid), value);
}

void SiteLocalPort::feedBrekSpecEventOccurred(const json &params)
{
    if (closed_) return;
    uint16_t siid = u16(params, "siid"), eiid = u16(params, "eiid");
    auto event = device_.getEvent(EventId::spec(siid, eiid));
    // Returning here also keeps the arguments of an unknown event from reaching the properties.
    if (!event) {
        logger_.debug(boost::format("Ignore BReK Spec event (%1%:%2%).") % siid % eiid);
        return;
    }
    std::map<uint16_t, std::string> args;
    auto arguments = params.find("arguments");
    if (arguments != params.end()) {
        if (!arguments->is_array()) throw std::runtime_error("\"arguments\" is not an array");
        json copy = *arguments;
        // Checked whole first, so a bad argument changes nothing.
        for (const auto &a : copy) {
            u16(a, "piid");
            a.at("value");
        }
        for (const auto &a : copy) {
            uint16_t piid = u16(a, "piid");
            logger_.debug(boost::format("BReK Spec property (%1%:%2%).") % siid % piid);
            // An argument is also a property of the event's service: siid 3 with piid 2 updates
            // property 3:2. This happens before the event fires, so its handlers can already read
            // the new values.
            feedProperty(PropertyId::spec(siid, piid), a["value"]);
        }
        logger_.debug(boost::format("BReK Spec event (%1%:%2%): %3%.") % siid % eiid % copy.dump());
        // emplace keeps the first of two equal piids, while the loop above applies both in turn:
        // with "a" then "b" for piid 2, the event gets "a" and the property ends with "b".
        for (const auto &a : copy) args.emplace(u16(a, "piid"), spec_argument_text(a["value"]));
    }
    (*event)(std::move(args));
}

void SiteLocalPort::feedBleMessage(const json &entry)
{
    if (closed_) return;
    uint16_t eid = u16(entry, "eid");
    const json &edata = entry.at("edata");
    if (!edata.is_string()) throw std::runtime_error("\"edata\" is not a string");
    BleParser::parse(*this, eid, edata.get<std::string>());
}

bool SiteLocalPort::feedProperty(const PropertyId &id, const json &value)
{
    if (closed_) return false;
    auto property = device_.getProperty(id);
    if (!property) {
        logger_.debug("unknown property, create it");
        // The first report of an unknown property only creates it; its value is not stored and the
        // result is false. A later report finds the property and sets it.
        device_.createProperty(id);
        return false;
    }
    property->set_value(property_text(value));
    return true;
}

// The argument goes under key 0, the same place a lone value takes in feedProfileEvent. False
// means the port is closed or the device has no such event.
bool SiteLocalPort::feedEvent(const EventId &id, const std::string &argument)
{
    if (closed_) return false;
    auto event = device_.getEvent(id);
    if (!event) return false;
    (*event)({{0, argument}});
    return true;
}

}  // namespace sitelocal
}  // namespace device
