// velk::Device_Gateway: the gateway itself, the bridge's only device. Its security properties,
// indicator light and unbind permission live in the property map; writes turn into status words
// for the indicator controller (bind address 1) and arming changes run through the arming modes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "device/device.h"
#include "device_gateway/gateway_arming_mode.h"

namespace velk {

// The MAC the gateway device is listed with when HomeKit or the automation engine asks for devices.
const char kGatewayListMac[] = "FF:FF:FF:FF:FF:FF:FF:FF";

class Device_Gateway : public Device {
public:
    // A gateway with its defaults, not yet initialised: main makes the process's one and loads
    // it before any other thread runs.
    explicit Device_Gateway(DeviceEnv env);

    int getProperties(int siid, int piid, Value& out) override;
    int setProperties(int siid, int piid, const Value& value) override;
    int action(int, int, const nlohmann::json&) override { return 0; }

    int alarm(int type);
    int showIndicatorLight(int code);
    int processButton(int gesture);
    int changeTobasicMode();
    void handleHomekitSetAlarm();

    // A "local.status" message with the word to the indicator controller; id 0 takes a fresh one.
    void sendStatus(const std::string& word, uint32_t id = 0);
    Gateway_Arming_Mode* arming_mode(const std::string& id);

private:
    std::map<std::string, std::unique_ptr<Gateway_Arming_Mode>> arming_modes_;
    std::map<int, Alarm_Params_Config> alarm_params_;
    std::map<std::string, int> defaults_;
};

std::string property_id(int siid, int piid);

}  // namespace velk
