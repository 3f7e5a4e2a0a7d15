// One command-line request datagram, decoded and served as the server does (no socket; answers
// are built and discarded). A pool and a device with a property and an event are in place, so
// every branch is reached.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "agent.h"
#include "cli/device_list.h"
#include "cli/request_handler.h"
#include "cli/rule_pool.h"
#include "device/device.h"
#include "device/manager.h"
#include "../tests/test_parts.h"

namespace {

class Pool : public cli::RulePool {
public:
    std::vector<Entry> rules() const override { return {{1, 0}, {~0ull, 3}}; }
    void inject(const json &rule) override
    {
        if (!rule.is_object()) throw std::runtime_error("not a rule");
    }
    bool remove(uint64_t id) override { return id % 2 == 0; }
};

struct Setup {
    Setup()
    {
        if (!freopen("/dev/null", "w", stdout)) return;
        registry = std::make_unique<cli::DeviceRegistry>(test_parts::devices());
        dev = test_parts::devices().create("d1");
        prop = dev->createProperty(device::PropertyId::named("power"));
        prop->set_value("on");
        event = dev->createEvent(device::EventId::spec(2, 1));
        with_pool = std::make_unique<cli::RequestHandler>(test_parts::agent(), registry.get());
        with_pool->setPool(&pool);
        without_pool = std::make_unique<cli::RequestHandler>(test_parts::agent(), registry.get());
    }
    Pool pool;
    std::unique_ptr<cli::DeviceRegistry> registry;
    std::shared_ptr<device::Device> dev;
    std::shared_ptr<device::Property> prop;
    std::shared_ptr<device::Event> event;
    std::unique_ptr<cli::RequestHandler> with_pool;
    std::unique_ptr<cli::RequestHandler> without_pool;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    std::string reply;
    setup.with_pool->serve(data, size, reply);
    setup.without_pool->serve(data, size, reply);
    return 0;
}
