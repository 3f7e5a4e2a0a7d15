// hovo_agent: the local message hub. Command line, start-up and shutdown.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <json-c/json_c_version.h>

#include <string>

#include "agent.h"
#include "agent_log.h"
#include "client_out.h"
#include "instance.h"
#include "key_map.h"
#include "loop.h"

namespace {

// The version text the hub reports (-v, the usage text, the start-up line): the package string of
// the JSON library it runs with, read from the linked library so it says the version in use.
std::string version_text() { return std::string("json-c ") + json_c_version(); }
// The hub's own version (-V).
const char AGENT_VERSION[] = "hovo_agent 1.1.0";

// Exit statuses: -v, -h and an unknown option exit 1, as launch scripts that call the hub expect; a
// stray argument is 2; 1 when another hub is running.
enum { EXIT_VERSION_TEXT = 1, EXIT_HELP = 1, EXIT_USAGE = 2, EXIT_ANOTHER_HUB = 1 };

agent_ctx *agent;

void usage(FILE *out, const char *prog)
{
    fprintf(out,
            "hovo agent - HOVO rpc messages agent protocol implementation\n"
            "Version: %s\n"
            "Build time: %s %s\n"
            "\n"
            "Usage: %s\n"
            "\t[-D --daemonize]\n"
            "\t[-l --loglevel=<level>] set loglevel (0-4), bigger = more verbose\n"
            "\t[-L --logfile=file] output log into file instead of stdout\n"
            "\t[-O --offline] local msg forward without brek\n"
            "\t[-h --help]\n"
            "\t[-v] print the version text above and exit with status 1\n"
            "\t[-V --version] print the hub's own version and exit\n",
            version_text().c_str(), __TIME__, __DATE__, prog);
}

void agent_on_signal(int signo, void *user)
{
    (void)user;
    if (signo == SIGINT || signo == SIGTERM) {
        loop_stop();
        return;
    }
    agent_log(LOG_LEVEL_WARNING, "sig %d\n", signo);
}

// Another hub serves the socket: leave it and its clients alone.
[[noreturn]] void refuse_second_copy(pid_t running)
{
    char pid[16] = "unknown";
    if (running > 0) snprintf(pid, sizeof pid, "%d", static_cast<int>(running));
    const char *fmt = "another hovo_agent (pid %s) is running and serves %s: not starting\n";
    agent_log(LOG_LEVEL_ERROR, fmt, pid, AGENT_SOCKET_PATH);
    if (agent_log_is_file()) fprintf(stderr, fmt, pid, AGENT_SOCKET_PATH);  // the launcher sees it too
    instance_release();  // when the socket's holder is not a hub that took the pid file
    exit(EXIT_ANOTHER_HUB);
}

}  // namespace

int main(int argc, char **argv)
{
    bool daemonize = false;
    bool offline = false;
    agent_log_set_output(stdout, false);

    static const struct option long_options[] = {
        {"daemonize", no_argument, nullptr, 'D'}, {"loglevel", required_argument, nullptr, 'l'},
        {"logfile", required_argument, nullptr, 'L'}, {"offline", no_argument, nullptr, 'O'},
        {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hDvVl:L:O", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'D':
            daemonize = true;
            break;
        case 'l': {
            unsigned level = static_cast<unsigned>(atoi(optarg));
            if (level > LOG_LEVEL_VERBOSE) level = LOG_LEVEL_VERBOSE;
            agent_log_set_level(static_cast<int>(level));
            agent_log(LOG_LEVEL_INFO, "Set log level to: %d\n", static_cast<int>(level));
            break;
        }
        case 'L': {
            FILE *f = fopen(optarg, "a");
            if (f == nullptr) {
                fprintf(stderr, "can't open log file\n");
                fprintf(stderr, "%s: %s\n", optarg, strerror(errno));
                exit(1);
            }
            agent_log_set_output(f, true);
            break;
        }
        case 'O':
            offline = true;
            break;
        case 'v':
            printf("%s\n", version_text().c_str());
            exit(EXIT_VERSION_TEXT);
        case 'V':
            printf("%s\n", AGENT_VERSION);
            exit(0);
        case 'h':
            usage(stderr, argv[0]);
            exit(EXIT_HELP);
        default:  // getopt has named the option on standard error
            usage(stderr, argv[0]);
            exit(EXIT_HELP);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        usage(stderr, argv[0]);
        exit(EXIT_USAGE);
    }

    agent_log(LOG_LEVEL_INFO, "Version: %s Build time: %s %s\n", version_text().c_str(), __TIME__, __DATE__);
    signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the hub
    pid_t running = -1;
    if (instance_lock(&running) == INSTANCE_RUNNING) refuse_second_copy(running);
    if (loop_init() < 0) agent_abort("event loop");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    loop_set_signals(&set, agent_on_signal, nullptr, nullptr);

    agent = static_cast<agent_ctx *>(calloc(1, sizeof *agent));
    if (agent == nullptr) agent_abort("agent record");
    agent->listen_fd = -1;
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++) agent->addr_slots[i] = -1;
    agent->key_map.node = nullptr;
    session_map_init(&agent->sessions);

    if (local_server_start(agent, &running) != 0) refuse_second_copy(running);

    agent->ot_client.fd = -1;
    agent->ot_client.connected = 0;
    agent->ot_client.retry_timer_fd = -1;
    if (cloud_stream_init(&agent->ot_client.in, CLOUD_OBJECT_MAX) < 0) agent_abort("cloud stream");
    send_queue_init(&agent->ot_client.out, SEND_QUEUE_MAX);
    if (!offline) {
        agent_log(LOG_LEVEL_INFO, "ot connecting...\n");
        ot_connect(agent);  // the timer decides; this first try only saves 5 seconds
        ot_timer_reconnect(agent);
    }

    if (daemonize) {
        if (daemon(0, 1) < 0)
            agent_log(LOG_LEVEL_WARNING, "daemonize fail: %m\n");
        else
            instance_write_pid();
    }

    int code = loop_run();

    client_out_clear();
    key_map_clear(&agent->key_map);
    session_map_clear(&agent->sessions);
    ot_client_close(agent);
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++) {
        int fd = agent->addr_slots[i];
        if (fd == -1) continue;
        for (int j = i; j < AGENT_ADDR_SLOTS; j++)  // a client bound twice is closed once
            if (agent->addr_slots[j] == fd) agent->addr_slots[j] = -1;
        close(fd);
    }
    local_server_stop(agent);
    instance_release();
    free(agent);
    agent_log(LOG_LEVEL_INFO, "Bye.\n");
    return code;
}
