// device::Manager: the engine's devices by did, each made once and shared while in use, and the
// discoveries (site-local, legacy) that give every new device its ports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/device.h"
#include "logger.h"

class KeyValueDatabase;

namespace hovo {
class Agent;
class PubSubBroker;
}  // namespace hovo
namespace lan {
class Link;
}

namespace device {

class GatewayInfoChange;

namespace sitelocal {
class Discovery;
}
namespace legacy {
class Discovery;
}

class Manager {
public:
    // Gives a new device the ports of one discovery.
    using Assigner = std::function<void(Device &)>;

    // A manager whose discoveries serve their methods on agent and read record; both outlive it.
    Manager(hovo::Agent &agent, const GatewayInfoChange &record);
    ~Manager();
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // The live device of did, or a new one to which every discovery attaches its port, in the
    // order the discoveries were added. Throws "Device lost unexpectedly" for a stale entry.
    std::shared_ptr<Device> create(const std::string &did);
    // The live device of did, or an empty pointer.
    std::shared_ptr<Device> find(const std::string &did);
    void addAssigner(Assigner assigner) { assigners_.push_back(std::move(assigner)); }
    size_t size() const { return devices_.size(); }
    // Starts the site-local discovery (its hub methods) and gives every new device its port.
    void startSiteLocal();
    sitelocal::Discovery *siteLocal() { return sitelocal_.get(); }
    // Starts the legacy discovery (its LAN socket and timers) over the engine's store, LAN link
    // and broker (all outlive the manager); every new device then also gets a legacy port when
    // its did is a number. Throws when the socket cannot be set up.
    void startLegacy(KeyValueDatabase &store, lan::Link &link, hovo::PubSubBroker &broker);
    legacy::Discovery *legacy() { return legacy_.get(); }

private:
    Logger logger_{"device::Manager"};
    hovo::Agent &agent_;
    const GatewayInfoChange &record_;
    std::unordered_map<std::string, std::weak_ptr<Device>> devices_;
    std::vector<Assigner> assigners_;
    std::unique_ptr<sitelocal::Discovery> sitelocal_;
    std::unique_ptr<legacy::Discovery> legacy_;
};

}  // namespace device
