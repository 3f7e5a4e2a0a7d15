// BleParser: one BLE object of a Bluetooth device (object id "eid", payload "edata" as hex text,
// little-endian) turned into property updates (ids 0x1002 to 0x2FFF) or event occurrences of its
// site-local port. Reports of the most frequent measurements are thinned to one per 60 s per id
// and port, on the monotonic clock.
#pragma once

#include <stdint.h>

#include <string>

namespace device {
namespace sitelocal {

class SiteLocalPort;

class BleParser {
public:
    static constexpr long THINNING_SECONDS = 60;

    static int parse(SiteLocalPort &port, uint16_t eid, const std::string &edata);
    static int parseProperty(SiteLocalPort &port, uint16_t eid, const std::string &edata);
    static int parseEvent(SiteLocalPort &port, uint16_t eid, const std::string &edata);
    static bool should_discard(SiteLocalPort &port, uint16_t eid);
};

}  // namespace sitelocal
}  // namespace device
