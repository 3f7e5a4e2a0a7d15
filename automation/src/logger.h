// Logger: one line per call on standard output, "%F %T " in the local time zone, the level word,
// the component's tag and the text; flushed at once. Debug lines are written only while enabled
// (the engine leaves them off unless started with -D; drivers and tests keep them). The few diagnostics
// whose words and stream are fixed without stamp or tag also go out through here (plainLine,
// plainErrorLine, plainText), so every write of the engine passes this one unit.
#pragma once

#include <exception>
#include <sstream>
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

    // Whether debug lines are written, for the whole process.
    static void setDebug(bool on);
    static bool debugEnabled();

    // text and a line end on standard output, flushed.
    static void plainLine(const std::string &text);
    static void plainLine(const boost::format &fmt) { plainLine(fmt.str()); }
    // text as it is on standard output, flushed (pieces of a line).
    static void plainText(const std::string &text);
    // text and a line end on the standard error stream, flushed.
    static void plainErrorLine(const std::string &text);
    // text as it is on the standard error stream, flushed.
    static void plainErrorText(const std::string &text);
    // The parts streamed one after the other into one text.
    template <typename... Parts>
    static std::string join(const Parts &...parts)
    {
        std::ostringstream text;
        (text << ... << parts);
        return text.str();
    }

    const std::string &tag() const { return tag_; }

private:
    std::string tag_;  // name, colon, blank
};
