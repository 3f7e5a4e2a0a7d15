// One hub per machine. A second copy must not unlink and re-bind the socket of a running hub: its
// clients would be cut off, and the socket would be left dead when the copy exits. The guard is a
// locked pid file beside the socket (race-free between hubs that take it) and, for whatever holds
// the socket without the file, a connect probe of the socket before it is replaced.
#pragma once

#include <sys/types.h>

#define AGENT_PID_PATH "/tmp/hovo_agent.pid"

// Named results of instance_lock.
enum instance_result {
    INSTANCE_OURS = 0,     // the lock is held and the file names this process
    INSTANCE_RUNNING = 1,  // another hub holds it; its pid is stored (-1 when it did not say)
    INSTANCE_NO_FILE = 2,  // the file cannot be used (logged); the socket probe still guards
};

instance_result instance_lock(pid_t *holder);
// Writes this process's pid again (after daemonising, which changes it).
void instance_write_pid(void);
// Removes the pid file and lets the lock go (shutdown).
void instance_release(void);
