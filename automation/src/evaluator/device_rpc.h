// action::DeviceRpc: one command (method and JSON parameters) to one device, sent through the
// device object of the device itself or of the parent it is reached through. The promise of the
// device model is handed to the rule unchanged.
#pragma once

#include <memory>
#include <string>

#include "evaluator/parts.h"

namespace device {
class Device;
}

namespace evaluator {
namespace action {

class DeviceRpc : public Action {
public:
    // From the cloud's payload; throws invalid_json or the JSON library's type errors.
    DeviceRpc(Rule &rule, int32_t id, const json &payload);
    // From the stored form; never throws for bad content.
    DeviceRpc(Rule &rule, int32_t id, const protobuf::ActionDeviceRpc &message);
    ~DeviceRpc() override;

    protobuf::Action serialize() const override;
    void activate() override;
    void deactivate() override;
    std::string get_did_method_model() override { return did + "-" + method + "-" + model; }
    std::string get_did_method() override { return did + "-" + method; }
    std::string get_dev_type_flag() override { return dev_type_flag_; }
    // Without a device (not activated), an accepted NO_PORT result.
    std::shared_ptr<Promise<int>> execute() override;

    std::shared_ptr<device::Device> device;
    std::string did;
    std::string model;
    std::string method;
    std::string parent_did;
    bool is_profile = true;
    bool is_subdev = true;
    json value;

private:
    std::string dev_type_flag_;
};

}  // namespace action
}  // namespace evaluator
