// Small event loop: descriptor slots over epoll, one signal registration taken through a
// signalfd, one-shot timers over timerfd. Every operation returns 0 (or a descriptor) on success
// and a negative errno-style code on failure. One loop per process, one thread.
#pragma once

#include <signal.h>
#include <stdint.h>

#define LOOP_MAX_SLOTS 128
#define LOOP_MAX_EVENTS 10

typedef void (*loop_fd_cb)(int fd, uint32_t events, void *user);
typedef void (*loop_cleanup_cb)(void *user);
typedef void (*loop_signal_cb)(int signo, void *user);
typedef void (*loop_timer_cb)(int timer_fd, void *user);

int loop_init(void);
int loop_add_fd(int fd, uint32_t events, loop_fd_cb cb, void *user, loop_cleanup_cb cleanup);
int loop_mod_fd(int fd, uint32_t events);
int loop_del_fd(int fd);
void loop_stop(void);
int loop_set_signals(const sigset_t *set, loop_signal_cb handler, void *user, loop_cleanup_cb cleanup);
int loop_run(void);
// A timer of 0 milliseconds is created unarmed; it fires once per (re)start.
int loop_timer_add(unsigned ms, loop_timer_cb cb, void *user, loop_cleanup_cb cleanup);
int loop_timer_restart(int timer_fd, unsigned ms);
// Number of slots in use (for diagnostics and tests).
int loop_slots_used(void);
