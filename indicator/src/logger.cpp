#include "logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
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

namespace {

// A format whose only control byte is its closing line end makes one line: any other control byte
// in the message came from an argument (a hub message, a peer's text) and is written as \n, \r,
// \t or \xHH, so no peer can forge a line. The closing line end is dropped, as the writer ends
// every line itself (kept, it would follow each such line with an empty one). The message is cut
// at the line buffer's size.
std::string log_one_line(const char *format, const char *text)
{
    size_t flen = strlen(format);
    size_t fbody = flen > 0 && format[flen - 1] == '\n' ? flen - 1 : flen;
    for (size_t i = 0; i < fbody; i++)
        if (static_cast<unsigned char>(format[i]) < 0x20 || format[i] == 0x7f) return text;
    size_t len = strlen(text);
    bool ends_line = fbody < flen && len > 0 && text[len - 1] == '\n';
    if (ends_line) len--;
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len + 8);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

void logger::write(int level, const char *format, va_list args)
{
    if (level > level_) return;
    char raw[2048];
    vsnprintf(raw, sizeof raw, format, args);
    std::string line = log_one_line(format, raw);
    const char *text = line.c_str();
    if (tap_) tap_(level, line);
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
