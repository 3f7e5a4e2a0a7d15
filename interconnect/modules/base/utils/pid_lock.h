// One running copy per machine: a pid file locked with flock for as long as the process runs. The
// lock goes with the process however it ends, so a file left by a crash never blocks a restart;
// a clean stop removes the file while still holding the lock, so a copy starting meanwhile either
// sees the lock or makes a fresh file.
#pragma once

#include <sys/types.h>

#include <string>

namespace rux {

enum class PidLockResult {
  kOurs,      // locked; the file holds this process's pid
  kRunning,   // another copy holds it; its pid is given (-1 when the file did not say)
  kUnusable,  // the file cannot be opened or locked; the reason is given
};

PidLockResult pid_lock_take(const char* path, pid_t* holder, std::string* why);
// Removes the file and lets the lock go; nothing when the lock was not taken.
void pid_lock_release(const char* path);

}  // namespace rux
