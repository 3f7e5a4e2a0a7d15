/*
 * Dispatches ready descriptors to callbacks from a single epoll set. Each registration is a
 * heap-allocated source whose address travels through epoll as the event's user data, so dispatch
 * needs no lookup, while changes by descriptor search the slot table. Timers and the signal
 * descriptor are ordinary sources with their own dispatchers in front of the caller's callback.
 * loop_init must come before registrations, and loop_run tears everything down as it returns, so
 * another run needs loop_init again.
 */
#include "loop.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

struct loop_source {
    int fd;
    uint32_t events;
    loop_fd_cb cb;  // none once the slot was removed during a wait's dispatch
    loop_cleanup_cb cleanup;
    void *user;
    loop_source *next_dead;
};

// Held from loop_set_signals on, but fd stays -1 until loop_run opens the signalfd.
struct loop_signal {
    sigset_t set;
    loop_signal_cb handler;
    loop_cleanup_cb cleanup;
    void *user;
    int fd;
};

struct loop_timer {
    int fd;
    loop_timer_cb cb;
    loop_cleanup_cb cleanup;
    void *user;
};

struct loop_state {
    int epoll_fd = -1;
    bool stop = false;
    int exit_code = 0;
    loop_source *slots[LOOP_MAX_SLOTS] = {};
    loop_signal *signal = nullptr;
    // Slots removed while the events of one wait are dispatched: a later event of the same wait
    // may still point at one (a callback may close other clients than its own), so they are
    // freed only when the wait's events are done.
    bool dispatching = false;
    // Linked through next_dead; a source put here has already left slots, so find_slot no longer
    // sees it.
    loop_source *dead = nullptr;
};

loop_state loop;

int find_slot(int fd)
{
    for (int i = 0; i < LOOP_MAX_SLOTS; i++)
        if (loop.slots[i] && loop.slots[i]->fd == fd) return i;
    return -1;
}

// Takes one signal per wake. The descriptor is registered level-triggered, so further pending
// signals make the next wait report it again.
void signal_dispatch(int fd, uint32_t events, void *user)
{
    loop_signal *sig = static_cast<loop_signal *>(user);
    if (events & (EPOLLERR | EPOLLHUP)) {
        loop.stop = true;
        return;
    }
    struct signalfd_siginfo info;
    ssize_t n = read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) sig->handler(static_cast<int>(info.ssi_signo), sig->user);
}

void timer_dispatch(int fd, uint32_t events, void *user)
{
    loop_timer *timer = static_cast<loop_timer *>(user);
    if (events & (EPOLLERR | EPOLLHUP)) return;
    uint64_t expirations;
    // The descriptor is non-blocking: if the timer was re-armed after epoll reported it, the read
    // fails and the callback is skipped until the new expiry.
    if (read(fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations))
        timer->cb(fd, timer->user);  // may delete the timer: touch nothing after this
}

// One expiry ms milliseconds from now, no interval.
int timer_arm(int fd, unsigned ms)
{
    // For 1500 ms this gives 1 s and 500000000 ns. A zero value would disarm the timer, which is
    // why callers skip this function for 0.
    struct itimerspec when = {};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return timerfd_settime(fd, 0, &when, nullptr);
}

// Runs when the timer's slot is removed, so loop_del_fd on a timer also closes its descriptor and
// frees its record.
void timer_cleanup(void *user)
{
    loop_timer *timer = static_cast<loop_timer *>(user);
    close(timer->fd);
    timer->fd = -1;
    if (timer->cleanup) timer->cleanup(timer->user);
    free(timer);
}

void free_signal(void)
{
    if (loop.signal == nullptr) return;
    if (loop.signal->cleanup) loop.signal->cleanup(loop.signal->user);
    free(loop.signal);
    loop.signal = nullptr;
}

}  // namespace

int loop_init(void)
{
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll_fd < 0) return -errno;
    memset(loop.slots, 0, sizeof loop.slots);
    loop.stop = false;
    loop.exit_code = 0;
    return 0;
}

// On failure nothing is kept and cleanup is not called, so user still belongs to the caller.
int loop_add_fd(int fd, uint32_t events, loop_fd_cb cb, void *user, loop_cleanup_cb cleanup)
{
    if (fd < 0 || cb == nullptr) return -EINVAL;
    int free_index;
    for (free_index = 0; free_index < LOOP_MAX_SLOTS && loop.slots[free_index]; free_index++) {
    }
    if (free_index == LOOP_MAX_SLOTS) return -EINVAL;
    loop_source *src = static_cast<loop_source *>(calloc(1, sizeof *src));
    if (src == nullptr) return -ENOMEM;
    src->fd = fd;
    src->events = events;
    src->cb = cb;
    src->cleanup = cleanup;
    src->user = user;
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = src;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int err = -errno;
        free(src);
        return err;
    }
    loop.slots[free_index] = src;
    return 0;
}

int loop_mod_fd(int fd, uint32_t events)
{
    int i = find_slot(fd);
    if (i < 0) return -EINVAL;
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = loop.slots[i];
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &ev) < 0) return -errno;
    // Recorded only after epoll accepted the change, so the slot keeps the old mask on failure.
    loop.slots[i]->events = events;
    return 0;
}

