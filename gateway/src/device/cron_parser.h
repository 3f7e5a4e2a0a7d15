// Six-field cron expressions ("second minute hour day-of-month month day-of-week") held as bit
// sets, and the search for the next matching time in UTC. Procedural and allocation-light: it
// allocates with malloc/free only while parsing and reports errors as constant texts, never by
// exceptions, so the schedule tick can call it on every due task.
#pragma once

#include <cstdint>
#include <ctime>

namespace velk {

// Bit v of a field lives in byte v / 8 of that field, at bit position v % 8.
struct CronExpression {
  uint8_t seconds[8];       // 0..59
  uint8_t minutes[8];       // 0..59
  uint8_t hours[3];         // 0..23
  uint8_t daysOfWeek[1];    // 0..6, Sunday 0
  uint8_t daysOfMonth[4];   // 1..31
  uint8_t months[2];        // 0..11, January 0
};
static_assert(sizeof(CronExpression) == 26, "the expression is 26 bytes of bit sets");

enum class CronParseResult { kOk, kInvalid };

// Fills `target` from `text`. Month and weekday names are accepted in either case, "?" stands for
// "*" in the two day fields, numbers follow strtol base 0 (0x.. hexadecimal, a leading 0 octal),
// and a weekday of 7 means Sunday. On kInvalid, `*error` (when `error` is given) points at a
// constant text naming the first fault and the content of `target` is undefined.
CronParseResult parseCronExpression(const char* text, CronExpression* target, const char** error = nullptr);

// The first UTC time strictly after `after` whose second, minute, hour, day of month, day of week
// and month all match `expression`, or -1 when there is none within the next five calendar years
// (an impossible date such as the 30th of February, or an expression with an empty field) or the
// calendar cannot represent the times on the way.
time_t nextCronTime(const CronExpression* expression, time_t after);

}  // namespace velk
