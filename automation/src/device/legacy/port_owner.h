// What a legacy port and its calls need of the discovery that owns them: the hub link (neighbour
// queries to the cloud), the LAN link (calls to devices), the address record of a device,
// whether a did still has a port, a unicast probe, and the port's withdrawal. The discovery
// implements it; ports and calls see only this.
//
// Dids are held in their key form: the eight bytes of the packet's did field in memory, that is
// htobe64 of the decimal did (did_key / did_number convert).
#pragma once

#include <endian.h>
#include <netinet/in.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace hovo {
class Agent;
}
namespace lan {
class Link;
}

namespace device {
namespace legacy {

class LegacyPort;

inline uint64_t did_key(uint64_t number) { return htobe64(number); }
inline uint64_t did_number(uint64_t key) { return be64toh(key); }

// Reads a decimal did (leading blanks and a sign accepted) into its key form; false, did left
// as it was, for 0, a text that is not entirely a number, or the largest signed 64-bit value.
bool parseDeviceId(uint64_t &did, const std::string &text);

struct RemoteHovoAddress {
    std::weak_ptr<LegacyPort> legacy_port;
    int32_t last_seen = -1;  // loop time, whole seconds
    int sock = -1;
    uint32_t ip = 0;  // network order
    int64_t ts_offset = 0;
    int32_t age = 0;

    int sendto(const void *data, unsigned length);
    // Hands a datagram to the linked port; true when it counts as a sign of life.
    bool feed(uint8_t *packet, unsigned size, const sockaddr_in &from);
};

class PortOwner {
public:
    virtual ~PortOwner() = default;
    virtual hovo::Agent &hub() = 0;
    virtual lan::Link &link() = 0;
    virtual bool sendUnicastScan(struct in_addr address) = 0;
    virtual void removePort(uint64_t did) = 0;
    virtual bool hasPort(uint64_t did) const = 0;
    virtual RemoteHovoAddress *address(uint64_t did) = 0;
};

}  // namespace legacy
}  // namespace device
