// nubra-automation: start-up and the one libev loop the whole engine runs on.
#include <ev.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <system_error>

#include "agent.h"
#include "broker/engine_link.h"
#include "cli/device_list.h"
#include "cli/server.h"
#include "device/device.h"
#include "device/gateway_info.h"
#include "device/offline_log.h"
#include "evaluator/pool.h"
#include "evaluator/time_watchers.h"
#include "kv_database.h"
#include "lan/link.h"
#include "gateway_did.h"
#include "logger.h"

Logger logger("main");

// The time-zone watcher exists before main runs; its change signal ends the process.
evaluator::TimezoneChange *tzc = &evaluator::TimezoneChange::getInstance();

namespace {

const char VERSION[] = "1.6.0_0040";
const char RULE_VERSION[] = "1.0.0_0001";
const char MODEL_VERSION[] = "20";

int exit_status = 0;

// SIGTERM is taken by a signal watcher, so the exit runs from the loop and never interrupts a
// store commit half-way; the destructors (store close) run as main returns.
void handler_term(struct ev_loop *loop, ev_signal *w, int)
{
    std::cout << "capture a SIGTERM signal: " << w->signum << std::endl;
    std::cout << "exit(1)" << std::endl;
    exit_status = 1;
    ev_break(loop, EVBREAK_ALL);
}

// A changed time zone ends the engine 3 seconds later (exit status 1), so it restarts with every
// time read in the new zone.
ev_timer zone_exit_timer;

void zone_exit(struct ev_loop *loop, ev_timer *, int)
{
    exit_status = 1;
    ev_break(loop, EVBREAK_ALL);
}

void timezone_change_cb()
{
    std::cout << "main() recv TimezoneChange signal, this process will close after 3 seconds." << std::endl;
    std::cout << "timezone name: " << tzc->get_timezone_name() << ", "
              << "offset minutes of utc: " << tzc->cctz_get_tz_offset_minute() << std::endl;
    std::cout << "exit(1)" << std::endl;
    if (!ev_is_active(&zone_exit_timer)) {
        ev_timer_init(&zone_exit_timer, zone_exit, 3.0, 0.);
        ev_timer_start(EV_DEFAULT_ &zone_exit_timer);
    }
}

// Every option, for -h and for a command line the engine does not take.
void usage(FILE *out, const char *program)
{
    fprintf(out, "Usage: %s [OPTION]...\n", program);
    fprintf(out, "Nubra automation module\n");
    fprintf(out, "\n");
    fprintf(out, "Options:\n");
    fprintf(out, "  -d DIR           Specify the data directory. (default: current working directory)\n");
    fprintf(out, "  -h, --help       Show this message.\n");
    fprintf(out, "  -V, --version    Show the engine version.\n");
    fprintf(out, "  -v               Print the engine version and exit with status 1.\n");
    fprintf(out, "  -r               Print the rule version and exit with status 1.\n");
    fprintf(out, "  -m               Print the model version and exit with status 1.\n");
    fflush(out);
}

}  // namespace

int main(int argc, char **argv)
{
    struct ev_loop *loop = ev_default_loop(0);
    ev_signal term;
    ev_signal_init(&term, handler_term, SIGTERM);
    ev_signal_start(loop, &term);

    // A bad command line ends the engine before it touches anything: getopt names the option on
    // standard error, the usage text follows, exit status 2.
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "d:hVvrm", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            mkdir(optarg, 0700);  // an existing directory is fine
            if (chdir(optarg) != 0) {
                logger.warn(std::system_error(errno, std::system_category(), optarg));
                return 1;
            }
            break;
        case 'h':
            usage(stdout, argv[0]);
            return 0;
        case 'V':
            printf("%s\n", VERSION);
            fflush(stdout);
            return 0;
        case 'v':
            printf("%s\n", VERSION);
            fflush(stdout);
            return 1;
        case 'r':
            printf("%s\n", RULE_VERSION);
            fflush(stdout);
            return 1;
        case 'm':
            printf("%s\n", MODEL_VERSION);
            fflush(stdout);
            return 1;
        default:
            usage(stderr, argv[0]);
            return 2;
        }
    }

    // The rule pool outlives the command-line server that reaches it.
    std::unique_ptr<evaluator::Pool> pool;
    std::unique_ptr<cli::DeviceRegistry> cli_devices;
    std::unique_ptr<cli::Server> cli_server;
    try {
        // The store first: a damaged one ends start-up before anything else has made its files.
        KeyValueDatabase::getInstance("db.unqlite");
        device::GatewayInfoChange::getInstance();
        device::OfflineRunningLog::getInstance();
        hovo::Agent &agent = hovo::Agent::getInstance();
        // Rules register their watched LAN items with the broker and store their devices' tokens.
        evaluator::LanServices::install(&hovo::EngineLanServices::instance());
        device::Manager::getInstance().startSiteLocal();
        device::Manager::getInstance().startLegacy();
        cli_devices = std::make_unique<cli::DeviceRegistry>(device::Manager::getInstance());
        cli_server = std::make_unique<cli::Server>(agent, cli_devices.get());
        pool = std::make_unique<evaluator::Pool>();
        cli_server->setPool(pool.get());
        lan::Link::getInstance().initWlanConnect();
        lan::Link::getInstance().initPubSubConnect();
        tzc->connect(timezone_change_cb);
        agent.connect();
        // Made last, just before the loop: it takes the publish/subscribe socket's traffic.
        hovo::PubSubBroker::getInstance().attachLink(lan::Link::getInstance());
    } catch (const std::exception &e) {
        std::cerr << "nubra-automation: " << e.what() << std::endl;
        return 2;
    }

    ev_run(loop, 0);
    return exit_status;
}
