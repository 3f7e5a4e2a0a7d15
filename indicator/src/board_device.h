// The one narrow interface through which the board access layer reaches the kernel: open,
// ioctl, read and close of the board's character devices. The program uses the libc calls;
// unit tests put a recording device in their place.
#pragma once

#include <sys/types.h>

class board_device {
public:
    virtual ~board_device() = default;
    // Results and errno as the libc calls give them.
    virtual int open(const char *path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual ssize_t read(int fd, void *buf, size_t length) = 0;
    virtual int close(int fd) = 0;
};

// The libc calls on the real paths.
board_device &libc_board_device();

// The device the access layer uses now (the libc one unless another was put in place).
board_device &board();
// Puts a device in place (nullptr: back to libc); returns the previous one.
board_device *use_board_device(board_device *device);
