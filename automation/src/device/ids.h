// Names of properties and events become small numbers (StringIntern), so the tables of a device
// are keyed by 32-bit ids: PropertyId (a named, spec or BLE object property) and EventId.
#pragma once

#include <stdint.h>

#include <string>

// The interned number of a name: 1 for the first name seen in the process, then 2, 3, ...;
// numbers are never reused.
struct StringIntern {
    explicit StringIntern(const std::string &name);
    uint32_t id;
};

namespace device {

// The high half of the ids of BLE objects.
constexpr uint16_t BLE_OBJECT_HIGH = 0x8509;

struct PropertyId {
    enum Kind : uint32_t { Named = 0, Spec = 1, BleObject = 2 };

    uint16_t low = 0;
    uint16_t high = 0;
    uint32_t kind = Named;

    static PropertyId named(const std::string &name);
    static PropertyId spec(uint16_t siid, uint16_t piid) { return {piid, siid, Spec}; }
    static PropertyId ble(uint16_t object) { return {object, BLE_OBJECT_HIGH, BleObject}; }

    void translate(const std::string &name);
    uint32_t value() const { return uint32_t(high) << 16 | low; }
    std::string str() const { return std::to_string(value()); }
    // Tables order and compare by the 32-bit value alone, never by the kind.
    bool operator<(const PropertyId &o) const { return value() < o.value(); }
    bool operator==(const PropertyId &o) const { return value() == o.value(); }
};

struct EventId {
    uint16_t low = 0;
    uint16_t high = 0;

    static EventId named(const std::string &name);
    static EventId spec(uint16_t siid, uint16_t eiid) { return {eiid, siid}; }
    static EventId ble(uint16_t object) { return {object, BLE_OBJECT_HIGH}; }

    void translate(const std::string &name);
    uint32_t value() const { return uint32_t(high) << 16 | low; }
    std::string str() const { return std::to_string(value()); }
    bool operator<(const EventId &o) const { return value() < o.value(); }
    bool operator==(const EventId &o) const { return value() == o.value(); }
};

}  // namespace device
