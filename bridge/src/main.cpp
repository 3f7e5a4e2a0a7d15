// pemmis: the bridge between the cloud side, the HomeKit server and local automation for the
// gateway device's own properties. Prints its banner, makes the gateway device (loading its
// run-data file), starts the dispatcher (which starts the hub link) and then only sleeps; it ends
// when it is killed. The program's parts are made and wired here, once.
#include <cstdio>
#include <string>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "config/banner.h"
#include "config/config.h"
#include "device_gateway/device_gateway.h"
#include "message_handler/message_handler.h"
#include "utility/timer.h"

int main(int argc, char** argv)
{
    PrintBasicInformation();

    KorvexBridge* bridge = nullptr;  // made after the gateway, which reports through it
    velk::DeviceEnv env;
    env.upload = [&bridge](const nlohmann::json& report, int mask) {
        if (bridge) bridge->upload(report, mask);
    };
    env.send = [](const std::string& text) { return velk::message_send(text.data(), static_cast<int>(text.size())); };
    velk::Device_Gateway gateway(std::move(env));
    gateway.initialize("", "", "", false);  // defaults, then the run-data file
    if (argc > 1) gateway.initialize(argv[1], "", "", true);
    std::string line = "=============did=" + gateway.getVelkDid() + "=============\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);

    KorvexBridge::Parts parts;
    parts.send = [](const std::string& text) {
        return velk::message_send(text.data(), static_cast<int>(text.size()));
    };
    parts.gateway = [&gateway] { return &gateway; };
    KorvexBridge dispatcher(std::move(parts));
    bridge = &dispatcher;

    velk::Config config;
    dispatcher.initialize(&config);
    dispatcher.start_hub_link();
    for (;;) velk::velk_sleep(1000);
}
