#include "components/base/sys_util.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>

namespace velk {
namespace util {

int GetThreadId() {
  // Not cached: a cached id would be stale in the child after fork (daemon mode forks).
  return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace util

namespace net {

void SetFdNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  assert(flags != -1);
  if (flags == -1 || (flags & O_NONBLOCK)) return;
  int ret = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  assert(ret != -1);
  (void)ret;
}

}  // namespace net
}  // namespace velk
