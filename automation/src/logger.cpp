#include "logger.h"

#include <chrono>
#include <iostream>

#include <cctz/time_zone.h>

#include "clock.h"

Logger::Logger(const std::string &name) : tag_(name + ": ") {}

void Logger::error(std::string text) { write_log("error", text); }
void Logger::error(const boost::format &fmt) { write_log("error", fmt.str()); }
void Logger::error(const std::exception &e) { write_log("error", e.what()); }
void Logger::warn(std::string text) { write_log("warn", text); }
void Logger::warn(const boost::format &fmt) { write_log("warn", fmt.str()); }
void Logger::warn(const std::exception &e) { write_log("warn", e.what()); }
void Logger::info(std::string text) { write_log("info", text); }
void Logger::info(const boost::format &fmt) { write_log("info", fmt.str()); }
namespace {
bool debug_lines = true;
}

void Logger::setDebug(bool on) { debug_lines = on; }
bool Logger::debugEnabled() { return debug_lines; }

void Logger::debug(std::string text)
{
    if (debug_lines) write_log("debug", text);
}
void Logger::debug(const boost::format &fmt)
{
    if (debug_lines) write_log("debug", fmt.str());
}

namespace {

constexpr size_t kLogTextMax = 8192;

// Messages carry texts from outside (a LAN device's packet, a rule's name, a parser's complaint
// quoting its input): each is one line, its control bytes written as \n, \r, \t or \xHH (a
// closing line end of the message's own stays), cut after kLogTextMax bytes with its length given,
// so no peer can forge or flood a line.
std::string logOneLine(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    size_t len = text.size();
    bool endsLine = len > 0 && text[len - 1] == '\n';
    if (endsLine) len--;
    size_t shown = len < kLogTextMax ? len : kLogTextMax;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        else
            out += static_cast<char>(c);
    }
    if (len > shown) out += "... (" + std::to_string(len) + " bytes)";
    if (endsLine) out += '\n';
    return out;
}

}  // namespace

void Logger::write_log(const char *level, const std::string &text) const
{
    // cctz's local zone follows TZ, else the system's local-time file.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(engine_clock::now());
    std::string stamp = cctz::format("%F %T ", seconds, cctz::local_time_zone());
    std::cout << stamp << level << ' ' << tag_ << logOneLine(text) << '\n';
    std::cout.flush();
}

void Logger::plainLine(const std::string &text)
{
    std::cout << text << std::endl;
}

void Logger::plainText(const std::string &text)
{
    std::cout << text << std::flush;
}

void Logger::plainErrorLine(const std::string &text)
{
    std::cerr << text << std::endl;
}

void Logger::plainErrorText(const std::string &text)
{
    std::cerr << text << std::flush;
}
