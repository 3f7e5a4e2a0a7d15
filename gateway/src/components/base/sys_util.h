#pragma once

namespace velk {
namespace util {
// Kernel thread id of the calling thread (as printed in log lines).
int GetThreadId();
}  // namespace util

namespace net {
// Sets O_NONBLOCK on `fd` unless it is set already; a failing fcntl is a programming error.
void SetFdNonBlock(int fd);
}  // namespace net
}  // namespace velk
