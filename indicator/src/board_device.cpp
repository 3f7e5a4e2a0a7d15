/*
 * Forwards device calls to libc and holds the process-wide choice of which device is used. A null
 * choice means the libc device, which is created on first use.
 */
#include "board_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
class libc_device : public board_device {
public:
    // Close-on-exec keeps board descriptors out of programs started by a fork and exec.
    int open(const char *path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    ssize_t read(int fd, void *buf, size_t length) override { return ::read(fd, buf, length); }
    int close(int fd) override { return ::close(fd); }
};

board_device *current = nullptr;
}  // namespace

board_device &libc_board_device()
{
    static libc_device the;
    return the;
}

board_device &board()
{
    return current ? *current : libc_board_device();
}

board_device *use_board_device(board_device *device)
{
    board_device *was = current;
    current = device;
    return was;
}
