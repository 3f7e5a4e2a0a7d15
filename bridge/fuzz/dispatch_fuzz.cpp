// One packet from the hub through the decoder, the dispatcher, every method handler and both
// registries, into a gateway device whose timers never run (so no file is written). Nothing a
// peer sends may crash the bridge.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "device_gateway/device_gateway.h"
#include "message_handler/hub_packet.h"
#include "utility/log.h"
#include "utility/timer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        velk::set_log_sink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    velk::TimerMgr timers;
    velk::SessionList sessions;
    std::unique_ptr<KorvexBridge> bridge;
    velk::DeviceEnv env;
    env.upload = [&bridge](const nlohmann::json& report, int mask) { bridge->upload(report, mask); };
    env.send = [](const std::string&) { return 0; };
    env.timers = &timers;
    env.data_dir = "/tmp/pemmis_fuzz/";
    velk::Device_Gateway gateway(env);
    gateway.initialize("123456", "", "", true);
    KorvexBridge::Parts parts;
    parts.send = [](const std::string&) { return 0; };
    parts.sessions = &sessions;
    parts.gateway = [&gateway] { return &gateway; };
    bridge = std::make_unique<KorvexBridge>(parts);
    velk::handle_packet(reinterpret_cast<const char*>(data), size, *bridge);
    return 0;
}
