/*
 * Builds a log line as one string and hands it over whole. LogPrintfFunc filters first, then joins
 * the stamped prefix, the escaped message and the source place, and takes sink_mutex only for the
 * output, so formatting happens outside the lock. The same mutex guards replacing the sink, while
 * the colour switch is an atomic read without it.
 */
#include "utility/log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utility/clock.h"

namespace {

struct LevelStyle {
    const char* name;
    const char* colour;
};

const LevelStyle kLevels[] = {
    {"FATAL", "\x1b[31m"}, {"ERROR", "\x1b[31m"}, {"WARN ", "\x1b[33m"},
    {"INFO ", "\x1b[32m"}, {"DEBUG", "\x1b[34m"},
};
const LevelStyle kUnknownLevel = {"?????", ""};
const char kReset[] = "\x1b[0m";

std::atomic<bool> colour{true};
std::mutex sink_mutex;
velk::LogSink sink;  // empty: standard output

// vsnprintf returns the full length even when it cuts the text: 511 bytes still fit the stack
// buffer beside the terminator, 512 take the second pass. That pass needs args unread, so the
// first works on a copy. A failed format appends nothing.
void append_format(std::string& out, const char* format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    out += big;
}

void append_printf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    append_format(out, format, args);
    va_end(args);
}

constexpr size_t kLogMessageMax = 8192;

// Every format makes one line: a control byte in the message came from an argument (a hub
// message, a peer's name) and is written as \n, \r, \t or \xHH, so no peer can forge a line;
// a message longer than kLogMessageMax bytes is cut and its length given.
std::string log_one_line(const std::string& message)
{
    static const char HEX[] = "0123456789abcdef";
    // The limit counts message bytes before escaping, so the text written can be longer than
    // kLogMessageMax.
    size_t shown = message.size() < kLogMessageMax ? message.size() : kLogMessageMax;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; i++) {
        // Unsigned, so bytes from 0x80 up, such as UTF-8 text, don't compare as negative and get
        // escaped. Byte 0x1b gives digits 1 and b, written \x1b.
        unsigned char c = static_cast<unsigned char>(message[i]);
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
    if (message.size() > shown) out += "... (" + std::to_string(message.size()) + " bytes)";
    return out;
}

}  // namespace

namespace velk {
void set_log_sink(LogSink s)
{
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = std::move(s);
}
void set_log_colour(bool on) { colour = on; }
}  // namespace velk

bool LogFilter(const std::string& module, int level) { return !(module == "mqtt" && level >= VLOG_INFO); }

int LogPrintfFunc(const char* module, const char* function, const char* file, int line, int level,
                  const char* format, ...)
{
    if (!LogFilter(module ? module : "", level)) return 0;
    // The range check keeps the table index within 0 to 4.
    const LevelStyle& style = level >= VLOG_FATAL && level <= VLOG_DEBUG ? kLevels[level] : kUnknownLevel;

    timeval now = velk::clock().wall_time();
    time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // Read once, so a line that opens with a colour also ends with the reset if the switch changes
    // meanwhile.
    const bool coloured = colour;
    std::string text = coloured ? style.colour : "";
    append_printf(text, "%s.%06ld %ld %s %s ", stamp, static_cast<long>(now.tv_usec),
                  static_cast<long>(syscall(SYS_gettid)), style.name, module ? module : "???");
    if (function) append_printf(text, "%s() ", function);
    va_list args;
    va_start(args, format);
    // Formatted apart from the prefix because escaping the whole line would also escape its colour
    // codes.
    std::string message;
    append_format(message, format, args);
    va_end(args);
    text += log_one_line(message);
    if (file) append_printf(text, " -- %s:%d", file, line);
    if (coloured) text += kReset;
    text += '\n';

    // Held while the sink runs and not recursive, so a sink must neither log nor call
    // set_log_sink.
    std::lock_guard<std::mutex> lock(sink_mutex);
    if (sink) {
        sink(text);
        return 1;
    }
    size_t written = fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return written == text.size() ? 1 : -1;
}
