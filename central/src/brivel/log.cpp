/*
 * Puts printf-style lines and libprotobuf's messages into the log library and thins out lines that
 * repeat. LogRepeat::Due writes nothing itself: it tells the caller whether to write and hands
 * back the count to append. LogRepeat takes no lock, so calls on one object must not overlap.
 */
#include "brivel/log.h"

#include <google/protobuf/stubs/logging.h>

#include <chrono>
#include <cstdarg>

#include "hovo_util/log.h"

namespace brivel {

namespace {
const char TAG[] = "[app]";

void ProtobufLine(google::protobuf::LogLevel level, const char *file, int line, const std::string &message)
{
    // A level outside the four cases is logged as an error.
    int to = LOG_LEVEL_ERR;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO: to = LOG_LEVEL_INFO; break;
    case google::protobuf::LOGLEVEL_WARNING: to = LOG_LEVEL_WARNING; break;
    case google::protobuf::LOGLEVEL_ERROR: to = LOG_LEVEL_ERR; break;
    case google::protobuf::LOGLEVEL_FATAL: to = LOG_LEVEL_CRIT; break;
    }
    log_write(to, "[protobuf]", "%s:%d %s", file, line, message.c_str());
}
}  // namespace

#define BRIVEL_LOG_AT(name, level)                  \
    void Log::name(const char *format, ...)         \
    {                                               \
        va_list args;                               \
        va_start(args, format);                     \
        log_vwrite(level, TAG, format, args);       \
        va_end(args);                               \
    }
BRIVEL_LOG_AT(debug, LOG_LEVEL_DEBUG)
BRIVEL_LOG_AT(info, LOG_LEVEL_INFO)
BRIVEL_LOG_AT(warn, LOG_LEVEL_WARNING)
BRIVEL_LOG_AT(error, LOG_LEVEL_ERR)
#undef BRIVEL_LOG_AT

uint64_t LogRepeat::SteadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool LogRepeat::Due(uint64_t now_ms, std::string *note)
{
    note->clear();
    if (written_ && now_ms - last_ms_ < interval_ms_) {
        skipped_++;
        return false;
    }
    // The current occurrence counts too: with a 900000 ms interval and one occurrence a minute, 14
    // are skipped and the next one reports 15 times.
    if (written_ && skipped_ != 0) note->assign(" (" + std::to_string(skipped_ + 1) + " times since the last line)");
    written_ = true;
    last_ms_ = now_ms;
    skipped_ = 0;
    return true;
}

void LogRepeat::Reset()
{
    // Without say_ the leftover count is dropped.
    if (say_ != nullptr && skipped_ != 0) say_("%s (%u more times since the last line)", what_, skipped_);
    written_ = false;
    skipped_ = 0;
}

void Log::RouteProtobufLog()
{
    // A local static is initialised once even when threads race here, so the handler is installed
    // a single time.
    static const bool routed = (google::protobuf::SetLogHandler(ProtobufLine), true);
    (void)routed;
}

}  // namespace brivel
