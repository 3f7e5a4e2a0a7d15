// The logger of the object-oriented part: printf-style lines through the log library with the
// module tag "[app]".
#pragma once

#include <cstdint>
#include <string>

namespace brivel {

class Log {
 public:
    static void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char *format, ...) __attribute__((format(printf, 1, 2)));

    // Sends libprotobuf's own messages (a string field that is not UTF-8, for one) through the
    // log library instead of standard error. Idempotent; every user of the schema calls it.
    static void RouteProtobufLog();
};

// A line that repeats while one condition lasts (a retry, a cycle that finds nothing): the first is
// written, the next ones are counted and written at most once per interval, with the count of those
// left out; Reset when the condition ends, so the next occurrence is written at once. The condition
// repeats on a timer of the program's own, shorter than the interval, so while it lasts the count
// comes with the next line; a count still left when it ends is written by Reset, given a way to.
class LogRepeat {
 public:
    using Say = void (*)(const char *format, ...);
    static constexpr uint32_t DEFAULT_INTERVAL_MS = 15 * 60 * 1000;
    explicit LogRepeat(uint32_t interval_ms = DEFAULT_INTERVAL_MS) : interval_ms_(interval_ms) {}
    // say and what: Reset's line, "<what> (N more times since the last line)".
    LogRepeat(Say say, const char *what, uint32_t interval_ms = DEFAULT_INTERVAL_MS)
        : interval_ms_(interval_ms), say_(say), what_(what)
    {
    }
    // Whether this occurrence is written; *note then holds "" or " (N times since the last line)".
    bool Due(std::string *note) { return Due(SteadyMs(), note); }
    bool Due(uint64_t now_ms, std::string *note);
    void Reset();
    static uint64_t SteadyMs();

 private:
    uint32_t interval_ms_;
    Say say_ = nullptr;
    const char *what_ = "";
    bool written_ = false;
    uint64_t last_ms_ = 0;
    uint32_t skipped_ = 0;
};

}  // namespace brivel
