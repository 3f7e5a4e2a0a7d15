// What a device's deciphered message and probe ack do to the publish/subscribe broker: the
// first 32 bytes as a probe ack of one of two dids, the rest as the JSON message of that did fed
// to the broker, over a transport that sends nothing. A registered channel with items of its own
// and of a sub-device is there, and one request waits for its acknowledgement (id 7).
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "broker/pubsub_broker.h"
#include "device/gateway_info.h"
#include "../tests/test_parts.h"

namespace {

class Quiet : public hovo::PubSubTransport {
public:
    bool sendPubSubScan(struct in_addr) override { return true; }
    std::shared_ptr<hovo::RPCPromise> callWlan(const lan::wlan_device &, const char *, const json &) override
    {
        auto p = hovo::RPCPromise::create(test_parts::agent(), 7, "{}");
        p->stopPromise();
        return p;
    }
    int sendRawToWlanPubSub(const json &m, const std::string &) override { return int(m.dump().size()); }
    void feedReport(const json &) override {}
    json feedOlderReport(const std::string &, const std::string &, const json &, const std::string &) override
    {
        return json::array({"OK"});
    }
    bool hasToken(uint64_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    test_parts::record().did_ = "112233";
    Quiet transport;
    hovo::PubSubBroker broker(&transport, test_parts::agent(), test_parts::record());
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0A000007);
    from.sin_port = htons(54321);
    broker.register_did_method("123456789", "prop.2.1");
    broker.register_did_method_by_parent("velk.7", "event.3.1", "123456789");
    const std::string did = size >= 16 && (data[15] & 1) ? "987654321" : "123456789";
    if (size >= 32) {
        broker.update_device_info(data, from, did, 0);
        data += 32;
        size -= 32;
    }
    broker.onMethodStateMaintainCb();
    // Parsed as the packet reader parses every deciphered message, within the nesting limit.
    json message;
    try {
        message = parse_outside(reinterpret_cast<const char *>(data), size);
    } catch (const json::exception &) {
        return 0;
    }
    try {
        broker.onMessage(message, did, from, 0);
    } catch (const std::exception &) {
        // The socket's reader logs what a message throws and goes on.
    }
    broker.onDeviceMaintainCb();
    return 0;
}
