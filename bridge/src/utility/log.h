// The bridge's log line: colour of the level, time stamp, kernel thread id, five-wide level name,
// module tag, function, message, source file and line, reset. Written in one call, so lines from
// the hub thread, the timer threads and the main thread never interleave.
#pragma once

#include <functional>
#include <string>

enum VelkLogLevel : int {
    VLOG_FATAL = 0,
    VLOG_ERROR = 1,
    VLOG_WARN = 2,
    VLOG_INFO = 3,
    VLOG_DEBUG = 4,
};

int LogPrintfFunc(const char* module, const char* function, const char* file, int line, int level,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));

// False only for the module "mqtt" at INFO or more verbose; the bridge's own lines always pass.
bool LogFilter(const std::string& module, int level);

namespace velk {
// Where finished lines go: standard output unless a test or benchmark installs its own sink.
using LogSink = std::function<void(const std::string& line)>;
void set_log_sink(LogSink sink);
// Whether lines carry the level's colour codes (on unless turned off; main turns them off when
// standard output is no terminal).
void set_log_colour(bool on);
}  // namespace velk

// A source file that logs defines PEMMIS_LOG_FILE, the source name its lines carry (a module
// name, not the file's path), and undefines it at its end: the core library compiles as one unit,
// and the next file's name must not be this one's.
#define VLOG(level, ...) ::LogPrintfFunc("pemmis", __func__, PEMMIS_LOG_FILE, __LINE__, (level), __VA_ARGS__)
// For lines that carry a function name other than the calling C++ function's.
#define VLOG_FN(fn, level, ...) ::LogPrintfFunc("pemmis", (fn), PEMMIS_LOG_FILE, __LINE__, (level), __VA_ARGS__)
