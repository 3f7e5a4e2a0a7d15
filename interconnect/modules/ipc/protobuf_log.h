// libprotobuf's own log lines go through the runtime's logger, tag "protobuf", at the matching
// level, instead of the library's default print to standard error. A peer can make the library
// say the same thing once per message (a string field with invalid UTF-8, for one), so each line
// of the library (its source file and line) is written once, then counted and written again at
// most once a minute with the count of those left out; a count left when the messages stop is
// written a minute after the line.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log/repeated_line.h"

namespace rux {
namespace log {

// The library's lines with their repeats counted; the installed handler uses one of these.
class ProtobufLines {
 public:
  // now, schedule: as for RepeatedLine (the steady clock and the runtime's task runner when empty).
  explicit ProtobufLines(std::function<int64_t()> now = nullptr, RepeatedLine::Schedule schedule = nullptr)
      : now_(std::move(now)), schedule_(std::move(schedule)) {}
  // level: the library's (0 info, 1 warning, 2 error, 3 fatal; a fatal line is always written).
  void Line(int level, const char* file, int line, const std::string& message);

 private:
  // Library lines told apart; past this many, the rest share one count.
  static constexpr size_t kMaxSites = 64;
  // The site's line; a new site's count is said with to, file, line and message.
  RepeatedLine& SiteOf(int to, const char* file, int line, const std::string& message);

  const std::function<int64_t()> now_;
  const RepeatedLine::Schedule schedule_;
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::unique_ptr<RepeatedLine>> sites_;
  std::unique_ptr<RepeatedLine> others_;
};

// Installs the handler for the whole process (the library's handler is process-wide); later calls
// do nothing. Call it before threads that parse messages start.
void RouteProtobufLog();

}  // namespace log
}  // namespace rux
