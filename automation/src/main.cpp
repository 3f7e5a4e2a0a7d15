// nubra-automation: start-up and the one libev loop the whole engine runs on.
#include <ev.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "agent.h"
#include "broker/engine_link.h"
#include "cli/device_list.h"
#include "cli/server.h"
#include "device/legacy/discovery.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "device/offline_log.h"
#include "evaluator/env.h"
#include "evaluator/pool.h"
#include "evaluator/time_watchers.h"
#include "kv_database.h"
#include "lan/link.h"
#include "gateway_did.h"
#include "logger.h"

Logger logger("main");

namespace {

const char VERSION[] = "1.6.0_0040";
const char RULE_VERSION[] = "1.0.0_0001";
const char MODEL_VERSION[] = "20";

int exit_status = 0;
// Tries of the pending writes at a stop.
constexpr int STOP_STORE_ATTEMPTS = 3;

// The time-zone watcher; its change signal ends the process.
evaluator::TimezoneChange *tzc = nullptr;

// SIGTERM is taken by a signal watcher, so the exit runs from the loop and never interrupts a
// store commit half-way; the destructors (store close) run as main returns.
void handler_term(struct ev_loop *loop, ev_signal *w, int)
{
    Logger::plainLine("capture a SIGTERM signal: " + std::to_string(w->signum));
    Logger::plainLine("exit(1)");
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
    Logger::plainLine("main() recv TimezoneChange signal, this process will close after 3 seconds.");
    Logger::plainLine(Logger::join("timezone name: ", tzc->get_timezone_name(), ", ",
                                   "offset minutes of utc: ", tzc->cctz_get_tz_offset_minute()));
    Logger::plainLine("exit(1)");
    if (!ev_is_active(&zone_exit_timer)) {
        ev_timer_init(&zone_exit_timer, zone_exit, 3.0, 0.);
        ev_timer_start(EV_DEFAULT_ &zone_exit_timer);
    }
}

// The usage text, on standard output for -h, on standard error after a wrong command line.
std::string usage_text(const char *program)
{
    return std::string("Usage: ") + program + " [OPTION]...\n"
           "Nubra automation module\n"
           "\n"
           "Options:\n"
           "  -d               Specify the data directory. (default: current working directory)\n"
           "  -D               Log debug lines too.\n"
           "  -h               Show this message.\n";
}

// A mistaken command line (an unknown option, -d without its directory, a stray word) would
// otherwise start the engine on the wrong data directory: it is named, the usage follows on
// standard error, and the engine ends with status 2 before any file is made.
[[noreturn]] void refuse_command_line(const char *program, const std::string &why)
{
    Logger::plainErrorText("nubra-automation: " + why + "\n" + usage_text(program));
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    struct ev_loop *loop = ev_default_loop(0);
    signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the engine
    // Debug lines come per message and per request: off unless asked for with -D.
    Logger::setDebug(false);
    ev_signal term;
    ev_signal_init(&term, handler_term, SIGTERM);
    ev_signal_start(loop, &term);

    // The engine prints its own line for a bad option.
    opterr = 0;
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "d:DhvrmV", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            mkdir(optarg, 0700);  // an existing directory is fine
            if (chdir(optarg) != 0) {
                logger.warn(std::system_error(errno, std::system_category(), optarg));
                return 1;
            }
            break;
        case 'D':
            Logger::setDebug(true);
            break;
        case 'h':
            Logger::plainText(usage_text(argv[0]));
            return 1;
        case 'v':
            Logger::plainLine(VERSION);
            return 1;
        case 'r':
            Logger::plainLine(RULE_VERSION);
            return 1;
        case 'm':
            Logger::plainLine(MODEL_VERSION);
            return 1;
        case 'V':  // the engine's own version, for a caller that reads the status
            Logger::plainLine(std::string("nubra-automation ") + VERSION);
            return 0;
        default:
            Logger::plainLine(std::string("Unexpected option: '") + char(opt) + "'.");
            if (optopt == 'd')
                refuse_command_line(argv[0], "option '-d' needs a directory");
            // A letter is named by itself (it may sit in a group such as -xv); a long option whole.
            refuse_command_line(argv[0], optopt != 0 ? std::string("unknown option '-") + char(optopt) + "'"
                                                     : std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) refuse_command_line(argv[0], std::string("unexpected argument '") + argv[optind] + "'");

    // SIGINT ends the engine as SIGTERM does, through the loop, so a store commit is never cut.
    ev_signal interrupt;
    ev_signal_init(&interrupt, handler_term, SIGINT);
    ev_signal_start(loop, &interrupt);

    // The engine's parts, made here once, each handed the parts it works with; declared in the
    // order they are made, so each is destroyed before the parts it was handed.
    std::unique_ptr<evaluator::TimezoneChange> zone;
    std::unique_ptr<evaluator::TimeChange> time_change;
    std::unique_ptr<device::GatewayInfoChange> record;
    std::unique_ptr<hovo::Agent> agent;
    std::unique_ptr<device::OfflineRunningLog> offline_log;
    std::unique_ptr<device::Manager> devices;
    std::unique_ptr<lan::Link> link;
    std::unique_ptr<hovo::EngineTransport> transport;
    std::unique_ptr<hovo::PubSubBroker> broker;
    std::unique_ptr<hovo::EngineLanServices> lan_services;
    evaluator::Env env;
    std::unique_ptr<evaluator::Pool> pool;
    std::unique_ptr<cli::DeviceRegistry> cli_devices;
    std::unique_ptr<cli::Server> cli_server;
    try {
        zone = std::make_unique<evaluator::TimezoneChange>();
        tzc = zone.get();
        // The store first among the files: a damaged one ends start-up before anything else has
        // made its files.
        KeyValueDatabase &store = KeyValueDatabase::getInstance("db.unqlite");
        record = std::make_unique<device::GatewayInfoChange>();
        agent = std::make_unique<hovo::Agent>();
        hovo::Agent *hub = agent.get();
        offline_log = std::make_unique<device::OfflineRunningLog>(
            *record, device::OfflineRunningLog::LOG_FILE,
            [hub](const char *method, const json &params) { return hub->sendtoOT(method, params); },
            [tz = zone.get()] { return tz->zone(); });
        devices = std::make_unique<device::Manager>(*agent, *record);
        link = std::make_unique<lan::Link>(&store, *agent, *record);
        transport = std::make_unique<hovo::EngineTransport>(*link, *devices, store);
        broker = std::make_unique<hovo::PubSubBroker>(transport.get(), *agent, *record);
        // Rules register their watched LAN items with the broker and store their devices' tokens.
        lan_services = std::make_unique<hovo::EngineLanServices>(*broker, *devices);
        devices->startSiteLocal();
        devices->startLegacy(store, *link, *broker);
        cli_devices = std::make_unique<cli::DeviceRegistry>(*devices);
        cli_server = std::make_unique<cli::Server>(*agent, cli_devices.get());
        time_change = std::make_unique<evaluator::TimeChange>();
        env = {agent.get(), devices.get(), record.get(), offline_log.get(), lan_services.get(), time_change.get(),
               zone.get()};
        pool = std::make_unique<evaluator::Pool>(env, store);
        pool->setChannelQuery(hovo::brokerChannels(*broker));
        cli_server->setPool(pool.get());
        link->initWlanConnect();
        link->initPubSubConnect();
        zone->connect(timezone_change_cb);
        agent->connect();
        // Attached last, just before the loop: it takes the publish/subscribe socket's traffic;
        // reports it accepts go straight to the site-local discovery.
        broker->attachLink(*link);
    } catch (const std::exception &e) {
        Logger::plainErrorLine(std::string("nubra-automation: ") + e.what());
        return 2;
    }

    ev_run(loop, 0);
    // Writes still pending (a full disk) get their last tries, a second apart; what does not land
    // is said by its owner and the exit status is 1 whatever ended the loop.
    bool stored = false;
    for (int attempt = 0; attempt < STOP_STORE_ATTEMPTS && !stored; ++attempt) {
        if (attempt > 0) sleep(1);
        const bool last = attempt + 1 == STOP_STORE_ATTEMPTS;
        const bool log_stored = offline_log->store_at_stop(last);
        const bool tokens_stored = !devices->legacy() || devices->legacy()->storeTokensAtStop(last);
        stored = log_stored && tokens_stored;
    }
    if (!stored) exit_status = 1;
    cli_server.reset();
    pool.reset();
    return exit_status;
}
