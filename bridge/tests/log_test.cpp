/*
 * Checks the exact text of log lines and of the start banner. Tests call LogPrintfFunc and read
 * the result through a LogCapture; a return of 1 means the line was written, 0 that LogFilter held
 * it back. Time comes from a FakeClock where the test needs a known microsecond value.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <regex>

#include "config/banner.h"
#include "log_capture.h"

TEST(LogLine, ColourLevelNameAndParts)
{
    FakeClock clock;
    clock.wall.tv_sec = 1700000000;
    // A small value on purpose: it must come out padded to six digits, as .000042.
    clock.wall.tv_usec = 42;
    struct Case {
        int level;
        const char* colour;
        const char* name;
    };
    const Case cases[] = {
        {0, "\x1b[31m", "FATAL"}, {1, "\x1b[31m", "ERROR"}, {2, "\x1b[33m", "WARN "},
        {3, "\x1b[32m", "INFO "}, {4, "\x1b[34m", "DEBUG"},
    };
    const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(LogPrintfFunc("pemmis", "fn", "message_handler", 12, c.level, "v=%d %s", 5, "x"), 1);
        ASSERT_EQ(log.lines().size(), 1u);
        const std::string line = log.lines()[0];
        // The bracket in the colour code is escaped, or the regex would read it as the start of a
        // character class. Date and time are matched by shape alone, which keeps the test
        // independent of the time zone.
        std::regex shape(std::string("^") + std::regex_replace(c.colour, std::regex("\\["), "\\[") +
                         "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.000042 " + tid + " " + c.name +
                         " pemmis fn\\(\\) v=5 x -- message_handler:12\x1b\\[0m\n$");
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

TEST(LogLine, NullFunctionFileAndModuleLeaveTheirPartsOut)
{
    LogCapture log;
    LogPrintfFunc("pemmis", nullptr, nullptr, 7, 3, "plain");
    LogPrintfFunc(nullptr, "fn", nullptr, 7, 3, "no module");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find(" INFO  pemmis plain\x1b[0m\n"), std::string::npos) << log.lines()[0];
    EXPECT_EQ(log.lines()[0].find("()"), std::string::npos);
    EXPECT_EQ(log.lines()[0].find(" -- "), std::string::npos);
    EXPECT_NE(log.lines()[1].find(" INFO  ??? fn() no module\x1b[0m\n"), std::string::npos) << log.lines()[1];
}

TEST(LogLine, OnlyMqttAtInfoOrMoreIsFiltered)
{
    // Higher levels are more detailed: 2 is WARN and 3 is INFO, so mqtt still gets its warnings
    // out.
    EXPECT_FALSE(LogFilter("mqtt", 3));
    EXPECT_FALSE(LogFilter("mqtt", 4));
    EXPECT_TRUE(LogFilter("mqtt", 2));
    EXPECT_TRUE(LogFilter("pemmis", 4));
    LogCapture log;
    EXPECT_EQ(LogPrintfFunc("mqtt", "f", "x", 1, 3, "dropped"), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogLine, LongMessagesAreWrittenWhole)
{
    LogCapture log;
    std::string big(3000, 'q');
    LogPrintfFunc("pemmis", "fn", "f", 1, 4, "%s", big.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(big + " -- f:1"), std::string::npos);
}

TEST(LogLine, TextFromOutsideIsEscapedAndCut)
{
    LogCapture log;
    // A raw line break in the text would let it pass for a separate log entry, so control
    // characters are written as visible escapes.
    LogPrintfFunc("pemmis", "fn", "f", 1, 4, "did %s", "d1\n2026-12-16 12:00:00.000000 1 ERROR pemmis forged\r\x1b[2K");
    LogPrintfFunc("pemmis", "fn", "f", 2, 4, "%s", std::string(9000, 'q').c_str());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("did d1\\n2026-12-16 12:00:00.000000 1 ERROR pemmis forged\\r\\x1b[2K -- f:1"),
              std::string::npos)
        << log.lines()[0];
    // 8192 characters are kept, and the note gives the full length of 9000.
    EXPECT_NE(log.lines()[1].find(std::string(8192, 'q') + "... (9000 bytes) -- f:2"), std::string::npos);
}

TEST(Banner, SixLines)
{
    const std::string text = velk::banner_text();
    // The day may start with a blank, since __DATE__ pads days below 10 that way.
    std::regex shape(
        "^={35}\n== Nubra Pemmis *\n== Revision: 1\\.0\\.7\n== Branch  : .+\n"
        "== Build   : [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\n={35}\n$");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}
