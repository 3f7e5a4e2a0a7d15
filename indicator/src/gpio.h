// One sysfs GPIO line: exported on demand, its direction set or read, its value file kept open.
#pragma once

#include <string>

enum gpio_direction { GPIO_IN = 0, GPIO_OUT = 1, GPIO_LOW = 2, GPIO_HIGH = 3, GPIO_READ = 4 };

class gpio {
public:
    // root: the sysfs GPIO directory ("/sys/class/gpio" on the board).
    gpio(int line, int direction, std::string root = "/sys/class/gpio");
    virtual ~gpio();
    gpio(const gpio &) = delete;
    gpio &operator=(const gpio &) = delete;

    bool open();
    bool write_level(int level);
    void close();
    virtual void on_change(int level) {}

    int line() const { return line_; }
    int direction() const { return direction_; }
    bool is_open() const { return fd_ >= 0; }

private:
    std::string path(const char *leaf) const;

    int line_;
    int direction_;
    std::string root_;
    int fd_ = -1;
};
