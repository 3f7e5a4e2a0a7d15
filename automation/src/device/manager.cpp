/*
 * Callers own the devices: the map holds weak pointers only, and the deleter of the shared pointer
 * takes the entry out when the last owner lets go. A new device runs through the assigners once,
 * at its creation, so a discovery started later gives no ports to devices that already exist.
 */
#include "device/manager.h"

#include <stdexcept>

#include <boost/format.hpp>

#include "device/legacy/discovery.h"
#include "device/sitelocal/discovery.h"
#include "kv_database.h"

namespace device {

Manager::Manager(hovo::Agent &agent, const GatewayInfoChange &record) : agent_(agent), record_(record) {}

Manager::~Manager() = default;

void Manager::startSiteLocal()
{
    if (sitelocal_) return;
    sitelocal_ = std::make_unique<sitelocal::Discovery>(agent_, record_);
    // The site-local port comes first in a device's port list.
    assigners_.insert(assigners_.begin(), [this](Device &d) { sitelocal_->assign(d); });
}

void Manager::startLegacy(KeyValueDatabase &store, lan::Link &link, hovo::PubSubBroker &broker)
{
    if (legacy_) return;
    legacy_ = std::make_unique<legacy::Discovery>(&store, agent_, record_, link, broker);
    // After the site-local port, as the discoveries are asked in that order.
    assigners_.push_back([this](Device &d) { legacy_->assign(d); });
}

std::shared_ptr<Device> Manager::find(const std::string &did)
{
    auto it = devices_.find(did);
    return it == devices_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Device> Manager::create(const std::string &did)
{
    auto it = devices_.find(did);
    if (it != devices_.end()) {
        if (auto d = it->second.lock()) return d;
        throw std::logic_error("Device lost unexpectedly");
    }
    logger_.info(boost::format("New device (did: %1%) bind.") % did);
    // The deleter uses this, so the manager must outlive its devices. It erases first because the
    // key is read from the device.
    std::shared_ptr<Device> device(new Device(did), [this](Device *d) {
        logger_.info(boost::format("device (did: %1%) removed.") % d->did());
        devices_.erase(d->did());
        delete d;
    });
    // Entered before the assigners run, so a find() from one of them already returns this device.
    devices_[did] = device;
    for (auto &assign : assigners_) assign(*device);
    return device;
}

}  // namespace device
