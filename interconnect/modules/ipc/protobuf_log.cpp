/*
 * Feeds libprotobuf's log output into the runtime's logger and thins out repeats. The installed
 * Handler passes each library line to one shared ProtobufLines, whose Line maps the level, looks
 * up the RepeatedLine for that source position and writes only when one is due. Counts left over
 * are written by the callbacks that SiteOf gives each RepeatedLine.
 */
#include "ipc/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include "base/log/rux_log.h"

namespace rux {
namespace log {

namespace {

constexpr char kProtobufTag[] = "protobuf";
constexpr int64_t kRepeatIntervalMs = 60000;

int LevelOf(int level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return kInfo;
    case google::protobuf::LOGLEVEL_WARNING: return kWarning;
    case google::protobuf::LOGLEVEL_ERROR: return kError;
    // Fatal lands here, as does a level outside the library's four.
    default: return kAlert;
  }
}

// Never destroyed: the library may log while the process exits.
ProtobufLines& Installed() {
  static ProtobufLines* lines = new ProtobufLines();
  return *lines;
}

void Handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  Installed().Line(level, file, line, message);
}

}  // namespace

// The lock covers only lookup and creation. The reference stays valid after it is released,
// because entries are held by pointer and never erased.
RepeatedLine& ProtobufLines::SiteOf(int to, const char* file, int line, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = std::make_pair(std::string(file ? file : ""), line);
  auto it = sites_.find(key);
  if (it != sites_.end()) return *it->second;
  if (sites_.size() >= kMaxSites) {
    if (!others_) {
      others_ = std::make_unique<RepeatedLine>(kRepeatIntervalMs, now_, [to](uint64_t n) {
        Write(to, kProtobufTag, "other lines (%llu more since one was last written)", static_cast<unsigned long long>(n));
      }, schedule_);
    }
    return *others_;
  }
  // Captures copies, since this can run after the call that created the site has returned; the
  // count is then reported with the site's first message.
  auto say = [to, key, message](uint64_t n) {
    Write(to, kProtobufTag, "%s:%d %s (%llu more since this was last written)", key.first.c_str(), key.second,
          message.c_str(), static_cast<unsigned long long>(n));
  };
  return *sites_.emplace(key, std::make_unique<RepeatedLine>(kRepeatIntervalMs, now_, say, schedule_)).first->second;
}

void ProtobufLines::Line(int level, const char* file, int line, const std::string& message) {
  const int to = LevelOf(level);
  uint64_t skipped = 0;
  // A fatal line skips SiteOf altogether, so it takes up no site and is not counted.
  if (level != google::protobuf::LOGLEVEL_FATAL && !SiteOf(to, file, line, message).Due(&skipped)) return;
  if (skipped > 0) {
    Write(to, kProtobufTag, "%s:%d %s (%llu more since this was last written)", file ? file : "", line,
          message.c_str(), static_cast<unsigned long long>(skipped));
  } else {
    Write(to, kProtobufTag, "%s:%d %s", file ? file : "", line, message.c_str());
  }
}

void RouteProtobufLog() {
  static const bool routed = (google::protobuf::SetLogHandler(Handler), true);
  (void)routed;
}

}  // namespace log
}  // namespace rux
