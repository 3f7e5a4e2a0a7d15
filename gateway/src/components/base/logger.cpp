#include "components/base/logger.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "components/base/clock.h"
#include "components/base/sys_util.h"

namespace {

struct LevelTag {
  const char* tag;
  int colour;
};

constexpr LevelTag kTags[8] = {
    {"[E]", 31}, {"[A]", 31}, {"[C]", 31}, {"[E]", 31},
    {"[W]", 33}, {"[N]", 35}, {"[I]", 32}, {"[D]", 34},
};

// Syslog priority of every line, whatever its level: user facility, info severity.
constexpr int kSyslogPriority = 14;

bool HasControlBytes(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

}  // namespace

std::string velk::LogSafe(const char* data, size_t len, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  size_t shown = len < max ? len : max;
  std::string out;
  out.reserve(shown + 16);
  for (size_t i = 0; i < shown; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      out += static_cast<char>(c);
    }
  }
  if (len > shown) out += "... (" + std::to_string(len) + " bytes)";
  return out;
}

logger_t* logger_instance() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static logger_t* ctx = new logger_t();
  return ctx;
}

void logger_set_ident(logger_t* ctx, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  char* copy = name ? strdup(name) : nullptr;
  // syslog keeps using the text openlog was given: hand it the new one before the old goes.
  if (ctx->use_syslog) openlog(copy ? copy : "logger", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
  free(ctx->ident);
  ctx->ident = copy;
}

void logger_set_syslog(logger_t* ctx, bool on) {
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  ctx->use_syslog = on;
  if (on) {
    openlog(ctx->ident ? ctx->ident : "logger", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
  } else {
    closelog();
  }
}

void logger_set_output(logger_t* ctx, FILE* out) {
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  if (ctx->out) fflush(ctx->out);
  ctx->out = out;
}

void logger_append(logger_t* ctx, bool isPrefix, const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  char* buf = isPrefix ? ctx->prefix : ctx->suffix;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(ctx->prefix), fmt, ap);
  va_end(ap);
  if (n < 0) buf[0] = '\0';
}

// Colour codes are for a person at a terminal, not for a file or a supervisor's pipe: standard
// output gets them only when it is one (every program and driver alike).
static bool StdoutIsTerminal() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

void logger_stamp(logger_t* ctx, int level, const char* fmt, ...) {
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  if (level > ctx->level) return;

  char* msg = nullptr;
  va_list ap;
  va_start(ap, fmt);
  int n = vasprintf(&msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;  // a line that cannot be formatted is dropped
  // A format without control bytes of its own makes one line: any in the message came from an
  // argument.
  std::string safe;
  const char* text = msg;
  if (!HasControlBytes(fmt)) {
    safe = velk::LogSafe(msg, static_cast<size_t>(n), kLogMessageMax);
    text = safe.c_str();
  }

  if (ctx->use_syslog) {
    syslog(kSyslogPriority, "%s%s%s", ctx->prefix, text, ctx->suffix);
  } else {
    struct timeval tv = velk::Clock::get().wallTime();
    time_t secs = tv.tv_sec;
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    char when[32];
    strftime(when, sizeof(when), "%m-%d %H:%M:%S", &tm_local);
    const LevelTag& t = kTags[(level >= 0 && level <= 7) ? level : 7];
    char tag[16];
    if (ctx->colour && (ctx->out != nullptr || StdoutIsTerminal())) {
      snprintf(tag, sizeof(tag), "\x1b[%dm%s\x1b[0m", t.colour, t.tag);
    } else {
      snprintf(tag, sizeof(tag), "%s", t.tag);
    }
    fprintf(ctx->out ? ctx->out : stdout, "[%s:%03ld] %s %s [%ld]: %s%s%s\n", when,
            static_cast<long>(tv.tv_usec / 1000), tag, ctx->ident ? ctx->ident : "logger",
            static_cast<long>(velk::util::GetThreadId()), ctx->prefix, text, ctx->suffix);
  }
  free(msg);
}
