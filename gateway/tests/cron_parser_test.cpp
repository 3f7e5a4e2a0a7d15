// Cron expressions: parse errors and next matching times, with every "now" given by the test.
#include "device/cron_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace velk {
namespace {

// "YYYY-MM-DD hh:mm:ss" in UTC as seconds; an independent reading from the one under test.
time_t Utc(const char* text) {
  struct tm c;
  std::memset(&c, 0, sizeof(c));
  const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &c);
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  return timegm(&c);
}

std::string UtcText(time_t t) {
  if (t == -1) return "none";
  struct tm c;
  gmtime_r(&t, &c);
  char out[32];
  strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &c);
  return out;
}

struct ParseErrorCase {
  const char* text;
  const char* error;
};

TEST(CronParser, RejectsMalformedExpressionsWithTheirError) {
  const std::string tooLong = "0 0 0 * * *" + std::string(300, ' ');
  const ParseErrorCase cases[] = {
      {"* * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {"* * * * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {"   ", "Invalid number of fields, expression must consist of 6 fields"},
      {tooLong.c_str(), "Invalid number of fields, expression must consist of 6 fields"},
      {"0 0 24 * * *", "Specified range exceeds maximum"},
      {"0 0 0 * 13 *", "Specified range exceeds maximum"},
      {"0 0 0 * * 8", "Specified range exceeds maximum"},
      {"0 0 0 0 * *", "Specified range is less than minimum"},
      {"0 0 0 * foo *", "Specified range is less than minimum"},  // the placeholder name reads as 0
      {"5-1 * * * * *", "Specified range start exceeds range end"},
      {"*/0 * * * * *", "Incrementer may not be zero"},
      {"*/x * * * * *", "Unsigned integer parse error 4"},
      {"*/-1 * * * * *", "Unsigned integer parse error 4"},
      {"1/2/3 * * * * *", "Incrementer must have two fields"},
      {"5/ * * * * *", "Incrementer must have two fields"},
      {"1-2-3 * * * * *", "Specified range requires two fields"},
      {"1- * * * * *", "Specified range requires two fields"},
      {"a-5 * * * * *", "Unsigned integer parse error 2"},
      {"0 0 0 * * MON-XYZ", "Unsigned integer parse error 3"},
      {"08 * * * * *", "Unsigned integer parse error 1"},  // a leading 0 means octal
      {"99999999999999999999 * * * * *", "Unsigned integer parse error 1"},
      {"0 0 0 ? ? *", "Unsigned integer parse error 1"},  // "?" only stands in the day fields
      {",, * * * * *", "Comma split error"},
  };
  for (const ParseErrorCase& c : cases) {
    CronExpression e;
    const char* error = nullptr;
    EXPECT_EQ(parseCronExpression(c.text, &e, &error), CronParseResult::kInvalid) << c.text;
    EXPECT_STREQ(error, c.error) << c.text;
  }
}

TEST(CronParser, MissingTextOrTargetIsAnErrorAndTheErrorOutIsOptional) {
  CronExpression e;
  const char* error = nullptr;
  EXPECT_EQ(parseCronExpression(nullptr, &e, &error), CronParseResult::kInvalid);
  EXPECT_STREQ(error, "Invalid NULL expression");
  EXPECT_EQ(parseCronExpression("* * * * * *", nullptr, &error), CronParseResult::kInvalid);
  EXPECT_STREQ(error, "Invalid NULL target");
  EXPECT_EQ(parseCronExpression("* * * * *", &e), CronParseResult::kInvalid);
  EXPECT_EQ(parseCronExpression("* * * * * *", &e, &error), CronParseResult::kOk);
  EXPECT_EQ(error, nullptr);
}

struct NextCase {
  const char* expression;
  const char* after;
  const char* next;  // "none" for -1
};

TEST(CronParser, NextTimeIsTheFirstMatchStrictlyAfterTheGivenTime) {
  const NextCase cases[] = {
      // Weekdays at noon: over a weekend, and never the given time itself.
      {"0 0 12 * * MON-FRI", "2026-12-11 12:00:00", "2026-12-14 12:00:00"},
      {"0 0 12 * * MON-FRI", "2026-12-14 11:59:59", "2026-12-14 12:00:00"},
      {"0 0 12 * * mon-fri", "2026-12-14 12:00:00", "2026-12-15 12:00:00"},
      // Every 15 seconds, carrying through minute, day and year.
      {"*/15 * * * * *", "2026-12-14 12:00:07", "2026-12-14 12:00:15"},
      {"*/15 * * * * *", "2026-12-14 12:00:45", "2026-12-14 12:01:00"},
      {"*/15 * * * * *", "2026-12-31 23:59:45", "2027-01-01 00:00:00"},
      // Month names in either case, "?" for any day.
      {"0 0 0 1 JAN,jul ?", "2026-01-01 00:00:00", "2026-07-01 00:00:00"},
      {"0 0 0 1 JAN,jul ?", "2026-07-02 08:00:00", "2027-01-01 00:00:00"},
      // 7 is Sunday; "?" stands for any day of the month too.
      {"0 0 0 * * 7", "2026-12-14 10:00:00", "2026-12-20 00:00:00"},
      {"0 0 12 ? * MON", "2026-12-14 12:00:00", "2026-12-21 12:00:00"},
      // Hexadecimal second, octal minute, stepped hour range.
      {"0x0A 010 1-5/2 * * *", "2026-12-14 03:08:10", "2026-12-14 05:08:10"},
      {"0x0A 010 1-5/2 * * *", "2026-12-14 05:08:10", "2026-12-15 01:08:10"},
      // A stepped single start runs to the top of the field.
      {"0 50/5 * * * *", "2026-12-14 10:56:00", "2026-12-14 11:50:00"},
      // A tab inside a field is dropped: the hour reads 12, not a seventh field.
      {"0 0 1\t2 * * *", "2026-12-14 00:00:00", "2026-12-14 12:00:00"},
      // Months without the day are skipped; moving into February never overflows the 31st.
      {"0 0 0 31 * ?", "2026-02-01 00:00:00", "2026-03-31 00:00:00"},
      {"0 0 0 31 * ?", "2026-04-01 00:00:00", "2026-05-31 00:00:00"},
      {"0 0 0 * FEB ?", "2025-01-31 12:00:00", "2025-02-01 00:00:00"},
      {"0 0 0 29 2 ?", "2025-03-01 00:00:00", "2028-02-29 00:00:00"},
      // The search looks up to four years past the start year: 2096 is found from 2092, 2104
      // (2100 is no leap year) not from 2099.
      {"0 0 0 29 2 ?", "2092-03-01 00:00:00", "2096-02-29 00:00:00"},
      {"0 0 0 29 2 ?", "2099-03-01 00:00:00", "none"},
      // Friday the 13th more than a year away: a walk of 366 days that lands on the 14th again
      // has not found a match.
      {"0 0 0 13 * FRI", "2027-08-14 00:00:00", "2028-10-13 00:00:00"},
      // Impossible dates.
      {"0 0 0 30 FEB ?", "2026-12-14 00:00:00", "none"},
      {"0 0 0 31 APR,JUN ?", "2026-12-14 00:00:00", "none"},
  };
  for (const NextCase& c : cases) {
    CronExpression e;
    const char* error = nullptr;
    ASSERT_EQ(parseCronExpression(c.expression, &e, &error), CronParseResult::kOk) << c.expression << ": " << error;
    EXPECT_EQ(UtcText(nextCronTime(&e, Utc(c.after))), c.next) << c.expression << " after " << c.after;
  }
}

TEST(CronParser, EmptyExpressionNeverMatches) {
  CronExpression e;
  std::memset(&e, 0, sizeof(e));
  EXPECT_EQ(nextCronTime(&e, Utc("2026-12-14 00:00:00")), -1);
  EXPECT_EQ(nextCronTime(nullptr, Utc("2026-12-14 00:00:00")), -1);
}

// Successive calls walk the schedule one match at a time, the way a schedule tick uses it.
TEST(CronParser, RepeatedCallsVisitEveryMatchOnce) {
  CronExpression e;
  ASSERT_EQ(parseCronExpression("0 0,30 9-10 * * SAT,sun", &e), CronParseResult::kOk);
  time_t t = Utc("2026-12-18 23:00:00");  // a Friday
  const char* expected[] = {"2026-12-19 09:00:00", "2026-12-19 09:30:00", "2026-12-19 10:00:00",
                            "2026-12-19 10:30:00", "2026-12-20 09:00:00", "2026-12-20 09:30:00",
                            "2026-12-20 10:00:00", "2026-12-20 10:30:00", "2026-12-26 09:00:00"};
  for (const char* next : expected) {
    t = nextCronTime(&e, t);
    EXPECT_EQ(UtcText(t), next);
  }
}

}  // namespace
}  // namespace velk
