#include "instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_log.h"

namespace {

int pid_fd = -1;

pid_t read_pid(int fd)
{
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    char *end;
    long pid = strtol(text, &end, 10);
    return end != text && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The file as it stands at the path is the one we hold open: it was not removed (by a hub that
// was ending) between our open and our lock.
bool still_at_path(int fd)
{
    struct stat held, named;
    if (fstat(fd, &held) < 0 || stat(AGENT_PID_PATH, &named) < 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

instance_result instance_lock(pid_t *holder)
{
    *holder = -1;
    for (int tries = 0; tries < 5; tries++) {
        // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO planted at the path is refused, not followed
        // or waited on.
        int fd = open(AGENT_PID_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            agent_log(LOG_LEVEL_ERROR, "pid file %s: %m; running without it\n", AGENT_PID_PATH);
            return INSTANCE_NO_FILE;
        }
        struct stat st;
        if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
            agent_log(LOG_LEVEL_ERROR, "pid file %s is not a regular file; running without it\n", AGENT_PID_PATH);
            close(fd);
            return INSTANCE_NO_FILE;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int err = errno;
            if (err == EWOULDBLOCK) *holder = read_pid(fd);
            close(fd);
            if (err == EWOULDBLOCK) return INSTANCE_RUNNING;
            errno = err;
            agent_log(LOG_LEVEL_ERROR, "pid file %s: lock: %m; running without it\n", AGENT_PID_PATH);
            return INSTANCE_NO_FILE;
        }
        if (!still_at_path(fd)) {  // taken from a file that was just removed: open the new one
            close(fd);
            continue;
        }
        pid_fd = fd;
        instance_write_pid();
        return INSTANCE_OURS;
    }
    agent_log(LOG_LEVEL_ERROR, "pid file %s keeps being replaced; running without it\n", AGENT_PID_PATH);
    return INSTANCE_NO_FILE;
}

void instance_write_pid(void)
{
    if (pid_fd < 0) return;
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(pid_fd, 0) < 0 || pwrite(pid_fd, text, static_cast<size_t>(n), 0) != n)
        agent_log(LOG_LEVEL_ERROR, "pid file %s: write: %m\n", AGENT_PID_PATH);
}

void instance_release(void)
{
    if (pid_fd < 0) return;
    // Removed while still locked, so a hub starting now either sees our lock or a fresh file.
    if (still_at_path(pid_fd)) unlink(AGENT_PID_PATH);
    close(pid_fd);
    pid_fd = -1;
}
