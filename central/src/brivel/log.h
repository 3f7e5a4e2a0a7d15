// The logger of the object-oriented part: printf-style lines through the log library with the
// module tag "[app]".
#pragma once

namespace brivel {

class Log {
 public:
    static void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char *format, ...) __attribute__((format(printf, 1, 2)));

    // Sends libprotobuf's own messages (a string field that is not UTF-8, for one) through the
    // log library instead of standard error. Idempotent; every user of the schema calls it.
    static void RouteProtobufLog();
};

}  // namespace brivel
