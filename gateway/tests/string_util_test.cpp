/*
 * Checks the string helpers for number and quote recognition, trimming, splitting and regex
 * matching, then a scope-exit guard, the non-blocking switch on a descriptor and the thread id.
 * The cases share no fixture, so they can run in any order. Within a case order can matter: the
 * split checks reuse one output vector, and the log capture has to exist before the match that
 * logs.
 */
#include "components/base/string_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "components/base/defer.h"
#include "components/base/logger.h"
#include "support/log_capture.h"
#include "components/base/sys_util.h"

using namespace velk::util::string;

TEST(StringUtil, NumberTests) {
  // No row is true in both columns: "12" is only an integer and "1.5" only a double. A double
  // needs digits on both sides of the point, so "1." and ".5" are neither, and exponents and
  // leading spaces are refused too.
  struct {
    const char* text;
    bool integer;
    bool dbl;
  } cases[] = {
      {"+12", true, false}, {"-0", true, false},   {"12", true, false},    {"1.5", false, true},
      {"-1.25", false, true}, {"12a", false, false}, {"", false, false},   {"1.", false, false},
      {".5", false, false}, {"1e5", false, false}, {" 1", false, false},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing row, as every row reports from the same two lines.
    EXPECT_EQ(IsInteger(c.text), c.integer) << c.text;
    EXPECT_EQ(IsDouble(c.text), c.dbl) << c.text;
  }
}

TEST(StringUtil, QuotedText) {
  EXPECT_TRUE(IsString("\"abc\""));
  EXPECT_TRUE(IsString("'abc'"));
  // A lone quote passes because one character serves as both the first and the last.
  EXPECT_TRUE(IsString("\""));
  EXPECT_FALSE(IsString("\"abc'"));
  EXPECT_FALSE(IsString(""));
  EXPECT_FALSE(IsString("abc"));
}

TEST(StringUtil, StripKeepsTabs) {
  EXPECT_EQ(Strip("   "), "");
  EXPECT_EQ(Strip("  a b  "), "a b");
  // Only spaces are trimmed: the final space goes, and the tab before it then stops the trimming.
  EXPECT_EQ(Strip("\ta\t "), "\ta\t");
  EXPECT_EQ(Lstrip("  a  "), "a  ");
  EXPECT_EQ(Rstrip("  a  "), "  a");
}

TEST(StringUtil, SplitKeepsEmptyPieces) {
  // The old entry shows that Split replaces the contents of the vector instead of appending to
  // them.
  std::vector<std::string> out{"stale"};
  EXPECT_EQ(Split("a.b.c", ".", out), 3);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ",", out), 3);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
  // Empty input still gives one piece, the empty string, so the count here is 1 and not 0.
  EXPECT_EQ(Split("", ",", out), 1);
  EXPECT_EQ(out, (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a,", ",", out), 2);
  EXPECT_EQ(out, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Split("abc", "::", out), 1);
  // The separator is matched as a whole; splitting at each colon would give three pieces.
  EXPECT_EQ(Split("a::b", "::", out), 2);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("abc", "", out), 1);  // an empty separator must not loop
}

TEST(StringUtil, InvalidPatternLogsAndFails) {
  velk::test::CapturedLog log;
  // The bracket is never closed, so the pattern cannot compile; the caller gets false and a log
  // line, not an exception.
  EXPECT_FALSE(IsMatch("[abc", "a"));
  std::string t = log.text();
  EXPECT_NE(t.find("IsMatch: compile regex error!"), std::string::npos);
  EXPECT_TRUE(IsMatch("^velk.[0-9,a-f]+$", "velk.00158d0001"));
}

TEST(Defer, RunsOnceOnScopeExit) {
  int n = 0;
  {
    velk::util::Defer d([&] { ++n; });
    // The callback must not run on construction, only when the inner scope closes.
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(n, 1);
  { velk::util::Defer empty(nullptr); }
}

TEST(SysUtil, NonBlockAndThreadId) {
  int fds[2];
  // A fatal check, because the descriptors below would be uninitialised if the pipe could not be
  // made.
  ASSERT_EQ(pipe(fds), 0);
  velk::net::SetFdNonBlock(fds[0]);
  // The second call shows that setting the flag again leaves it on, which a toggle would not.
  velk::net::SetFdNonBlock(fds[0]);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  close(fds[0]);
  close(fds[1]);
  // On Linux the main thread's id equals the process id; in any other thread this comparison would
  // fail.
  EXPECT_EQ(velk::util::GetThreadId(), getpid());  // gtest runs in the main thread
}
