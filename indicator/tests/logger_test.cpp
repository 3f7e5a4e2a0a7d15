#include "logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class LoggerLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        logger::instance().set_tap([this](int, const std::string &l) { lines.push_back(l); });
    }
    void TearDown() override { logger::instance().set_tap(nullptr); }
    std::vector<std::string> lines;
};

// A hub message's text cannot start a line of its own; a format's closing line end is the line's
// own end, which the writer adds, so it never leaves an empty line after it.
TEST_F(LoggerLines, ControlBytesFromArgumentsAreEscaped)
{
    log(LOG_DEBUG, "%s\n", "{\"m\":1}\n[1700000000:000] plovix [1]: forged\r\x1b[2K");
    log(LOG_DEBUG, "%s:%s", "on_clock", "a\tb");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"m\":1}\\n[1700000000:000] plovix [1]: forged\\r\\x1b[2K");
    EXPECT_EQ(lines[1], "on_clock:a\\tb");
}

}  // namespace
