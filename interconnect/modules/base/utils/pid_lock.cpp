#include "base/utils/pid_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rux {

namespace {

int lock_fd = -1;

pid_t read_pid(int fd) {
  char text[24] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  char* end;
  long pid = strtol(text, &end, 10);
  return end != text && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The file at the path is still the one held open (a stopping copy did not remove it between our
// open and our lock).
bool still_at_path(int fd, const char* path) {
  struct stat held, named;
  if (fstat(fd, &held) < 0 || stat(path, &named) < 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string reason(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

PidLockResult pid_lock_take(const char* path, pid_t* holder, std::string* why) {
  *holder = -1;
  for (int tries = 0; tries < 5; tries++) {
    // A link or a FIFO planted at the path is refused, never followed or waited on.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      *why = reason("open");
      return PidLockResult::kUnusable;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
      *why = "not a regular file";
      close(fd);
      return PidLockResult::kUnusable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
      int err = errno;
      if (err == EWOULDBLOCK) *holder = read_pid(fd);
      close(fd);
      if (err == EWOULDBLOCK) return PidLockResult::kRunning;
      errno = err;
      *why = reason("lock");
      return PidLockResult::kUnusable;
    }
    if (!still_at_path(fd, path)) {
      close(fd);
      continue;
    }
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
      *why = reason("write");
      close(fd);
      return PidLockResult::kUnusable;
    }
    lock_fd = fd;
    return PidLockResult::kOurs;
  }
  *why = "keeps being replaced";
  return PidLockResult::kUnusable;
}

void pid_lock_release(const char* path) {
  if (lock_fd < 0) return;
  if (still_at_path(lock_fd, path)) unlink(path);
  close(lock_fd);
  lock_fd = -1;
}

}  // namespace rux
