#include "components/base/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace velk {
namespace util {

bool PidFile::lock() {
  if (fd_ >= 0) return true;
  heldByOther_ = false;
  // No O_TRUNC: a running instance's pid must survive a refused second start.
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    fprintf(stderr, "Err: create pid file %s fail. errno:%d (%s)\n", path_.c_str(), err, strerror(err));
    return false;
  }
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    // EACCES is what some systems give for a held lock instead of EAGAIN.
    const int err = errno;
    if (err != EAGAIN && err != EACCES) {
      fprintf(stderr, "Err: lock pid file fail, errno:%d (%s)\n", err, strerror(err));
    } else {
      char holder[32] = {0};
      const ssize_t n = pread(fd, holder, sizeof(holder) - 1, 0);
      if (n <= 0) holder[0] = '\0';
      fprintf(stderr, "pid file %s is locked by a running instance%s%s\n", path_.c_str(), holder[0] ? ", pid " : "",
              holder);
      heldByOther_ = true;
    }
    close(fd);
    return false;
  }
  char pid[32];
  int len = snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
    fprintf(stderr, "Warn: write pid fail. errno:%d\n", errno);
  }
  fd_ = fd;
  return true;
}

PidFile::~PidFile() {
  if (fd_ < 0) return;
  // Deleted before the descriptor (and with it the lock) goes, so a new instance never sees its
  // fresh file removed by us.
  if (unlink(path_.c_str()) != 0) {
    fprintf(stderr, "Warn: unlink pid file %s fail. errno:%d\n", path_.c_str(), errno);
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace util
}  // namespace velk
