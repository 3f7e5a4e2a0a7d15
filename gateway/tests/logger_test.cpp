/*
 * Checks the text the logger writes and the gate that thins out warnings about a repeating
 * failure. The fixture points the one shared logger at a memory stream and sets a fixed time zone
 * and a manual clock, so the stamp of a line is known beforehand. Tests log through the macros and
 * then read back everything written since the test began. Output, level and ident are reset after
 * each test, but a test that turns colour off has to turn it on again itself. The repeated-failure
 * test passes its times in as numbers and needs no fixture.
 */
#include "components/base/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "components/base/repeated_failure.h"
#include "components/base/sys_util.h"
#include "support/manual_clock.h"

namespace {

// Captures the logger's standard-output lines into a string.
class LoggerCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ctx_ = logger_instance();
    saved_level_ = ctx_->level;
    logger_set_output(ctx_, stream_ = open_memstream(&buf_, &len_));
    clock_.setWall({1700000000 + 3600, 7000});  // 11-14 23:13:20 UTC, 7 ms
  }
  void TearDown() override {
    // The logger lets go of the stream before it is closed, or a later line would go to a closed
    // file. The buffer is freed last, since fclose may still write to it and open_memstream leaves
    // freeing it to the caller.
    logger_set_output(ctx_, nullptr);
    fclose(stream_);
    free(buf_);
    ctx_->level = saved_level_;
    logger_set_ident(ctx_, nullptr);
  }
  std::string text() {
    // `buf_` and `len_` are up to date only after a flush.
    fflush(stream_);
    return std::string(buf_, len_);
  }

  logger_t* ctx_ = nullptr;
  int saved_level_ = 7;
  FILE* stream_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
  velk::test::ManualClock clock_;
  // Declared after `clock_`, whose address it takes, so it is also destroyed before it.
  velk::test::ScopedClock use_clock_{&clock_};
};

void logSomething(int level, int n) { VLOG(level, "value %d", n); }

TEST_F(LoggerCapture, LineFormatWithIdentStampAndSuffix) {
  logger_set_ident(ctx_, "tirrow");
  // Has to stay directly above the VLOGW call, whose line number it predicts.
  int line = __LINE__ + 1;
  VLOGW("hello %s", "world");
  std::string expect = "[11-14 23:13:20:007] \x1b[33m[W]\x1b[0m tirrow [" +
                       std::to_string(velk::util::GetThreadId()) + "]: TestBody: hello world (logger_test.cpp:" +
                       std::to_string(line) + ")\n";
  EXPECT_EQ(text(), expect);
}

TEST_F(LoggerCapture, WithoutColourTheTagIsPlain) {
  ctx_->colour = false;
  VLOGW("plain");
  ctx_->colour = true;
  // The stamp and its space take 21 characters and "[W] " 4, which leaves 5 for the start of
  // "logger".
  EXPECT_EQ(text().substr(0, 30), "[11-14 23:13:20:007] [W] logge");
}

TEST_F(LoggerCapture, NoIdentPrintsLoggerAndTagsPerLevel) {
  struct {
    int level;
    const char* tag;
  } cases[] = {{0, "\x1b[31m[E]\x1b[0m"}, {1, "\x1b[31m[A]\x1b[0m"}, {2, "\x1b[31m[C]\x1b[0m"},
               {3, "\x1b[31m[E]\x1b[0m"}, {4, "\x1b[33m[W]\x1b[0m"}, {5, "\x1b[35m[N]\x1b[0m"},
               {6, "\x1b[32m[I]\x1b[0m"}, {7, "\x1b[34m[D]\x1b[0m"}};
  for (const auto& c : cases) {
    logSomething(c.level, c.level);
    std::string t = text();
    std::string want = std::string(c.tag) + " logger [";
    EXPECT_NE(t.find(want), std::string::npos) << c.level;
    EXPECT_NE(t.find("logSomething: value " + std::to_string(c.level) + " (logger_test.cpp:"), std::string::npos);
  }
}

TEST_F(LoggerCapture, LevelFilters) {
  // A line passes when its level number is not above this one: info (6) is written, debug (7) is
  // not.
  ctx_->level = 6;
  VLOGD("debug");
  EXPECT_EQ(text(), "");
  VLOGI("info");
  VLOGW("warn");
  VLOGE("err");
  std::string t = text();
  EXPECT_NE(t.find("info"), std::string::npos);
  EXPECT_NE(t.find("warn"), std::string::npos);
  EXPECT_NE(t.find("err"), std::string::npos);

  ctx_->level = 0;
  // Earlier lines stay in the text, so an unchanged size is what shows that nothing was added.
  size_t before = text().size();
  VLOGE("not written");
  EXPECT_EQ(text().size(), before);
  VLOG(VLOG_EMERG, "emergency");
  EXPECT_NE(text().find("emergency"), std::string::npos);
}

