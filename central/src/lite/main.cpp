// brivel_lite: the central service. Takes no arguments and reads no configuration; the identity
// files under /data/hovo say who it is, the hub link and the local socket run in this thread's
// epoll loop, and the client of the primary runs on a thread of its own.
#include <signal.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "hovo_util/log.h"
#include "lite/agent.h"
#include "lite/client_posts.h"
#include "loop.h"

#ifndef BRIVEL_SOURCE_REVISION
#define BRIVEL_SOURCE_REVISION "unknown"
#endif

namespace {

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
    if (a->local.listen_sock != -1) close(a->local.listen_sock);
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

int main()
{
    log_info("Version: %s %s\nBuild time: %s %s\n", BRIVEL_VERSION, BRIVEL_SOURCE_REVISION, __TIME__, __DATE__);

    // Blocked before any thread starts, so every thread inherits the mask and the loop alone takes
    // the two signals, through its signalfd. A peer that goes away is an error of its send.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (loop_init() < 0) {
        log_err("loop init");
        return -1;
    }
    loop_set_signals(&set, brivel_on_signal, nullptr, nullptr);

    brivel_agent *a = new (std::nothrow) brivel_agent();
    if (a == nullptr) {
        log_err("no memory");
        return -1;
    }
    agent = a;
    if (client_posts_start(a) != 0) {
        if (!shutdown(a)) _exit(255);
        return -1;
    }

    int status = ip_check_control(true);
    log_info("start ip check. %d\n", status);

    a->uid = read_device_uid();
    a->did = read_device_did();
    a->homeid = read_device_homeid();
    if (a->homeid != 0 && a->uid != 0) central_client_reconnect(a);

    if (local_server_start(a) != 0) {
        if (!shutdown(a)) _exit(255);
        return -1;
    }

    int first = hovo_agent_connect(a);
    hovo_agent_timer_reconnect(a);

    int code = loop_run();
    if (!shutdown(a)) _exit(first + code);
    return first + code;
}
