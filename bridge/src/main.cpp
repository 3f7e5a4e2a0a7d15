// pemmis: the bridge between the cloud side, the HomeKit server and local automation for the
// gateway device's own properties. Prints its banner, makes the gateway device (loading its
// run-data file), starts the dispatcher (which starts the hub link) and then only sleeps; it ends
// when it is killed.
#include <cstdio>
#include <string>

#include "CloudInterface_Korvex/CloudInterface_Korvex.h"
#include "config/Banner.h"
#include "config/Config.h"
#include "device_gateway/Device_Gateway.h"
#include "utility/Timer.h"

int main(int argc, char** argv)
{
    PrintBasicInformation();
    velk::Device_Gateway* gateway = velk::Device_Gateway::get_instance();
    if (argc > 1) gateway->initialize(argv[1], "", "", true);
    std::string line = "=============did=" + gateway->getVelkDid() + "=============\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);

    velk::Config config;
    KorvexBridge::get_instance()->initialize(&config);
    for (;;) velk::velk_sleep(1000);
}
