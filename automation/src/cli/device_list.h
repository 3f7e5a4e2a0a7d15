// The listing of the devices alive in the device model, for the command-line server. The registry
// learns each did as the manager makes the device (an assigner that attaches no port) and asks the
// manager for the live object when it lists.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "cli.pb.h"
#include "device/device.h"
#include "device/manager.h"

namespace cli {

class DeviceRegistry {
public:
    explicit DeviceRegistry(device::Manager &manager);

    // One entry per live device, in did order.
    protobuf::DeviceListReply list();
    // did, port names in attachment order, event ids and live properties with their values, in id
    // order.
    static protobuf::DeviceEntry detail(device::Device &device);

private:
    void sweep();

    device::Manager &manager_;
    std::shared_ptr<std::set<std::string>> dids_;
};

}  // namespace cli
