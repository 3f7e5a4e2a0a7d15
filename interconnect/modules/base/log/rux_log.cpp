#include "base/log/rux_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace rux {
namespace log {

namespace {

// The sink is swapped rarely and read on every line: readers copy the shared pointer under the
// mutex and call it without the lock, so a sink may itself log or be replaced meanwhile.
std::mutex sink_mutex;
std::shared_ptr<Sink> sink;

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

void SetSink(Sink s) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  sink = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void Write(int level, const char* tag, const char* format, ...) {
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
