/*
 * Turns one object, an id with a payload in hex text, into property or event feeds on the port.
 * parse() picks the path by id range, and a switch then decodes the ids it knows; the others fall
 * back to a generic number or, for long payloads, the raw text. Properties may first be thinned by
 * should_discard(), which keeps its times in the port. A return of 0 means that nothing was fed, 1
 * that something was.
 */
#include "device/sitelocal/ble_parser.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "clock.h"
#include "device/sitelocal/port.h"
#include "kv_database.h"

namespace device {
namespace sitelocal {

namespace {

// Tables built at program start; each event name is interned in this order.
struct Tables {
    std::map<uint8_t, EventId> lock_ops;
    std::map<uint8_t, EventId> door_events;
    EventId key;
    PropertyId temperature, humidity, formaldehyde;
    // Property ids that should_discard() thins. An id not listed, such as 0x101D, passes each
    // time.
    std::set<uint16_t> throttled = {0x1004, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A, 0x100D, 0x100E,
                                    0x100F, 0x1010, 0x1011, 0x1012, 0x1013, 0x2001, 0x2003, 0x2100};

    Tables()
    {
        const std::pair<uint8_t, const char *> locks[] = {
            {0, "unlock"}, {1, "lock"}, {2, "double_lock"}, {3, "release_lock"}, {4, "indoor_unlock"},
            {5, "indoor_lock"}, {6, "enable_child_lock"}, {7, "disable_child_lock"}, {255, "exception"},
        };
        for (auto &l : locks) lock_ops[l.first] = EventId::named(l.second);
        const std::pair<uint8_t, const char *> doors[] = {
            {0, "door_open"}, {1, "door_close"}, {2, "door_open_timeout"},
            {3, "door_knock"}, {4, "door_break"}, {5, "door_stuck"},
        };
        for (auto &d : doors) door_events[d.first] = EventId::named(d.second);
        key = EventId::named("key");
        temperature = PropertyId::named("temperature");
        humidity = PropertyId::named("humidity");
        formaldehyde = PropertyId::named("formaldehyde");
    }
};

const Tables &tables()
{
    // Built on the first call, so a static initialiser elsewhere can use the tables before
    // tables_at_start is set.
    static const Tables t;
    return t;
}

// Built during static initialisation, so the tables' names are interned at program start.
const Tables &tables_at_start = tables();

// Digit value of a key nibble of object 0x000B -> lock operation code.
uint8_t nibble_code(unsigned v)
{
    // Digit A gives 0x10, which no lock operation has, while F gives 255, "exception".
    static const uint8_t codes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0x20, 0x30, 0x40, 0x50, 0xFF};
    return codes[v & 0xF];
}

std::vector<uint8_t> decode(const std::string &edata)
{
    // Two characters make one byte, so a text shorter than that gives an empty vector; check the
    // size before indexing.
    std::vector<uint8_t> bytes(edata.size() / 2);
    util::util_hex_decode(edata.data(), edata.size(), bytes.data());
    return bytes;
}

unsigned hex_digit(char c)
{
    unsigned char out = 0;
    // The leading 0 completes the pair: 'A' is decoded as "0A" and gives 10.
    char pair[2] = {'0', c};
    util::util_hex_decode(pair, 2, &out);
    return out;
}

std::string upper(std::string s)
{
    // Taken as unsigned char because toupper() is undefined for negative values other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// A payload of up to 16 characters as a signed 32-bit little-endian number: its first four
// bytes (payloads of 9 to 16 characters give 5 to 8 bytes; the bytes after the fourth are not read).
int32_t generic_number(const std::string &edata)
{
    // Zeros fill the bytes a short payload lacks: "0102" gives 513 and "FF" gives 255, while
    // "FFFFFFFF" gives -1.
    uint8_t buf[4] = {0, 0, 0, 0};
    std::vector<uint8_t> bytes = decode(edata.size() > 8 ? edata.substr(0, 8) : edata);
    std::copy(bytes.begin(), bytes.end(), buf);
    return int32_t(uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24);
}

int generic_property(SiteLocalPort &port, uint16_t eid, const std::string &edata, Logger &log)
{
    // 16 characters still count as a number; from 17 on the text is fed unchanged.
    if (edata.size() > 16) {
        log.debug(boost::format("edata does not parse int is %1%") % edata);
        port.feedProperty(PropertyId::ble(eid), edata);
        return 1;
    }
    int32_t v = generic_number(edata);
    log.debug(boost::format("edata does parse int is %1%") % v);
    port.feedProperty(PropertyId::ble(eid), v);
    return 1;
}

void generic_event(SiteLocalPort &port, uint16_t eid, const std::string &edata, Logger &log)
{
    if (edata.size() > 16) {
        log.debug(boost::format("edata does not parse int is %1%") % edata);
        port.feedEvent(EventId::ble(eid), edata);
    } else {
        int32_t v = generic_number(edata);
        log.debug(boost::format("edata does parse int is %1%") % v);
        // Events carry text, so the number goes out in decimal, unlike in generic_property().
        port.feedEvent(EventId::ble(eid), std::to_string(v));
    }
    // This event also resets two properties to 0, whatever its payload says.
    if (eid == 0x000F) {
        port.feedProperty(PropertyId::ble(0x1017), 0);
        port.feedProperty(PropertyId::ble(0x101B), 0);
    }
}

}  // namespace

int BleParser::parse(SiteLocalPort &port, uint16_t eid, const std::string &edata)
{
    // One whole byte is the minimum; parseEvent() relies on it when it reads edata[0] and
    // edata[1].
    if (edata.size() < 2) return 0;
    // 0x1001 lies just below the range and is an event, as are ids above 0x2FFF.
    if (eid >= 0x1002 && eid <= 0x2FFF) return parseProperty(port, eid, edata);
    return parseEvent(port, eid, edata);
}

// Times are held per port and id, on the monotonic clock, so setting the wall clock has no effect.
bool BleParser::should_discard(SiteLocalPort &port, uint16_t eid)
{
    if (!tables().throttled.count(eid)) return false;
    int32_t now = int32_t(engine_clock::monotonic_seconds());
    auto it = port.ble_last_.find(eid);
    if (it != port.ble_last_.end()) {
        // A dropped object leaves the time alone, so a steady stream still gets one through per
        // window. One arriving exactly THINNING_SECONDS after the last accepted passes.
        if (now < it->second + THINNING_SECONDS) return true;
        it->second = now;
        return false;
    }
    port.ble_last_[eid] = now;
    return false;
}

int BleParser::parseProperty(SiteLocalPort &port, uint16_t eid, const std::string &edata)
{
    Logger log("BleParser");
    log.debug(boost::format("parseProperty, eid[%1%] edata[%2%]") % eid % edata);
    if (should_discard(port, eid)) return 0;
    const Tables &t = tables();
    std::vector<uint8_t> b = decode(edata);
    size_t n = b.size();
    char text[64];
    switch (eid) {
    case 0x1004:
    case 0x1006:
        if (n < 2) return 0;
        // Low byte first, in tenths: "E700" is 231 and gives 23.1.
        port.feedProperty(PropertyId::ble(eid), float((b[0] | b[1] << 8) / 10.0f));
        return 1;
    case 0x1007:
        if (n < 3) return 0;
        // Three bytes, low byte first: "102700" gives 10000.
        port.feedProperty(PropertyId::ble(eid), unsigned(b[0] | b[1] << 8 | b[2] << 16));
        return 1;
    case 0x1008:
        if (n < 1) return 0;
        port.feedProperty(PropertyId::ble(eid), unsigned(b[0]));
        return 1;
    case 0x1009:
        if (n < 2) return 0;
        port.feedProperty(PropertyId::ble(eid), unsigned(b[0] | b[1] << 8));
        return 1;
    case 0x100D:
        if (n < 4) return 0;
        // One object feeds two properties: "E7005802" gives temperature 23.1 and humidity 60.0.
        port.feedProperty(t.temperature, float((b[0] | b[1] << 8) / 10.0f));
        port.feedProperty(t.humidity, float((b[2] | b[3] << 8) / 10.0f));
        return 1;
    case 0x1010:
    case 0x101D:
        if (n != 2) return 0;
        // The id sets the scale: "0500" becomes "0.050000" for 0x1010 and "0.005000" for 0x101D.
        // The value is fed as text.
        snprintf(text, sizeof text, "%f", (b[0] | b[1] << 8) * (eid == 0x1010 ? 0.01 : 0.001));
        port.feedProperty(t.formaldehyde, std::string(text));
        return 1;
    case 0x1012:
        if (n != 1) return 0;
        // Fed as hex text, not as a number.
        port.feedProperty(PropertyId::ble(eid), edata.substr(0, 2));
        return 1;
    default:
        return generic_property(port, eid, edata, log);
    }
}

int BleParser::parseEvent(SiteLocalPort &port, uint16_t eid, const std::string &edata)
{
    Logger log("BleParser");
    log.debug(boost::format("parseEvent, eid[%1%] edata[%2%]") % eid % edata);
    const Tables &t = tables();
    std::vector<uint8_t> b = decode(edata);
    // Keeps b[0] readable in the cases below.
    if (b.empty()) b.push_back(0);
    switch (eid) {
    case 0x0003:
    case 0x0008:
        port.feedEvent(EventId::ble(eid), edata.substr(0, 2));
        break;
    case 0x0005: {
        auto op = t.lock_ops.find(b[0]);
        // A code without a name is still reported, under the event's numeric id.
        if (op == t.lock_ops.end()) {
            generic_event(port, eid, edata, log);
            break;
        }
        // The first byte chooses the event, but the whole payload goes along in upper case.
        port.feedEvent(op->second, upper(edata));
        break;
    }
    case 0x0006:
        port.feedEvent(EventId::ble(eid), edata.substr(0, 10));
        break;
    case 0x0007: {
        auto door = t.door_events.find(b[0]);
        if (door == t.door_events.end()) {
            generic_event(port, eid, edata, log);
            break;
        }
        port.feedEvent(door->second, edata.substr(0, 2));
        break;
    }
    case 0x000B: {
        // The second character is the operation and the first the method: "20AABBCCDD" gives
        // operation 0 (unlock), method 2 and the text "0002AABBCCDD".
        uint8_t op = nibble_code(hex_digit(edata[1]));
        uint8_t method = nibble_code(hex_digit(edata[0]));
        auto lock = t.lock_ops.find(op);
        if (lock == t.lock_ops.end()) {
            generic_event(port, eid, edata, log);
            break;
        }
        char k[32];
        // At most eight payload characters follow the two codes, so the text needs 13 bytes with
        // its end mark.
        snprintf(k, sizeof k, "%02X%02X%.8s", op, method, edata.c_str() + 2);
        port.feedEvent(lock->second, k);
        // A lock operation is fed twice, under its own name and as "key"; an exception only under
        // its name.
        if (op != 255) port.feedEvent(t.key, k);
        break;
    }
    case 0x0010:
        log.debug(boost::format("edata does parse int is %1%") % char(b[0]));
        // The byte's value in decimal: "0A" gives "10".
        port.feedEvent(EventId::ble(eid), std::to_string(unsigned(b[0])));
        break;
    case 0x1001:
        port.feedEvent(EventId::ble(eid), edata.substr(0, 6));
        break;
    default:
        generic_event(port, eid, edata, log);
        break;
    }
    return 1;
}

}  // namespace sitelocal
}  // namespace device
