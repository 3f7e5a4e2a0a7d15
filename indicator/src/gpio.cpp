/*
 * Drives one GPIO line through its sysfs files. open exports the line if its directory is missing,
 * settles the direction and keeps the value file open; write_level needs that descriptor and fails
 * without it. A failed step in open is logged and leaves fd_ at -1, so open can be called again.
 */
#include "gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "logger.h"

namespace {
const char *const WORDS[] = {"in", "out", "low", "high"};

// Writes text with its terminating NUL. Non-blocking, so a missing reader of a stand-in file
// never hangs the controller; sysfs files ignore the flag.
bool write_file(const std::string &path, const char *text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = strlen(text) + 1;
    bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok;
}
}  // namespace

// A direction above GPIO_READ counts as GPIO_READ, for which open reads the direction instead of
// looking up a word.
gpio::gpio(int line, int direction, std::string root)
    : line_(line), direction_(direction > GPIO_READ ? GPIO_READ : direction), root_(std::move(root))
{
}

gpio::~gpio()
{
    close();
}

std::string gpio::path(const char *leaf) const
{
    std::string p = root_ + "/gpio" + std::to_string(line_);
    if (leaf) p += std::string("/") + leaf;
    return p;
}

bool gpio::open()
{
    if (fd_ >= 0) return true;
    struct stat st;
    if (stat(path(nullptr).c_str(), &st) < 0) {
        if (!write_file(root_ + "/export", std::to_string(line_).c_str())) {
            log(LOG_ERROR, "gpio %d: export failed: %s", line_, strerror(errno));
            return false;
        }
        bool found = false;
        // The directory may appear a little after the export write: ten looks, each followed by
        // 100 ms, wait about a second. An error other than ENOENT ends the wait at once.
        for (int look = 0; look < 10 && !found; look++) {
            if (stat(path(nullptr).c_str(), &st) == 0) {
                found = true;
            } else if (errno != ENOENT) {
                break;
            } else {
                struct timespec wait = {0, 100 * 1000 * 1000};
                nanosleep(&wait, nullptr);
            }
        }
        if (!found) {
            log(LOG_ERROR, "gpio %d: not exported", line_);
            return false;
        }
    }
    if (direction_ == GPIO_READ) {
        char text[8] = {0};
        int fd = ::open(path("direction").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            // sysfs ends the word with a newline. With other text, or no readable file, direction_
            // stays GPIO_READ and open still goes on.
            if (n > 0 && strcmp(text, "in\n") == 0) direction_ = GPIO_IN;
            if (n > 0 && strcmp(text, "out\n") == 0) direction_ = GPIO_OUT;
        }
    } else if (!write_file(path("direction"), WORDS[direction_])) {
        log(LOG_ERROR, "gpio %d: direction failed: %s", line_, strerror(errno));
        return false;
    }
    fd_ = ::open(path("value").c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        log(LOG_ERROR, "gpio %d: value open failed: %s", line_, strerror(errno));
        return false;
    }
    return true;
}

bool gpio::write_level(int level)
{
    if (fd_ < 0) return false;
    const char *text = level ? "1" : "0";
    bool written = ::write(fd_, text, 2) == 2;
    // Back to offset 0, so that the next level overwrites this one rather than following it.
    bool rewound = lseek(fd_, 0, SEEK_SET) == 0;
    return written && rewound;
}

void gpio::close()
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}
