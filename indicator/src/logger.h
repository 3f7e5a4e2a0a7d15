// The controller's logger: one process-wide object, created on first use with level 7, no name
// and standard-error output. Messages above the level are dropped. In daemon mode every line goes
// to syslog at informational priority.
#pragma once

#include <functional>
#include <string>

enum log_level { LOG_ERROR = 3, LOG_WARNING = 4, LOG_INFO = 6, LOG_DEBUG = 7 };

class logger {
public:
    static logger &instance();

    int level() const { return level_; }
    void set_level(int level) { level_ = level; }
    void set_name(const std::string &name) { name_ = name; }
    // Opens syslog with this identity (process id added, console fallback, facility daemon).
    void use_syslog(const std::string &ident);
    // Every formatted line is also handed to the tap (unit tests watch the log through it).
    void set_tap(std::function<void(int, const std::string &)> tap) { tap_ = std::move(tap); }

    void write(int level, const char *format, va_list args);

private:
    logger() = default;
    int level_ = 7;
    bool syslog_ = false;
    std::string name_;
    std::string ident_;
    std::function<void(int, const std::string &)> tap_;
};

void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
