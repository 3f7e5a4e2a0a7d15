// Logger: one line per call on standard output, "%F %T " in the local time zone, the level word,
// the component's tag and the text; flushed at once. There is no threshold.
#pragma once

#include <exception>
#include <string>

#include <boost/format.hpp>

class Logger {
public:
    explicit Logger(const std::string &name);

    // A formatted message is turned into text before anything is written, so a format that got
    // fewer arguments than placeholders throws and writes nothing.
    void error(std::string text);
    void error(const boost::format &fmt);
    void error(const std::exception &e);
    void warn(std::string text);
    void warn(const boost::format &fmt);
    void warn(const std::exception &e);
    void info(std::string text);
    void info(const boost::format &fmt);
    void debug(std::string text);
    void debug(const boost::format &fmt);

    void write_log(const char *level, const std::string &text) const;

    const std::string &tag() const { return tag_; }

private:
    std::string tag_;  // name, colon, blank
};
