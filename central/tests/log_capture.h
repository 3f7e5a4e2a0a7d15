// Sends every log line of a test program to one file, chosen before the first line is written,
// and reads it back. Test programs run in a namespace of their own, so /tmp is theirs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace brivel_test {

inline const std::string &LogPath()
{
    static const std::string path = [] {
        std::string p = "/tmp/brivel-test-" + std::to_string(getpid()) + ".log";
        setenv("HOVO_LOG_FILE", p.c_str(), 1);
        return p;
    }();
    return path;
}

// Set at load time, before anything logs.
static const bool log_capture_ready = !LogPath().empty();

inline std::string LogText()
{
    std::ifstream in(LogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines written from now on: LogSince(LogMark()).
inline size_t LogMark() { return LogText().size(); }
inline std::string LogSince(size_t mark)
{
    std::string text = LogText();
    return mark < text.size() ? text.substr(mark) : std::string();
}

inline size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

}  // namespace brivel_test