TEST_F(LoggerCapture, LongFunctionNameIsCutInPrefix) {
  std::string name(300, 'f');
  logger_t* ctx = logger_instance();
  // Prefix and suffix are gathered in the shared logger, so the lock is held until logger_stamp
  // has written the line.
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  logger_append(ctx, true, "%s: ", name.c_str());
  logger_append(ctx, false, " (%s:%d)", "x.cpp", 1);
  // The 300 letters and ": " are cut to 127 characters together, so the separator is lost and
  // "msg" follows the last f directly.
  EXPECT_EQ(strlen(ctx->prefix), 127u);
  logger_stamp(ctx, 6, "msg");
  std::string t = text();
  EXPECT_NE(t.find(std::string(127, 'f') + "msg (x.cpp:1)"), std::string::npos);
}

TEST_F(LoggerCapture, TextFromOutsideCannotBreakTheLineNorFloodIt) {
  ctx_->colour = false;
  const std::string forged = "d1\n[11-14 23:13:20:007] [E] tirrow [1]: forged\r\x1b[2K";
  VLOGW("did %s", forged.c_str());
  VLOGW("big %s", std::string(kLogMessageMax + 100, 'x').c_str());
  // A format that breaks its own lines keeps them; what it shows is escaped by its site.
  VLOGD("dump:\n\tdid:%s", velk::LogSafe(forged).c_str());
  ctx_->colour = true;
  std::string t = text();
  EXPECT_NE(t.find("did d1\\n[11-14 23:13:20:007] [E] tirrow [1]: forged\\r\\x1b[2K (logger_test.cpp:"),
            std::string::npos) << t;
  // "big " uses 4 of the kLogMessageMax bytes kept, and the note gives the full length before the
  // cut: 4 + kLogMessageMax + 100.
  EXPECT_NE(t.find("big " + std::string(kLogMessageMax - 4, 'x') + "... (" + std::to_string(kLogMessageMax + 104) +
                   " bytes) (logger_test.cpp:"),
            std::string::npos);
  EXPECT_NE(t.find("dump:\n\tdid:d1\\n[11-14"), std::string::npos) << t;
  EXPECT_EQ(t.find("\n[11-14 23:13:20:007] [E]"), std::string::npos);
  // With colour off the tags hold no escape byte, so one found here could only come from the
  // forged text.
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
}

TEST_F(LoggerCapture, MillisecondsPadded) {
  // 99999 microseconds are cut to 99 ms, not rounded up to 100, and padded to 099.
  clock_.setWall({1700000000, 99999});
  VLOGI("x");
  EXPECT_EQ(text().substr(0, 20), "[11-14 22:13:20:099]");
}

// A failure that repeats is a warning at first, then once per interval with the count.
TEST(RepeatedFailure, FirstFailureWarnsThenOncePerIntervalWithTheCount) {
  velk::RepeatedFailure f(60000);
  uint64_t count = 0;
  // (time in ms, warns, count reported with the warning)
  struct {
    // 60999 is 59999 ms after the first warning and stays quiet; 61000 completes the interval and
    // reports 4, for the failures at 2000, 3000, 60999 and 61000.
    int64_t at;
    bool warns;
    uint64_t count;
  } steps[] = {{1000, true, 1},    {2000, false, 0},  {3000, false, 0}, {60999, false, 0},
               {61000, true, 4},   {62000, false, 0}, {121000, true, 2}};
  for (const auto& s : steps) {
    count = 0;
    EXPECT_EQ(f.fail(s.at, &count), s.warns) << s.at;
    EXPECT_EQ(count, s.count) << s.at;
  }
  EXPECT_EQ(f.failures(), 7u);
  // A success starts over: the next failure warns at once.
  EXPECT_EQ(f.succeed(), 7u);
  EXPECT_EQ(f.failures(), 0u);
  // Only 500 ms after the last warning, so this would be quiet had succeed() not started over.
  EXPECT_TRUE(f.fail(121500, &count));
  EXPECT_EQ(count, 1u);
}

}  // namespace
