// Process-wide logger of the gateway application.
//
// One context record; a log call sets the line's prefix (calling function) and suffix (source file
// and line), then writes the line. Use the VLOG* macros at every log site: they hold the logger's
// recursive lock across the three steps so no other thread can replace the prefix in between.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

struct logger_t {
  std::recursive_mutex lock;
  int level = 7;            // most verbose level written (syslog numbering)
  bool use_syslog = false;  // false: standard output; true: syslog
  char* ident = nullptr;    // program name in each line, owned copy; null prints as "logger"
  char prefix[128] = {0};
  char suffix[128] = {0};
  FILE* out = nullptr;      // standard-output mode destination; null means stdout (tests only)
  bool colour = true;       // level tags in terminal colours (on stdout only when it is a terminal)
};

enum {
  VLOG_EMERG = 0,
  VLOG_ALERT = 1,
  VLOG_CRIT = 2,
  VLOG_ERROR = 3,
  VLOG_WARNING = 4,
  VLOG_NOTICE = 5,
  VLOG_INFO = 6,
  VLOG_DEBUG = 7,
};

// Longest message a line shows; what is longer is cut and its length given.
constexpr size_t kLogMessageMax = 8192;

logger_t* logger_instance();
void logger_set_ident(logger_t* ctx, const char* name);
void logger_set_syslog(logger_t* ctx, bool on);
// Where standard-output mode writes (null: stdout); used by tests to capture lines.
void logger_set_output(logger_t* ctx, FILE* out);
void logger_append(logger_t* ctx, bool isPrefix, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logger_stamp(logger_t* ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

namespace velk {

// Text from outside (a device's name, a peer's packet) as a line shows it: at most max bytes,
// control bytes as \n, \r, \t or \xHH, and after a cut its whole length, so no peer can forge or
// flood a line. The logger applies it to every message whose format has no control bytes of its
// own; the few formats that break their own lines apply it to what they show.
std::string LogSafe(const char* data, size_t len, size_t max = 256);
inline std::string LogSafe(const std::string& text, size_t max = 256) { return LogSafe(text.data(), text.size(), max); }

namespace logdetail {
// Base name of a path, evaluated at compile time for __FILE__.
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
}  // namespace logdetail
}  // namespace velk

#define VLOG(lvl, fmt, ...)                                                         \
  do {                                                                              \
    static constexpr const char* vlog_file_ = ::velk::logdetail::baseName(__FILE__); \
    logger_t* vlog_ctx_ = logger_instance();                                        \
    std::lock_guard<std::recursive_mutex> vlog_guard_(vlog_ctx_->lock);             \
    logger_append(vlog_ctx_, true, "%s: ", __func__);                               \
    logger_append(vlog_ctx_, false, " (%s:%d)", vlog_file_, __LINE__);              \
    logger_stamp(vlog_ctx_, (lvl), fmt, ##__VA_ARGS__);                             \
  } while (0)

#define VLOGE(fmt, ...) VLOG(VLOG_ERROR, fmt, ##__VA_ARGS__)
#define VLOGW(fmt, ...) VLOG(VLOG_WARNING, fmt, ##__VA_ARGS__)
#define VLOGI(fmt, ...) VLOG(VLOG_INFO, fmt, ##__VA_ARGS__)
#define VLOGD(fmt, ...) VLOG(VLOG_DEBUG, fmt, ##__VA_ARGS__)
