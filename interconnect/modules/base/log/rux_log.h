// The runtime's log line: one system-log record per event whose text is "[<tid>]: [<L>] <tag>: "
// followed by the message, <tid> the calling thread's kernel id and <L> the level letter (C, E, W,
// I, D for alert, error, warning, info, debug). Lines above the threshold are dropped before they
// are formatted: info by default, so the per-request lines (at debug) cost nothing on the hot path;
// RUX_LOG_LEVEL=debug in the environment (or a syslog priority number, 0..7) sets another.
//
// A test or benchmark installs a sink in place of the system log and receives (level, tag, text),
// text being the message alone; a sink receives every level.
#pragma once

#include <syslog.h>

#include <functional>
#include <string>

namespace rux {
namespace log {

enum Level : int {
  kAlert = LOG_ALERT,
  kError = LOG_ERR,
  kWarning = LOG_WARNING,
  kInfo = LOG_INFO,
  kDebug = LOG_DEBUG,
};

// Letter of a level in the line ("C", "E", "W", "I", "D"); "?" for any other priority.
const char* LevelLetter(int level);

// The whole line text as the system log receives it.
std::string FormatLine(long tid, int level, const char* tag, const std::string& message);

// The threshold as a syslog priority; lines of a higher number (less severe) are dropped.
int Threshold();
void SetThreshold(int level);
// "debug", "info", "warning", "error" or a number 0..7 (syslog priorities); -1 for anything else.
int ParseLevel(const char* text);

using Sink = std::function<void(int level, const std::string& tag, const std::string& text)>;
// Replaces the system log while set; an empty function restores it.
void SetSink(Sink sink);

void Write(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace log
}  // namespace rux

#define RUX_LOGC(tag, ...) ::rux::log::Write(::rux::log::kAlert, (tag), __VA_ARGS__)
#define RUX_LOGE(tag, ...) ::rux::log::Write(::rux::log::kError, (tag), __VA_ARGS__)
#define RUX_LOGW(tag, ...) ::rux::log::Write(::rux::log::kWarning, (tag), __VA_ARGS__)
#define RUX_LOGI(tag, ...) ::rux::log::Write(::rux::log::kInfo, (tag), __VA_ARGS__)
#define RUX_LOGD(tag, ...) ::rux::log::Write(::rux::log::kDebug, (tag), __VA_ARGS__)
