// Test driver of the gateway record, the offline run log and the command-line server: the engine's
// library in the engine's start-up order, scripted from a black-box test with one JSON command per
// line on standard input. It stands in for the rule evaluator, which writes the record's cloud
// state, stores offline results and holds devices. End of input ends the run.
//
//   {"op":"cloud","offline":N}                          set the record's cloud_offline_
//   {"op":"store","kind":K,"count":C,"succeed":S,"cost":T,"codes":{"<code>":n,...}}
//   {"op":"property","did":D,"name":N,"value":V}        hold device D and its property N = V
// Option -c: the cloud is up from the start (before the offline log's first tick).
#include <ev.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "cli/device_list.h"
#include "cli/server.h"
#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "device/offline_log.h"
#include "guard.h"
#include "driver_script.h"
#include "test_parts.h"

namespace {

driver_script::Reader script;
std::map<std::string, std::shared_ptr<device::Device>> devices;
std::vector<std::shared_ptr<device::Property>> properties;

using driver_script::say;

void command(const json &c)
{
    std::string op = c.at("op").get<std::string>();
    if (op == "cloud") {
        test_parts::record().cloud_offline_ = c.at("offline").get<int>();
    } else if (op == "store") {
        std::map<int32_t, int32_t> codes;
        for (auto it = c.at("codes").begin(); it != c.at("codes").end(); ++it) {
            codes[std::stoi(it.key())] = it.value().get<int32_t>();
        }
        test_parts::offlineLog().offline_log_store(
            c.at("kind").get<std::string>(), c.at("count").get<int32_t>(), c.at("succeed").get<int32_t>(),
            c.at("cost").get<int64_t>(), codes);
    } else if (op == "property") {
        std::string did = c.at("did").get<std::string>();
        auto &dev = devices[did];
        if (!dev) dev = test_parts::devices().create(did);
        auto p = dev->createProperty(device::PropertyId::named(c.at("name").get<std::string>()));
        p->set_value(c.at("value").get<std::string>());
        properties.push_back(p);
    } else {
        say("unknown op " + op);
        return;
    }
    say("done " + op);
}

}  // namespace

int main(int argc, char **argv)
{
    struct ev_loop *loop = ev_default_loop(0);
    bool cloud_up = getopt(argc, argv, "c") == 'c';
    test_parts::record().cloud_offline_ = cloud_up ? 0 : 1;
    test_parts::offlineLog();
    hovo::Agent &agent = test_parts::agent();
    cli::DeviceRegistry registry(test_parts::devices());
    cli::Server server(agent, &registry);
    agent.connect();
    driver_script::start(loop, script, command);
    say("ready");
    ev_run(loop, 0);
    properties.clear();
    devices.clear();
    return 0;
}
