// One packet from the hub, as the hub link decodes and dispatches it (not connected: answers are
// dropped). A served method, a pending call, the site-local discovery with one device and its
// watched properties and events are in place, so owners' reports are decoded too.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "agent.h"
#include "device/device.h"
#include "device/manager.h"
#include "../tests/test_parts.h"

namespace {

struct Setup {
    Setup()
    {
        // The dispatch logs every message: keep the fuzzer's output readable.
        if (!freopen("/dev/null", "w", stdout)) return;
        methods.push_back(std::make_unique<hovo::MethodRef>(test_parts::agent(), "local.bind", [](int, const json &p) { return p; }));
        methods.push_back(std::make_unique<hovo::MethodRef>(test_parts::agent(), "m", [](int, const json &p) {
            if (p.is_string()) throw std::runtime_error("handler refuses text");
            return json::array({"ok"});
        }));
        test_parts::devices().startSiteLocal();
        dev = test_parts::devices().create("d1");
        props.push_back(dev->createProperty(device::PropertyId::named("temperature")));
        props.push_back(dev->createProperty(device::PropertyId::ble(0x1004)));
        events.push_back(dev->createEvent(device::EventId::named("motion")));
        events.push_back(dev->createEvent(device::EventId::spec(2, 1)));
        events.push_back(dev->createEvent(device::EventId::named("lock")));
    }
    std::vector<std::unique_ptr<hovo::MethodRef>> methods;
    std::shared_ptr<device::Device> dev;
    std::vector<std::shared_ptr<device::Property>> props;
    std::vector<std::shared_ptr<device::Event>> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    hovo::Agent &agent = test_parts::agent();
    // Call 2 is pending while the packet is read, so replies take the reply path.
    auto call = agent.callLocal(32, "m", json::object());
    call->addRejectCb([](const std::exception &) {});
    agent.onPacket(reinterpret_cast<const char *>(data), size);
    call.reset();
    agent.seedMessageId(1);
    return 0;
}
