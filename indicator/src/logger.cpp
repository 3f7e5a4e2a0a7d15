#include "logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

logger &logger::instance()
{
    static logger *the = new logger();
    return *the;
}

void logger::use_syslog(const std::string &ident)
{
    ident_ = ident;  // openlog keeps the pointer
    openlog(ident_.c_str(), LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    syslog_ = true;
}

void logger::write(int level, const char *format, va_list args)
{
    if (level > level_) return;
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    if (tap_) tap_(level, text);
    if (syslog_) {
        syslog(LOG_USER | LOG_INFO, "%s", text);
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    fprintf(stderr, "[%ld:%03ld] %s [%d]: %s\n", static_cast<long>(tv.tv_sec),
            static_cast<long>(tv.tv_usec / 1000), name_.empty() ? "unknown" : name_.c_str(),
            static_cast<int>(getpid()), text);
}

void log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logger::instance().write(level, format, args);
    va_end(args);
}
