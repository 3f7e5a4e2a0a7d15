// plovix: the indicator and button controller.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "command_runner.h"
#include "ev_port.h"
#include "hovo_task.h"
#include "logger.h"
#include "silent_mode.h"
#include "startup.h"

#ifndef PLOVIX_VERSION
#define PLOVIX_VERSION "V1.0.0.003"
#endif

namespace {
const char *const APP = "Plovix";
// Kept reachable until exit: the normal end leaves without tearing the objects down.
ev_port *the_port = nullptr;
hovo_task *the_task = nullptr;
}  // namespace

int main(int argc, char **argv)
{
    logger &lg = logger::instance();
    lg.set_level(LOG_ERROR);

    options opt;
    switch (parse_options(argc, argv, opt)) {
    case PARSE_OK: break;
    case PARSE_VERSION:
        printf("plovix %s\n", PLOVIX_VERSION);
        return 0;
    case PARSE_HELP:
        print_usage(argv[0], stdout);
        return 255;  // the status the device's scripts have always seen for the usage
    default:
        fprintf(stderr, "plovix: %s\n", opt.problem.c_str());
        print_usage(argv[0], stderr);
        return 255;
    }
    if (opt.debug) lg.set_level(LOG_DEBUG);
    if (opt.silent) set_silent_mode(true);

    std::string name = base_name(argv[0]);
    if (opt.daemon) {
        become_daemon(self_directory());
        lg.use_syslog(name);
    } else {
        lg.set_name(name);
    }

    const std::string pid_file = "/tmp/" + name + ".pid";
    pid_t holder = 0;
    switch (take_pid_lock(pid_file, &holder)) {
    case PID_LOCK_TAKEN: break;
    case PID_LOCK_HELD_ELSEWHERE:
        // At error level, so the default level says it too: without it the copy would end silently.
        log(LOG_ERROR, "%s is running, exit now!!! (pid %ld, %s)", APP, static_cast<long>(holder),
            pid_file.c_str());
        return 255;
    default: return 1;
    }

    log(LOG_INFO, "%s(ver: %s) firing up, built at %s %s", APP, PLOVIX_VERSION, __DATE__, __TIME__);

    the_port = new ev_port();
    the_task = new hovo_task(*the_port, process_runner());
    the_task->start_button();
    the_task->connect();
    the_port->run();

    // Removed while the lock is still held, so the next start never finds a stale file of ours.
    unlink(pid_file.c_str());
    log(LOG_INFO, "%s shutdown", APP);
    exit(0);
}