// Does not close fd itself; that is left to the cleanup or the caller. Cleanup runs even if epoll
// refuses the removal, and that error is still returned.
int loop_del_fd(int fd)
{
    int i = find_slot(fd);
    if (i < 0) return -EINVAL;
    loop_source *src = loop.slots[i];
    // The slot is emptied before cleanup runs, so a nested removal of the same descriptor gets
    // -EINVAL instead of a second cleanup.
    loop.slots[i] = nullptr;
    // Must precede cleanup, which may close the descriptor, as timer_cleanup does.
    int rc = epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0 ? -errno : 0;
    if (src->cleanup) src->cleanup(src->user);
    if (loop.dispatching) {
        // user may be gone after cleanup; with no callback, an event still waiting in this batch
        // is skipped.
        src->cb = nullptr;
        src->next_dead = loop.dead;
        loop.dead = src;
    } else {
        free(src);
    }
    return rc;
}

void loop_stop(void) { loop.stop = true; }

int loop_set_signals(const sigset_t *set, loop_signal_cb handler, void *user, loop_cleanup_cb cleanup)
{
    if (set == nullptr || handler == nullptr) return -EINVAL;
    loop_signal *sig = static_cast<loop_signal *>(calloc(1, sizeof *sig));
    if (sig == nullptr) return -ENOMEM;
    sig->set = *set;
    sig->handler = handler;
    sig->cleanup = cleanup;
    sig->user = user;
    sig->fd = -1;
    // The previous registration is released only once the new one is allocated, so running out of
    // memory leaves the old one in place.
    free_signal();
    loop.signal = sig;
    return 0;
}

int loop_run(void)
{
    if (loop.signal) {
        loop_signal *sig = loop.signal;
        // Signals must be blocked, or their normal disposition would take them before the signalfd
        // could deliver them.
        if (sigprocmask(SIG_BLOCK, &sig->set, nullptr) < 0) return 1;
        sig->fd = signalfd(-1, &sig->set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sig->fd < 0) return 1;
        if (loop_add_fd(sig->fd, EPOLLIN, signal_dispatch, sig, nullptr) < 0) {
            close(sig->fd);
            sig->fd = -1;
            return 1;
        }
    }

    loop.exit_code = 0;
    struct epoll_event events[LOOP_MAX_EVENTS];
    // The flag is tested between batches: after loop_stop, the remaining events of the current
    // batch are still dispatched. A stop requested before the run makes it return without waiting.
    while (!loop.stop) {
        // A failed wait returns -1, so the dispatch loop does nothing and the wait is tried again.
        int n = epoll_wait(loop.epoll_fd, events, LOOP_MAX_EVENTS, -1);
        loop.dispatching = true;
        for (int i = 0; i < n; i++) {
            loop_source *src = static_cast<loop_source *>(events[i].data.ptr);
            if (src->cb) src->cb(src->fd, events[i].events, src->user);
        }
        loop.dispatching = false;
        while (loop.dead) {
            loop_source *src = loop.dead;
            loop.dead = src->next_dead;
            free(src);
        }
    }

    // The signal source was added without a cleanup, so its descriptor is closed here, before
    // free_signal releases the record the slot points to.
    if (loop.signal && loop.signal->fd >= 0) {
        loop_del_fd(loop.signal->fd);
        close(loop.signal->fd);
        loop.signal->fd = -1;
    }
    free_signal();
    for (int i = 0; i < LOOP_MAX_SLOTS; i++) {
        loop_source *src = loop.slots[i];
        if (src == nullptr) continue;
        // Cleared first so that a cleanup calling loop_del_fd cannot reach this source and free it
        // twice.
        loop.slots[i] = nullptr;
        epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, src->fd, nullptr);
        if (src->cleanup) src->cleanup(src->user);
        free(src);
    }
    close(loop.epoll_fd);
    loop.epoll_fd = -1;
    loop.stop = false;
    return loop.exit_code;
}

int loop_timer_add(unsigned ms, loop_timer_cb cb, void *user, loop_cleanup_cb cleanup)
{
    if (cb == nullptr) return -EINVAL;
    loop_timer *timer = static_cast<loop_timer *>(calloc(1, sizeof *timer));
    if (timer == nullptr) return -ENOMEM;
    timer->cb = cb;
    timer->cleanup = cleanup;
    timer->user = user;
    timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer->fd < 0) {
        free(timer);
        return -EIO;
    }
    if (ms != 0 && timer_arm(timer->fd, ms) < 0) {
        close(timer->fd);
        free(timer);
        return -EIO;
    }
    int fd = timer->fd;
    // One-shot: after an event epoll keeps the descriptor silent until loop_timer_restart
    // re-enables it. Once this succeeds, timer_cleanup owns the record and descriptor.
    if (loop_add_fd(fd, EPOLLIN | EPOLLONESHOT, timer_dispatch, timer, timer_cleanup) < 0) {
        close(fd);
        free(timer);
        return -EIO;
    }
    return fd;
}

// With 0 ms the current setting is left alone rather than disarmed; only event delivery is
// re-enabled.
int loop_timer_restart(int timer_fd, unsigned ms)
{
    if (ms != 0 && timer_arm(timer_fd, ms) < 0) return -EIO;
    if (loop_mod_fd(timer_fd, EPOLLIN | EPOLLONESHOT) < 0) return -EIO;
    return 0;
}

// Timers count too, as does the signal descriptor while the loop runs.
int loop_slots_used(void)
{
    int used = 0;
    for (int i = 0; i < LOOP_MAX_SLOTS; i++)
        if (loop.slots[i]) used++;
    return used;
}
