// The hub link's packet writer and reader for LAN devices: the key and vector are derived afresh
// from the token in the key-value store ("token-" + decimal did) for every packet, so a token
// stored or replaced applies from the next packet on.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "json.h"
#include "lan/packet.h"
#include "logger.h"

class KeyValueDatabase;

namespace lan {

// A device's LAN address record as a call carries it.
struct wlan_device {
    uint64_t did = 0;
    int64_t ts_offset = 0;  // local time minus the device's clock, seconds
    uint32_t ip = 0;        // host byte order
    uint16_t port = DEVICE_PORT;
};

// The 16 raw token bytes stored for did; false when there are none (or not 16 bytes).
bool stored_token(KeyValueDatabase &store, uint64_t did, uint8_t token[16]);

// Local wall-clock seconds of the engine's clock.
int64_t local_seconds();

class PacketCodec {
public:
    PacketCodec(Logger &logger, KeyValueDatabase *store) : logger_(logger), store_(store) {}

    // Seals the JSON text for the device into out (capacity bytes); false when there is no token,
    // the text does not fit or the cipher fails (each logged).
    bool write(const wlan_device &device, const void *data, unsigned length, uint8_t *out, unsigned *out_length,
               size_t capacity = PACKET_MAX);
    // Checks and deciphers one datagram of size bytes (changed in place). A sealed packet's JSON
    // value goes into message; a probe or probe ack passes and leaves message untouched.
    bool read(uint8_t *packet, unsigned size, const sockaddr_in &from, json &message);

private:
    Logger &logger_;
    KeyValueDatabase *store_;
};

}  // namespace lan
