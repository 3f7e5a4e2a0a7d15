/*
 * Collects the dids of devices as the manager creates them and turns them into a reply on request.
 * The set holds only names: each listing first removes the dids the manager no longer finds, then
 * fetches every device again for its details. The assigner also prunes the set, so it stays
 * bounded even if nobody asks for a list.
 */
#include "cli/device_list.h"

namespace cli {

DeviceRegistry::DeviceRegistry(device::Manager &manager)
    : manager_(manager), dids_(std::make_shared<std::set<std::string>>())
{
    // The manager outlives this object; the assigner keeps the set alive on its own.
    std::weak_ptr<std::set<std::string>> weak = dids_;
    device::Manager *mgr = &manager_;
    manager_.addAssigner([weak, mgr](device::Device &d) {
        auto dids = weak.lock();
        if (!dids) return;
        dids->insert(d.did());
        // Dids of devices gone since are dropped now and then, so the set stays near the live count.
        if (dids->size() > 2 * mgr->size() + 64) {
            // With 10 live devices pruning starts above 84 dids. The device being assigned is
            // spared without asking the manager for it.
            for (auto it = dids->begin(); it != dids->end();) {
                it = (*it != d.did() && !mgr->find(*it)) ? dids->erase(it) : std::next(it);
            }
        }
    });
}

void DeviceRegistry::sweep()
{
    for (auto it = dids_->begin(); it != dids_->end();) {
        it = manager_.find(*it) ? std::next(it) : dids_->erase(it);
    }
}

protobuf::DeviceListReply DeviceRegistry::list()
{
    sweep();
    protobuf::DeviceListReply reply;
    for (const auto &did : *dids_) {
        if (auto d = manager_.find(did)) *reply.add_device() = detail(*d);
    }
    return reply;
}

protobuf::DeviceEntry DeviceRegistry::detail(device::Device &device)
{
    protobuf::DeviceEntry entry;
    entry.set_did(device.did());
    for (const auto &port : device.ports()) entry.add_port(port->name());
    for (const auto &id : device.eventIds()) entry.add_event(id.str());
    for (const auto &id : device.propertyIds()) {
        std::shared_ptr<device::Property> p;
        try {
            p = device.getProperty(id);
        } catch (const std::exception &) {
            // A property that cannot be read is left out; the rest of the entry stands.
            continue;
        }
        if (!p) continue;
        auto *prop = entry.add_property();
        prop->set_name(id.str());
        prop->set_value(p->value);
    }
    return entry;
}

}  // namespace cli
