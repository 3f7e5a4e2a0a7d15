/*
 * Formats printf-style messages onto one stream shared by the whole process, dropping those above
 * the current level. Until agent_log_set_output supplies a stream, every message is discarded. The
 * stream stays the caller's: nothing here closes it.
 */
#include "agent_log.h"

#include <errno.h>
#include <stdarg.h>
#include <time.h>

namespace {
int log_level = LOG_LEVEL_INFO;
FILE *log_out = nullptr;
bool log_is_file = false;

const char *level_tag(int level)
{
    switch (level) {
    case LOG_LEVEL_ERROR: return "[ERROR]";
    case LOG_LEVEL_WARNING: return "[WARNING]";
    case LOG_LEVEL_INFO: return "[INFO]";
    case LOG_LEVEL_DEBUG: return "[DEBUG]";
    case LOG_LEVEL_VERBOSE: return "[VERBOSE]";
    default: return "[UNKNOWN]";
    }
}
}  // namespace

void agent_log_set_level(int level) { log_level = level; }
int agent_log_get_level(void) { return log_level; }

void agent_log_set_output(FILE *out, bool is_file)
{
    log_out = out;
    log_is_file = is_file;
}

bool agent_log_is_file(void) { return log_is_file; }

void agent_log(int level, const char *fmt, ...)
{
    // A higher number is more detail: at the starting level 2 a warning (1) passes and a debug
    // message (3) stops here.
    if (log_out == nullptr || level > log_level) return;
    int saved_errno = errno;  // "%m" must show the caller's error, not one of ours
    if (log_is_file) {
        char stamp[32];
        time_t now = time(nullptr);
        struct tm tm_now;
        localtime_r(&now, &tm_now);
        strftime(stamp, sizeof stamp, "[%Y%m%d %H:%M:%S]", &tm_now);
        fprintf(log_out, "%s %s ", stamp, level_tag(level));
    }
    errno = saved_errno;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_out, fmt, ap);
    va_end(ap);
    fflush(log_out);
    // Restored once more after the write and flush, so a caller can log first and still test
    // errno.
    errno = saved_errno;
}
