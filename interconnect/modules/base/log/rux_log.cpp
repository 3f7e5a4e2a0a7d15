#include "base/log/rux_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace rux {
namespace log {

namespace {

// The sink is swapped rarely and read on every line: readers copy the shared pointer under the
// mutex and call it without the lock, so a sink may itself log or be replaced meanwhile.
std::mutex sink_mutex;
std::shared_ptr<Sink> sink;

std::atomic<bool> has_sink{false};

constexpr int kUnread = -2;
std::atomic<int> threshold{kUnread};

std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard<std::mutex> lock(sink_mutex);
  return sink;
}

constexpr size_t kLogMessageMax = 8192;

// Messages carry texts from outside (a peer's service name, a packet's field). A format whose only
// control byte is its closing line end makes one line, so any other control byte in the message
// came from an argument and is written as \n, \r, \t or \xHH: no peer can forge a line. A
// format that breaks its own lines (a message dump) keeps them. Either is cut after kLogMessageMax
// bytes with its length given.
std::string LogOneLine(const char* format, const std::string& text) {
  size_t flen = strlen(format);
  size_t fbody = flen > 0 && format[flen - 1] == '\n' ? flen - 1 : flen;
  bool escape = true;
  for (size_t i = 0; i < fbody && escape; i++)
    escape = static_cast<unsigned char>(format[i]) >= 0x20 && format[i] != 0x7f;
  size_t len = text.size();
  bool ends_line = escape && fbody < flen && len > 0 && text[len - 1] == '\n';
  if (ends_line) len--;
  if (!escape && len <= kLogMessageMax) return text;
  static const char kHex[] = "0123456789abcdef";
  size_t shown = len < kLogMessageMax ? len : kLogMessageMax;
  std::string out;
  out.reserve(shown + 16);
  for (size_t i = 0; i < shown; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!escape || (c >= 0x20 && c != 0x7f)) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  if (len > shown) out += "... (" + std::to_string(len) + " bytes)";
  if (ends_line) out += '\n';
  return out;
}

}  // namespace

const char* LevelLetter(int level) {
  switch (level) {
    case kAlert: return "C";
    case kError: return "E";
    case kWarning: return "W";
    case kInfo: return "I";
    case kDebug: return "D";
    default: return "?";
  }
}

std::string FormatLine(long tid, int level, const char* tag, const std::string& message) {
  char head[96];
  snprintf(head, sizeof(head), "[%ld]: [%s] %s: ", tid, LevelLetter(level), tag ? tag : "");
  return head + message;
}

int ParseLevel(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  static const struct {
    const char* name;
    int level;
  } kNames[] = {{"debug", kDebug}, {"info", kInfo}, {"warning", kWarning}, {"error", kError}};
  for (const auto& n : kNames) {
    if (strcmp(text, n.name) == 0) return n.level;
  }
  if (text[0] >= '0' && text[0] <= '7' && text[1] == '\0') return text[0] - '0';
  return -1;
}

int Threshold() {
  int t = threshold.load(std::memory_order_relaxed);
  if (t != kUnread) return t;
  const char* env = getenv("RUX_LOG_LEVEL");
  int parsed = ParseLevel(env);
  t = parsed >= 0 ? parsed : kInfo;
  int expected = kUnread;
  if (!threshold.compare_exchange_strong(expected, t)) return expected;
  if (env && parsed < 0) Write(kWarning, "rux_log", "RUX_LOG_LEVEL=%.16s is not a level; logging at info", env);
  return t;
}

void SetThreshold(int level) { threshold.store(level, std::memory_order_relaxed); }

void SetSink(Sink s) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  sink = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
  has_sink.store(sink != nullptr);
}

void Write(int level, const char* tag, const char* format, ...) {
  if (level > Threshold() && !has_sink.load(std::memory_order_relaxed)) return;
  char stack[512];
  std::string text;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stack, sizeof(stack), format, args);
  va_end(args);
  if (n < 0) {
    text = format;
  } else if (static_cast<size_t>(n) < sizeof(stack)) {
    text.assign(stack, n);
  } else {
    text.resize(n + 1);
    vsnprintf(&text[0], n + 1, format, copy);
    text.resize(n);
  }
  va_end(copy);
  if (n >= 0) text = LogOneLine(format, text);

  if (auto s = CurrentSink()) {
    (*s)(level, tag ? tag : "", text);
    return;
  }
  long tid = static_cast<long>(syscall(SYS_gettid));
  syslog(level, "%s", FormatLine(tid, level, tag, text).c_str());
}

}  // namespace log
}  // namespace rux
