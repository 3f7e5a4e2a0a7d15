// pemmis: the bridge between the cloud side, the HomeKit server and local automation for the
// gateway device's own properties. Prints its banner, starts the dispatcher (which starts the
// hub link) and then only sleeps; it ends when it is killed.
#include <cstdio>
#include <string>

#include "CloudInterface_Korvex/CloudInterface_Korvex.h"
#include "config/Banner.h"
#include "config/Config.h"
#include "utility/Timer.h"

int main(int argc, char** argv)
{
    PrintBasicInformation();
    const std::string did = argc > 1 ? argv[1] : "";
    std::string line = "=============did=" + did + "=============\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);

    velk::Config config;
    KorvexBridge::get_instance()->initialize(&config);
    for (;;) velk::velk_sleep(1000);
}
