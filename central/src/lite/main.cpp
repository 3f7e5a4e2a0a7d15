// brivel_lite: the central service. Takes no arguments beyond -h and -V and reads no
// configuration; one copy runs at a time (/run/brivel_lite.pid); the identity files under
// /data/hovo say who it is, the hub link and the local socket run in this thread's
// epoll loop, and the client of the primary runs on a thread of its own.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "hovo_util/log.h"
#include "lite/agent.h"
#include "lite/client_posts.h"
#include "base/utils/pid_lock.h"
#include "loop.h"

#ifndef BRIVEL_SOURCE_REVISION
#define BRIVEL_SOURCE_REVISION "unknown"
#endif

namespace {

const char PID_FILE[] = "/run/brivel_lite.pid";
const char USAGE[] =
    "Usage: brivel_lite\n"
    "The central service: identity from /data/hovo, the hub at bind address 128, the local socket\n"
    "/tmp/brivel_lite.socket. SIGTERM or SIGINT ends it with status 0, or 1 when a home id\n"
    "could not be written to its file (a full disk).\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n";

// 0 to run, else the exit status: help and version end with 0, a wrong command line with 2.
int command_line(int argc, char **argv)
{
    static const struct option longs[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "hV", longs, nullptr)) != -1) {
        if (opt == 'h') {
            fputs(USAGE, stdout);
            return -1;
        }
        if (opt == 'V') {
            printf("brivel_lite %s\n", BRIVEL_VERSION);
            return -1;
        }
        fputs(USAGE, stderr);  // after the parser's own line naming the option
        return 2;
    }
    if (optind < argc) {
        fprintf(stderr, "brivel_lite: unexpected argument '%s'\n%s", argv[optind], USAGE);
        return 2;
    }
    return 0;
}

void brivel_on_signal(int signo, void *)
{
    if (signo == SIGINT || signo == SIGTERM)
        loop_stop();
    else
        log_warning("sig %d\n", signo);
}

// How long SIGTERM waits for the client of the primary to end.
constexpr unsigned CLIENT_END_WAIT_MS = 2500;

// False when the client thread was left running: the process must then end without running the
// destructors of the interconnect library's singletons, which that thread may still be using.
bool shutdown(brivel_agent *a)
{
    bool ended = central_client_shutdown(a, CLIENT_END_WAIT_MS);
    client_posts_stop(a);
    if (a->agent_client.sock != -1) close(a->agent_client.sock);
    local_server_stop(a);
    if (a->local.client_sock != -1) close(a->local.client_sock);
    send_retry_clear(a);
    dev_list_clear(a);
    if (ended) {  // else the thread may still look at its slot in the record
        delete a;
        agent = nullptr;
    }
    int status = ip_check_control(false);
    log_info("stop ip check. %d\n", status);
    log_info("Bye.\n");
    return ended;
}

}  // namespace

int main(int argc, char **argv)
{
    if (int status = command_line(argc, argv)) return status < 0 ? 0 : status;
    // Blocked first, before the pid file is taken and before any thread starts: a stop signal that
    // comes during start-up waits for the loop, which alone takes the two signals through its
    // signalfd, and every thread inherits the mask. A peer that goes away is an error of its send.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the service
    pid_t holder = -1;
    std::string why;
    switch (rux::pid_lock_take(PID_FILE, &holder, &why)) {
    case rux::PidLockResult::kOurs:
        break;
    case rux::PidLockResult::kRunning:
        // The running copy keeps its socket and its local client: this one touches nothing.
        fprintf(stderr, "brivel_lite: another copy is running (pid %d, %s)\n", static_cast<int>(holder), PID_FILE);
        return 1;
    case rux::PidLockResult::kUnusable:
        fprintf(stderr, "brivel_lite: pid file %s: %s; running without it\n", PID_FILE, why.c_str());
        break;
    }
    log_info("Version: %s %s\nBuild time: %s %s\n", BRIVEL_VERSION, BRIVEL_SOURCE_REVISION, __TIME__, __DATE__);

    if (loop_init() < 0) {
        log_err("loop init");
        rux::pid_lock_release(PID_FILE);
        return -1;
    }
    loop_set_signals(&set, brivel_on_signal, nullptr, nullptr);

    brivel_agent *a = new (std::nothrow) brivel_agent();
    if (a == nullptr) {
        log_err("no memory");
        rux::pid_lock_release(PID_FILE);
        return -1;
    }
    agent = a;
    if (client_posts_start(a) != 0) {
        bool ended = shutdown(a);
        rux::pid_lock_release(PID_FILE);
        if (!ended) _exit(255);
        return -1;
    }

    int status = ip_check_control(true);
    log_info("start ip check. %d\n", status);

    a->uid = read_device_uid();
    a->did = read_device_did();
    a->homeid = read_device_homeid();
    if (a->homeid != 0 && a->uid != 0) central_client_reconnect(a);

    if (local_server_start(a) != 0) {
        bool ended = shutdown(a);
        rux::pid_lock_release(PID_FILE);
        if (!ended) _exit(255);
        return -1;
    }

    int first = hovo_agent_connect(a);
    hovo_agent_timer_reconnect(a);

    int code = loop_run();
    // A stop by signal ends with 0; a loop ended by a failure keeps its code. The first hub
    // connect's result is not one: the hub is retried every ten seconds. A home id that is still
    // not in its file (a full disk) gets its last tries; if it is lost, the status says so.
    (void)first;
    if (!homeid_flush_at_stop(a) && code == 0) code = 1;
    bool ended = shutdown(a);
    rux::pid_lock_release(PID_FILE);
    if (!ended) _exit(code);
    return code;
}
