// One LAN datagram through the hub link's packet reader and the legacy port's checks, with the
// token of the did 123456789 stored and the port keyed. The first byte picks the port's clock
// offset so both sides of its clock window are reached. The process takes a network namespace of
// its own when it can, so the discovery's socket never sees the machine's network.
#include <arpa/inet.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/legacy/discovery.h"
#include "device/legacy/port.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "../tests/test_parts.h"

namespace {

const uint8_t TOKEN[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct Setup {
    Setup()
    {
        if (!freopen("/dev/null", "w", stdout)) return;
        isolated = unshare(CLONE_NEWNET) == 0;
        char tmpl[] = "/tmp/lan-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        store = std::make_unique<KeyValueDatabase>(std::string(tmpl) + "/db.unqlite");
        store->update("token-123456789", std::string(reinterpret_cast<const char *>(TOKEN), 16));
        codec = std::make_unique<lan::PacketCodec>(log, store.get());
        if (!isolated) return;
        lan = std::make_unique<test_parts::LanOver>(*store);
        discovery = std::make_unique<device::legacy::Discovery>(store.get(), test_parts::agent(), test_parts::record(),
                                                                lan->link, lan->broker);
        dev = std::make_shared<device::Device>("123456789");
        port = std::make_shared<device::legacy::LegacyPort>(*dev, *discovery, device::legacy::did_key(123456789));
        port->setAddress(&record);
        port->setToken(TOKEN);
    }
    bool isolated = false;
    Logger log{"fuzz"};
    std::unique_ptr<KeyValueDatabase> store;
    std::unique_ptr<lan::PacketCodec> codec;
    std::unique_ptr<test_parts::LanOver> lan;
    std::unique_ptr<device::legacy::Discovery> discovery;
    std::shared_ptr<device::Device> dev;
    std::shared_ptr<device::legacy::LegacyPort> port;
    device::legacy::RemoteHovoAddress record;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    if (!setup.codec || size == 0) return 0;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(54321);
    inet_pton(AF_INET, "10.0.0.2", &from.sin_addr);
    // Copies of exactly the datagram's size, so a read beyond it is caught.
    std::vector<uint8_t> packet(data + 1, data + size);
    json message;
    setup.codec->read(packet.data(), unsigned(packet.size()), from, message);
    if (setup.port) {
        std::vector<uint8_t> again(data + 1, data + size);
        int64_t offset = lan::local_seconds() - (data[0] < 128 ? 1000 : int64_t(data[0]) * 1000);
        setup.port->feed(again.data(), unsigned(again.size()), from, offset);
        if (setup.discovery) {
            std::vector<uint8_t> third(data + 1, data + size);
            setup.discovery->onDatagram(third.data(), third.size(), from);
        }
    }
    return 0;
}
