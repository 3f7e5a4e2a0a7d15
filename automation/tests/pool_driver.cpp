// Test driver of the rule pool: the engine's hub link, store (db.unqlite in the working
// directory), site-local discovery and rule pool, with the pool's timers shortened so list
// synchronisation and the drains can be watched within a test's seconds.
//
//   {"op":"withdraw","ids":[N...]}        put ids on the gateway record's withdraw list
//   {"op":"count"}                        print the gateway record's rule count
//   {"op":"clock","ahead":S}              engine clock S seconds from the system's (0: the system's),
//                                         announced as a clock jump, so timers search again
// Options: -p SECONDS pull timer (first and period), -w SECONDS withdraw timer, -s SECONDS first
// status query (later ones every 30 s).
#include <errno.h>
#include <ev.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "agent.h"
#include "clock.h"
#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "driver_script.h"
#include "evaluator/pool.h"
#include "evaluator/time_watchers.h"
#include "kv_database.h"
#include "test_parts.h"

namespace {

using driver_script::say;

driver_script::Reader script;

void command(const json &c)
{
    std::string op = c.at("op").get<std::string>();
    auto &info = test_parts::record();
    if (op == "withdraw") {
        for (const auto &id : c.at("ids")) info.rule_ids_.push_back(id.get<uint64_t>());
    } else if (op == "count") {
        say("count " + std::to_string(info.cnt_rule_));
    } else if (op == "clock") {
        const long ahead = c.at("ahead").get<long>();
        if (ahead == 0)
            engine_clock::set_source(nullptr);
        else
            engine_clock::set_source([ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead); });
        // The jump detection's own path, as if the system clock had been set.
        auto &jump = test_parts::timeChange();
        jump.setReader([](int, void *, size_t) -> ssize_t {
            errno = ECANCELED;
            return -1;
        });
        jump.time_change_cb();
        jump.setReader(nullptr);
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
    auto &timing = evaluator::Pool::timing;
    timing.status_first = 1000;
    int opt;
    while ((opt = getopt(argc, argv, "p:w:s:")) != -1) {
        double v = atof(optarg);
        if (opt == 'p') timing.pull_first = timing.pull_period = v;
        if (opt == 'w') timing.withdraw_first = timing.withdraw_period = v;
        if (opt == 's') timing.status_first = v;
    }
    test_parts::record().offline_log_switch_ = 0;
    hovo::Agent &agent = test_parts::agent();
    test_parts::store();
    test_parts::devices().startSiteLocal();
    evaluator::Pool pool(test_parts::env(), test_parts::store());
    pool.setChannelQuery(hovo::brokerChannels(test_parts::broker()));
    agent.connect();
    driver_script::start(loop, script, command);
    say("ready");
    ev_run(loop, 0);
    return 0;
}
