// For fuzz targets and benchmarks, which run outside the test namespace: before anything logs,
// the process moves into a mount namespace of its own with a fresh tmpfs over /dev/shm, so the
// log library's control area is never the machine's. Log lines go to HOVO_LOG_FILE (/dev/null
// unless set).
#pragma once

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>

namespace brivel_test {

inline bool PrivateShm()
{
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

inline bool IsolateLog()
{
    if (!PrivateShm()) {
        fprintf(stderr, "cannot mount a private /dev/shm (needs root or user namespaces)\n");
        abort();
    }
    setenv("HOVO_LOG_FILE", "/dev/null", 0);
    return true;
}

}  // namespace brivel_test
