// Logger: the line's layout under a driven clock and a fixed zone, and a short format throwing
// before anything is written.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

#include "clock.h"
#include "logger.h"

namespace {

// Both inputs of a line's stamp are pinned here, the zone through TZ and the time through the
// engine clock, so the expected lines can be literals. TearDown puts back the clock alone; TZ
// stays set for whatever runs later in the process.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The C library takes a changed TZ into account for certain only after tzset(), so the two
        // calls belong together.
        setenv("TZ", "Asia/Tokyo", 1);  // +9 h, no summer time
        tzset();
        // 2026-01-02 03:04:05.678 UTC
        engine_clock::set_source([] {
            // 03:04:05 UTC plus 9 h gives the 12:04:05 of the expected lines, and the .678 does
            // not appear in them.
            return engine_clock::time_point(std::chrono::milliseconds(1767323045678LL));
        });
    }
    void TearDown() override { engine_clock::set_source(nullptr); }
};

TEST_F(LoggerTest, LineIsLocalStampLevelTagAndText)
{
    Logger db("db");
    // The log call is wrapped in a function so that it runs inside the loop's capture, not while
    // the table is built.
    struct Case {
        std::function<void()> call;
        std::string line;
    } cases[] = {
        {[&] { db.warn(std::string("x")); }, "2026-01-02 12:04:05 warn db: x\n"},
        {[&] { db.error(boost::format("a %1% b %2%") % 1 % "two"); }, "2026-01-02 12:04:05 error db: a 1 b two\n"},
        {[&] { db.info(""); }, "2026-01-02 12:04:05 info db: \n"},
        {[&] { db.debug("d"); }, "2026-01-02 12:04:05 debug db: d\n"},
        {[&] { db.warn(std::system_error(ENOENT, std::system_category(), "open")); },
         "2026-01-02 12:04:05 warn db: open: No such file or directory\n"},
        {[&] { db.write_log("info", "direct"); }, "2026-01-02 12:04:05 info db: direct\n"},
        // A LAN peer's text cannot end the line and forge the next; a message's closing line end stays.
        {[&] { db.warn(boost::format("bad packet %1%") % "x\n2026-01-02 12:04:05 error db: forged\r\x1b[2K"); },
         "2026-01-02 12:04:05 warn db: bad packet x\\n2026-01-02 12:04:05 error db: forged\\r\\x1b[2K\n"},
        {[&] { db.warn(std::string("del\x7f") + "\ttab"); }, "2026-01-02 12:04:05 warn db: del\\x7f\\ttab\n"},
        {[&] { db.debug("query scene timeout \n"); }, "2026-01-02 12:04:05 debug db: query scene timeout \n\n"},
        {[&] { db.info(std::string(9000, 'n')); },
         "2026-01-02 12:04:05 info db: " + std::string(8192, 'n') + "... (9000 bytes)\n"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

TEST_F(LoggerTest, FormatShortOfArgumentsThrowsAndWritesNothing)
{
    Logger main_log("main");
    testing::internal::CaptureStdout();
    // Two placeholders with one argument: boost::format throws when it is turned into text, and
    // the empty capture below shows that no stamp or tag went out first.
    EXPECT_THROW(main_log.warn(boost::format("%1% and %2%") % 1), boost::io::too_few_args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
