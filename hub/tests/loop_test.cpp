// The event loop library: slot table bound, cleanups, one-shot timers, signals.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loop.h"

namespace {

struct Counts {
    int fired = 0;
    int cleaned = 0;
    int timer_fd = -1;
};

void count_cleanup(void *user) { static_cast<Counts *>(user)->cleaned++; }
void noop_cb(int, uint32_t, void *) {}

TEST(Loop, SlotTableHolds128AndDeleteRunsCleanup)
{
    ASSERT_EQ(loop_init(), 0);
    // On Linux -22 is -EINVAL, the answer here to a bad descriptor, a missing callback, a full
    // table and an unknown descriptor alike.
    EXPECT_EQ(loop_add_fd(-1, EPOLLIN, noop_cb, nullptr, nullptr), -22);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(loop_add_fd(pipe_fds[0], EPOLLIN, nullptr, nullptr, nullptr), -22);
    // A descriptor epoll refuses (a regular file) takes no slot and leaks nothing.
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(loop_add_fd(fileno(file), EPOLLIN, noop_cb, nullptr, nullptr), -EPERM);
    EXPECT_EQ(loop_slots_used(), 0);
    fclose(file);
    Counts counts;
    std::vector<int> fds;
    for (int i = 0; i < LOOP_MAX_SLOTS; i++) {
        // Each dup is a new descriptor number for the same pipe end, so it gets a slot of its own.
        // Nothing is written to the pipe, and no callback is expected to run.
        int fd = dup(pipe_fds[0]);
        fds.push_back(fd);
        ASSERT_EQ(loop_add_fd(fd, EPOLLIN, noop_cb, &counts, count_cleanup), 0) << i;
    }
    int one_more = dup(pipe_fds[0]);
    EXPECT_EQ(loop_add_fd(one_more, EPOLLIN, noop_cb, nullptr, nullptr), -22);
    EXPECT_EQ(loop_mod_fd(one_more, EPOLLIN), -22);
    EXPECT_EQ(loop_del_fd(one_more), -22);
    EXPECT_EQ(loop_del_fd(fds[5]), 0);
    EXPECT_EQ(counts.cleaned, 1);
    EXPECT_EQ(loop_add_fd(one_more, EPOLLIN, noop_cb, nullptr, nullptr), 0);  // the freed slot
    EXPECT_EQ(loop_slots_used(), LOOP_MAX_SLOTS);
    loop_stop();
    EXPECT_EQ(loop_run(), 0);  // stopped before the first wait; remaining slots cleaned up
    // One cleanup came from the delete and 127 from the end of the loop, 128 in all. The
    // descriptor that took the freed slot was added without a cleanup and does not count.
    EXPECT_EQ(counts.cleaned, LOOP_MAX_SLOTS);
    EXPECT_EQ(loop_slots_used(), 0);
    for (int fd : fds) close(fd);
    close(one_more);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

void stop_on_expiry(int fd, void *user)
{
    Counts *c = static_cast<Counts *>(user);
    c->fired++;
    loop_stop();
}

// The user data is the kick timer's own, but its timer_fd names the other timer, the one to be
// armed.
void restart_unarmed(int fd, void *user)
{
    Counts *c = static_cast<Counts *>(user);
    c->fired++;
    loop_timer_restart(c->timer_fd, 20);  // the 0 ms timer fires only now
}

// The kick fires at about 30 ms and arms the other timer for 20 ms, which stops the loop at about
// 50 ms. Had 0 ms meant at once, the loop would have stopped before the kick and kick.fired would
// be 0.
TEST(Loop, ZeroMillisecondTimerWaitsForARestartAndTimersFireOnce)
{
    ASSERT_EQ(loop_init(), 0);
    Counts unarmed, kick;
    unarmed.timer_fd = loop_timer_add(0, stop_on_expiry, &unarmed, count_cleanup);
    ASSERT_GE(unarmed.timer_fd, 0);
    kick.timer_fd = unarmed.timer_fd;
    ASSERT_GE(loop_timer_add(30, restart_unarmed, &kick, count_cleanup), 0);
    EXPECT_EQ(loop_timer_add(10, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(loop_run(), 0);
    EXPECT_EQ(kick.fired, 1);
    EXPECT_EQ(unarmed.fired, 1);
    EXPECT_EQ(unarmed.cleaned, 1);  // timers freed with the loop
    EXPECT_EQ(kick.cleaned, 1);
}

struct SignalSeen {
    int signo = 0;
    int cleaned = 0;
};

void on_signal(int signo, void *user)
{
    static_cast<SignalSeen *>(user)->signo = signo;
    loop_stop();
}

// Sent from a timer callback, so the signal comes while the loop is running. Its default action
// would end the process, so getting past loop_run at all shows that the loop took it.
void raise_usr1(int, void *) { kill(getpid(), SIGUSR1); }

void signal_cleanup(void *user) { static_cast<SignalSeen *>(user)->cleaned++; }

TEST(Loop, SignalsArriveThroughTheLoop)
{
    ASSERT_EQ(loop_init(), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    SignalSeen seen;
    EXPECT_EQ(loop_set_signals(nullptr, on_signal, nullptr, nullptr), -22);
    ASSERT_EQ(loop_set_signals(&set, on_signal, &seen, signal_cleanup), 0);
    ASSERT_GE(loop_timer_add(10, raise_usr1, nullptr, nullptr), 0);
    EXPECT_EQ(loop_run(), 0);
    EXPECT_EQ(seen.signo, SIGUSR1);
    EXPECT_EQ(seen.cleaned, 1);
    // Unblocks SIGUSR1 so that a blocked signal does not carry over into later tests of the same
    // process.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// A signal the loop does not take (its handler runs in the process) interrupts the wait: the loop
// waits again and still ends only when asked.
int alarms = 0;
void count_alarm(int) { alarms++; }
void start_alarms(int, void *)
{
    // The first alarm comes after 20 ms (20000 microseconds) and the rest at the same interval.
    // Started at 10 ms and stopped at 200, that allows about nine; the test asks for only three,
    // which leaves room for a slow machine.
    itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
}
void stop_after_alarms(int, void *user)
{
    *static_cast<bool *>(user) = true;
    loop_stop();
}

TEST(Loop, AnInterruptedWaitIsRepeated)
{
    ASSERT_EQ(loop_init(), 0);
    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // The counter is global, so it is set back for the case where the test runs more than once in
    // a process.
    alarms = 0;
    bool stopped_by_timer = false;
    ASSERT_GE(loop_timer_add(10, start_alarms, nullptr, nullptr), 0);
    ASSERT_GE(loop_timer_add(200, stop_after_alarms, &stopped_by_timer, nullptr), 0);
    EXPECT_EQ(loop_run(), 0);
    itimerval off = {};
    // The interval timer goes off before the old handler returns. In the other order a late
    // SIGALRM could meet the default action, which ends the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(alarms, 3);  // each one ended a wait
    EXPECT_TRUE(stopped_by_timer);
}

// Both sockets are readable in one wait; whichever callback runs first removes the other.
struct Pair {
    int fds[2];
    int fired = 0;
};

// Removes the other descriptor first, then its own, and stops the loop. The other one's event may
// already have been collected by the same wait, so the loop has to notice that its slot is gone.
void remove_the_other(int fd, uint32_t, void *user)
{
    Pair *p = static_cast<Pair *>(user);
    p->fired++;
    loop_del_fd(fd == p->fds[0] ? p->fds[1] : p->fds[0]);
    loop_del_fd(fd);
    loop_stop();
}

TEST(Loop, ACallbackMayRemoveAnotherSlotWhoseEventIsInTheSameWait)
{
    ASSERT_EQ(loop_init(), 0);
    Pair p;
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, b), 0);
    p.fds[0] = a[0];
    p.fds[1] = b[0];
    // Both bytes are written before the loop starts, so the first wait finds both sockets
    // readable.
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    ASSERT_EQ(loop_add_fd(a[0], EPOLLIN, remove_the_other, &p, nullptr), 0);
    ASSERT_EQ(loop_add_fd(b[0], EPOLLIN, remove_the_other, &p, nullptr), 0);
    EXPECT_EQ(loop_run(), 0);
    EXPECT_EQ(p.fired, 1);  // the removed slot's event was not delivered (and not read after free)
    EXPECT_EQ(loop_slots_used(), 0);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

}  // namespace
