#include "zevent.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "zlog.h"

// One node per event created through the layer; timer nodes live as long as the process, read
// nodes until their descriptor's event is removed.
typedef struct ZEVENT_tsNode {
    struct ZEVENT_tsNode *psNext;
    struct event *psEvent;
    ZEVENT_tpfnTimerCb pfnTimerCb;
    ZEVENT_tpfnReadCb pfnReadCb;
    uint64_t u64IntervalMs;
} ZEVENT_tsNode;

static struct event_base *s_psBase = nullptr;
static ZEVENT_tsNode *s_psEventHead = nullptr;
static ZEVENT_tsNode *s_psSignals = nullptr;  // signal events, apart from the descriptor list
static int s_iStopFd = -1;                     // signalfd of the blocked stop signals
static bool s_bStopped = false;                // a stop signal was read: the loop does not run again
static ZEVENT_tpfnReadCb s_pfnStopCb = nullptr;

static void node_append(ZEVENT_tsNode *psNode)
{
    ZEVENT_tsNode **pp = &s_psEventHead;
    while (*pp != nullptr) pp = &(*pp)->psNext;
    *pp = psNode;
}

void ZEVENT_vInit(void)
{
    if (s_psBase != nullptr) return;
    // The timer list is armed from the coordinator-upgrade thread too: with locking on, libevent
    // wakes the loop when another thread adds an event.
    if (evthread_use_pthreads() != 0) ZLOG_ERROR("libevent: no thread support");
    // A precise clock for the timers: on the coarse one (a few milliseconds a step) the 10 ms tick
    // wakes early, waits again and comes every ~12 ms with two wake-ups a turn.
    struct event_config *cfg = event_config_new();
    if (cfg != nullptr) {
        event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
        s_psBase = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    if (s_psBase == nullptr) s_psBase = event_base_new();
    if (s_psBase == nullptr) {
        ZLOG_CRIT("Could not initialize libevent!");
        return;
    }
    ZLOG_CRIT("libevent method: %s", event_base_get_method(s_psBase));
}

struct event_base *ZEVENT_psGetBase(void) { return s_psBase; }

static void interval_to_tv(uint64_t ms, struct timeval *tv)
{
    tv->tv_sec = (time_t)(ms / 1000);
    tv->tv_usec = (suseconds_t)((ms % 1000) * 1000);
}

static void timer_fired(evutil_socket_t, short, void *arg)
{
    ZEVENT_tsNode *psNode = (ZEVENT_tsNode *)arg;
    psNode->pfnTimerCb();
    struct timeval tv;
    interval_to_tv(psNode->u64IntervalMs, &tv);
    event_add(psNode->psEvent, &tv);
}

int ZEVENT_iTimerCreate(uint64_t u64IntervalMs, ZEVENT_tpfnTimerCb pfnCb)
{
    if (s_psBase == nullptr || pfnCb == nullptr) return -2;
    ZEVENT_tsNode *psNode = (ZEVENT_tsNode *)calloc(1, sizeof *psNode);
    if (psNode == nullptr) return -2;
    psNode->pfnTimerCb = pfnCb;
    psNode->u64IntervalMs = u64IntervalMs;
    psNode->psEvent = event_new(s_psBase, -1, 0, timer_fired, psNode);
    if (psNode->psEvent == nullptr) {
        free(psNode);
        return -2;
    }
    struct timeval tv;
    interval_to_tv(u64IntervalMs, &tv);
    if (event_add(psNode->psEvent, &tv) != 0) {
        event_free(psNode->psEvent);
        free(psNode);
        return -2;
    }
    node_append(psNode);
    return 0;
}

static void read_fired(evutil_socket_t fd, short what, void *arg)
{
    ZEVENT_tsNode *psNode = (ZEVENT_tsNode *)arg;
    psNode->pfnReadCb((int)fd, what);
}

int ZEVENT_iReadEventCreate(int fd, short flags, ZEVENT_tpfnReadCb pfnCb)
{
    if (s_psBase == nullptr || pfnCb == nullptr || fd < 0) return -1;
    ZEVENT_tsNode *psNode = (ZEVENT_tsNode *)calloc(1, sizeof *psNode);
    if (psNode == nullptr) return -1;
    psNode->pfnReadCb = pfnCb;
    psNode->psEvent = event_new(s_psBase, fd, flags, read_fired, psNode);
    if (psNode->psEvent == nullptr || event_add(psNode->psEvent, nullptr) != 0) {
        if (psNode->psEvent != nullptr) event_free(psNode->psEvent);
        free(psNode);
        return -1;
    }
    node_append(psNode);
    return 0;
}

int ZEVENT_iSignalCreate(int signo, ZEVENT_tpfnReadCb pfnCb)
{
    if (s_psBase == nullptr || pfnCb == nullptr) return -1;
    ZEVENT_tsNode *psNode = (ZEVENT_tsNode *)calloc(1, sizeof *psNode);
    if (psNode == nullptr) return -1;
    // Kept off the read-event list's removal by descriptor: a signal number is no descriptor.
    psNode->psEvent = evsignal_new(s_psBase, signo, read_fired, psNode);
    psNode->pfnReadCb = pfnCb;
    if (psNode->psEvent == nullptr || event_add(psNode->psEvent, nullptr) != 0) {
        if (psNode->psEvent != nullptr) event_free(psNode->psEvent);
        free(psNode);
        return -1;
    }
    psNode->psNext = s_psSignals;
    s_psSignals = psNode;
    return 0;
}

int ZEVENT_iReadEventRemove(int fd)
{
    for (ZEVENT_tsNode **pp = &s_psEventHead; *pp != nullptr; pp = &(*pp)->psNext) {
        ZEVENT_tsNode *psNode = *pp;
        if (psNode->pfnReadCb == nullptr || event_get_fd(psNode->psEvent) != fd) continue;
        *pp = psNode->psNext;
        // libevent copied the callback before running it, so freeing the event inside it is safe.
        event_free(psNode->psEvent);
        free(psNode);
        return 0;
    }
    return -1;
}

int ZEVENT_iStopSignalsBlock(void)
{
    if (s_iStopFd >= 0) return 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    s_iStopFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s_iStopFd < 0) {
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    return 0;
}

// Reads one pending stop signal: its number, or 0 when none is pending.
static int stop_signal_read(void)
{
    struct signalfd_siginfo si;
    if (s_iStopFd < 0 || read(s_iStopFd, &si, sizeof si) != (ssize_t)sizeof si) return 0;
    s_bStopped = true;
    return (int)si.ssi_signo;
}

static void stop_fired(int, short)
{
    int signo = stop_signal_read();
    if (signo == 0) return;
    if (s_pfnStopCb != nullptr) s_pfnStopCb(signo, 0);
    ZEVENT_vBreak();
}

int ZEVENT_iStopSignalsCreate(ZEVENT_tpfnReadCb pfnCb)
{
    if (s_iStopFd < 0 && ZEVENT_iStopSignalsBlock() != 0) return -1;
    s_pfnStopCb = pfnCb;
    return ZEVENT_iReadEventCreate(s_iStopFd, EV_READ | EV_PERSIST, stop_fired);
}

bool ZEVENT_bStopWait(uint32_t u32Ms)
{
    if (s_bStopped) return true;
    if (s_iStopFd < 0) {
        struct timespec ts = {(time_t)(u32Ms / 1000), (long)(u32Ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        return false;
    }
    struct pollfd pfd = {s_iStopFd, POLLIN, 0};
    if (poll(&pfd, 1, (int)u32Ms) > 0) {
        int signo = stop_signal_read();
        if (signo != 0 && s_pfnStopCb != nullptr) s_pfnStopCb(signo, 0);
    }
    return s_bStopped;
}

bool ZEVENT_bStopRequested(void) { return s_bStopped; }

void ZEVENT_vDispatch(void)
{
    if (s_psBase == nullptr || s_bStopped) return;
    event_base_dispatch(s_psBase);
}

void ZEVENT_vBreak(void)
{
    if (s_psBase != nullptr) event_base_loopbreak(s_psBase);
}
