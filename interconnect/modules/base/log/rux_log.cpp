#include "base/log/rux_log.h"

#include <stdarg.h>
#include <stdio.h>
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

  if (auto s = CurrentSink()) {
    (*s)(level, tag ? tag : "", text);
    return;
  }
  long tid = static_cast<long>(syscall(SYS_gettid));
  syslog(level, "%s", FormatLine(tid, level, tag, text).c_str());
}

}  // namespace log
}  // namespace rux
