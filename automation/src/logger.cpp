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

void Logger::write_log(const char *level, const std::string &text) const
{
    // cctz's local zone follows TZ, else the system's local-time file.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(engine_clock::now());
    std::string stamp = cctz::format("%F %T ", seconds, cctz::local_time_zone());
    std::cout << stamp << level << ' ' << tag_ << text << '\n';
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
