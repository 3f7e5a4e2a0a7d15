#include "device/cron_parser.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/cron_text.h"

namespace velk {

namespace {

// ---------------------------------------------------------------------------------------------
// Token lists

// Texts handed to the splitter must end within this many bytes (terminator included).
constexpr size_t kMaxSplitText = 256;

struct TokenList {
  char** items = nullptr;
  size_t count = 0;
};

void FreeTokens(TokenList* list) {
  for (size_t i = 0; i < list->count; ++i) std::free(list->items[i]);
  std::free(list->items);
  list->items = nullptr;
  list->count = 0;
}

// Splits `text` at `delimiter` into tokens with every white-space character removed; empty
// tokens are dropped. False (nothing to free) when the text is too long, an allocation fails or
// no token remains.
bool CronSplit(const char* text, char delimiter, TokenList* out) {
  *out = TokenList{};
  const size_t length = strnlen(text, kMaxSplitText);
  if (length >= kMaxSplitText) return false;
  // A token holds at least one character and is followed by a delimiter or the end.
  out->items = static_cast<char**>(std::malloc((length / 2 + 1) * sizeof(char*)));
  if (out->items == nullptr) return false;
  const char* start = text;
  for (;;) {
    const char* stop = start;
    while (*stop != '\0' && *stop != delimiter) ++stop;
    char* token = static_cast<char*>(std::malloc(static_cast<size_t>(stop - start) + 1));
    if (token == nullptr) {
      FreeTokens(out);
      return false;
    }
    char* w = token;
    for (const char* r = start; r < stop; ++r) {
      if (std::isspace(static_cast<unsigned char>(*r)) == 0) *w++ = *r;
    }
    *w = '\0';
    if (w == token) {
      std::free(token);
    } else {
      out->items[out->count++] = token;
    }
    if (*stop == '\0') break;
    start = stop + 1;
  }
  if (out->count == 0) {
    FreeTokens(out);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field parsing

void SetBit(uint8_t* bits, unsigned value) { bits[value / 8] = static_cast<uint8_t>(bits[value / 8] | (1u << (value % 8))); }
void ClearBit(uint8_t* bits, unsigned value) { bits[value / 8] = static_cast<uint8_t>(bits[value / 8] & ~(1u << (value % 8))); }
bool GetBit(const uint8_t* bits, unsigned value) { return (bits[value / 8] & (1u << (value % 8))) != 0; }

// strtol with base 0, so "0x" prefixes read as hexadecimal and a leading 0 as octal ("08" fails).
bool CronParseUint(const char* text, unsigned long* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  if (errno == ERANGE || end == text || *end != '\0' || value < 0) return false;
  *out = static_cast<unsigned long>(value);
  return true;
}

// The inclusive range an element ("*", "a-b" or "v") names within [min, max); null or an error.
const char* CronFieldRange(const char* element, unsigned min, unsigned max, unsigned long* start, unsigned long* end) {
  if (std::strcmp(element, "*") == 0) {
    *start = min;
    *end = max - 1;
    return nullptr;
  }
  if (std::strchr(element, '-') != nullptr) {
    TokenList parts;
    if (!CronSplit(element, '-', &parts)) return "Specified range requires two fields";
    const char* error = nullptr;
    if (parts.count != 2) {
      error = "Specified range requires two fields";
    } else if (!CronParseUint(parts.items[0], start)) {
      error = "Unsigned integer parse error 2";
    } else if (!CronParseUint(parts.items[1], end)) {
      error = "Unsigned integer parse error 3";
    }
    FreeTokens(&parts);
    if (error != nullptr) return error;
  } else {
    if (!CronParseUint(element, start)) return "Unsigned integer parse error 1";
    *end = *start;
  }
  if (*start >= max || *end >= max) return "Specified range exceeds maximum";
  if (*start < min || *end < min) return "Specified range is less than minimum";
  if (*end < *start) return "Specified range start exceeds range end";
  return nullptr;
}

// "range/step": the first part names where the run starts ("5/15" runs to the top of the field).
const char* CronStepHits(const TokenList& parts, uint8_t* bits, unsigned min, unsigned max) {
  if (parts.count != 2) return "Incrementer must have two fields";
  unsigned long start = 0;
  unsigned long end = 0;
  const char* error = CronFieldRange(parts.items[0], min, max, &start, &end);
  if (error != nullptr) return error;
  if (std::strchr(parts.items[0], '-') == nullptr) end = max - 1;
  unsigned long step = 0;
  if (!CronParseUint(parts.items[1], &step)) return "Unsigned integer parse error 4";
  if (step == 0) return "Incrementer may not be zero";
  for (unsigned long v = start; v <= end; v += step) SetBit(bits, static_cast<unsigned>(v));
  return nullptr;
}

// One element of a comma list: a range, or a range with a step ("a-b/s", "*/s", "a/s").
const char* CronElementHits(const char* element, uint8_t* bits, unsigned min, unsigned max) {
  if (std::strchr(element, '/') != nullptr) {
    TokenList parts;
    if (!CronSplit(element, '/', &parts)) return "Incrementer must have two fields";
    const char* error = CronStepHits(parts, bits, min, max);
    FreeTokens(&parts);
    return error;
  }
  unsigned long start = 0;
  unsigned long end = 0;
  const char* error = CronFieldRange(element, min, max, &start, &end);
  if (error != nullptr) return error;
  for (unsigned long v = start; v <= end; ++v) SetBit(bits, static_cast<unsigned>(v));
  return nullptr;
}

const char* CronFieldHits(const char* token, uint8_t* bits, unsigned min, unsigned max) {
  TokenList elements;
  if (!CronSplit(token, ',', &elements)) return "Comma split error";
  const char* error = nullptr;
  for (size_t i = 0; i < elements.count && error == nullptr; ++i) {
    error = CronElementHits(elements.items[i], bits, min, max);
  }
  FreeTokens(&elements);
  return error;
}

// Entry 0 is a placeholder so that the months' indexes are their numbers.
const char* const kMonthNames[] = {"FOO", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const char* ParseMonths(char* token, uint8_t* months) {
  upcaseText(token);
  char* numbers = substituteOrdinals(token, kMonthNames, sizeof(kMonthNames) / sizeof(kMonthNames[0]));
  if (numbers == nullptr) return "Invalid month format";
  uint8_t oneBased[2] = {0, 0};
  const char* error = CronFieldHits(numbers, oneBased, 1, 13);
  std::free(numbers);
  if (error != nullptr) return error;
  for (unsigned v = 1; v <= 12; ++v) {
    if (GetBit(oneBased, v)) SetBit(months, v - 1);
  }
  return nullptr;
}

const char* ParseDaysOfWeek(char* token, uint8_t* days) {
  upcaseText(token);
  char* numbers = substituteOrdinals(token, kDayNames, sizeof(kDayNames) / sizeof(kDayNames[0]));
  if (numbers == nullptr) return "Invalid day format";
  const char* error = CronFieldHits(numbers, days, 0, 8);
  std::free(numbers);
  if (error != nullptr) return error;
  if (GetBit(days, 7)) {  // 7 is Sunday as well
    ClearBit(days, 7);
    SetBit(days, 0);
  }
  return nullptr;
}

const char* ParseFields(TokenList* fields, CronExpression* target) {
  char** f = fields->items;
  const char* error = nullptr;
  if ((error = CronFieldHits(f[0], target->seconds, 0, 60)) != nullptr) return error;
  if ((error = CronFieldHits(f[1], target->minutes, 0, 60)) != nullptr) return error;
  if ((error = CronFieldHits(f[2], target->hours, 0, 24)) != nullptr) return error;
  const char* day = std::strcmp(f[3], "?") == 0 ? "*" : f[3];
  if ((error = CronFieldHits(day, target->daysOfMonth, 1, 32)) != nullptr) return error;
  if ((error = ParseMonths(f[4], target->months)) != nullptr) return error;
  char anyDay[] = "*";
  return ParseDaysOfWeek(std::strcmp(f[5], "?") == 0 ? anyDay : f[5], target->daysOfWeek);
}

// ---------------------------------------------------------------------------------------------
// Next-time search over a broken-down UTC record

enum CalendarField { kSecond = 0, kMinute, kHour, kDayOfWeek, kDayOfMonth, kMonth, kYear };

// Years the search may run past the start year before it gives up.
constexpr int kSearchYears = 5;
// Days the day step walks before it lets the search start over.
constexpr int kMaxDaySteps = 366;

struct FieldList {
  CalendarField items[7] = {};
  int count = 0;
  void add(CalendarField f) {
    if (count < 7) items[count++] = f;
  }
};

int* FieldOf(struct tm* c, CalendarField f) {
  switch (f) {
    case kSecond: return &c->tm_sec;
    case kMinute: return &c->tm_min;
    case kHour: return &c->tm_hour;
    case kDayOfWeek: return &c->tm_wday;  // recomputed from the date by every renormalisation
    case kDayOfMonth: return &c->tm_mday;
    case kMonth: return &c->tm_mon;
    case kYear: return &c->tm_year;
  }
  return &c->tm_sec;
}

int MinimumOf(CalendarField f) { return f == kDayOfMonth ? 1 : 0; }

void AddTo(struct tm* c, CalendarField f, int amount) {
  // A day of the week moves with the date.
  *FieldOf(c, f == kDayOfWeek ? kDayOfMonth : f) += amount;
}

void ResetAll(struct tm* c, const FieldList& fields) {
  for (int i = 0; i < fields.count; ++i) *FieldOf(c, fields.items[i]) = MinimumOf(fields.items[i]);
}

// Brings every field back into range and recomputes the weekday; false when the calendar cannot
// represent the time.
bool Renormalise(struct tm* c) {
  c->tm_isdst = 0;
  return timegm(c) != -1;
}

int NextSetBit(const uint8_t* bits, int max, int from) {
  for (int v = from; v < max; ++v) {
    if (GetBit(bits, static_cast<unsigned>(v))) return v;
  }
  return -1;
}

// Moves field `f` to its first allowed value at or after its current `value`, carrying into
// `carry` when there is none. Lower fields named in `resets` go to their minimum in the same
// renormalisation as the field itself, so that moving the month never overflows a day of month
// that the new month lacks (the 31st into February).
bool CronFindNext(const uint8_t* bits, int max, int value, CalendarField f, CalendarField carry, const FieldList& resets,
                  struct tm* c, int* out) {
  int next = NextSetBit(bits, max, value);
  if (next == value) {
    *out = value;
    return true;
  }
  if (next < 0) {
    AddTo(c, carry, 1);
    *FieldOf(c, f) = MinimumOf(f);
    ResetAll(c, resets);
    if (!Renormalise(c)) return false;
    next = NextSetBit(bits, max, 0);
    if (next < 0) next = 0;
    if (next == value) {
      *out = next;
      return true;
    }
  }
  *FieldOf(c, f) = next;
  ResetAll(c, resets);
  if (!Renormalise(c)) return false;
  *out = next;
  return true;
}

bool DayMatches(const CronExpression* e, const struct tm* c) {
  return GetBit(e->daysOfMonth, static_cast<unsigned>(c->tm_mday)) && GetBit(e->daysOfWeek, static_cast<unsigned>(c->tm_wday));
}

bool Matches(const CronExpression* e, const struct tm* c) {
  return GetBit(e->seconds, static_cast<unsigned>(c->tm_sec)) && GetBit(e->minutes, static_cast<unsigned>(c->tm_min)) &&
         GetBit(e->hours, static_cast<unsigned>(c->tm_hour)) && DayMatches(e, c) &&
         GetBit(e->months, static_cast<unsigned>(c->tm_mon));
}

bool FieldEmpty(const uint8_t* bits, int min, int max) {
  for (int v = min; v < max; ++v) {
    if (GetBit(bits, static_cast<unsigned>(v))) return false;
  }
  return true;
}

// A parsed expression sets at least one bit per field; the all-zero expression (or any other
// with an empty field) can never match, and the search would otherwise step through it.
bool CanMatch(const CronExpression* e) {
  return !FieldEmpty(e->seconds, 0, 60) && !FieldEmpty(e->minutes, 0, 60) && !FieldEmpty(e->hours, 0, 24) &&
         !FieldEmpty(e->daysOfWeek, 0, 7) && !FieldEmpty(e->daysOfMonth, 1, 32) && !FieldEmpty(e->months, 0, 12);
}

// Moves `c` forward to the first matching time at or after it. A field that moves restarts the
// search from the seconds, so every restart begins at a later time; the search gives up once it
// runs beyond the years allowed after `startYear`.
bool CronNextSearch(const CronExpression* e, struct tm* c, int startYear) {
  const FieldList none;
  for (;;) {
    if (c->tm_year - startYear >= kSearchYears) return false;
    FieldList resets;
    int v = 0;

    const int second = c->tm_sec;
    if (!CronFindNext(e->seconds, 60, second, kSecond, kMinute, none, c, &v)) return false;
    if (v == second) resets.add(kSecond);

    const int minute = c->tm_min;
    if (!CronFindNext(e->minutes, 60, minute, kMinute, kHour, resets, c, &v)) return false;
    if (v != minute) continue;
    resets.add(kMinute);

    const int hour = c->tm_hour;
    if (!CronFindNext(e->hours, 24, hour, kHour, kDayOfWeek, resets, c, &v)) return false;
    if (v != hour) continue;
    resets.add(kHour);

    const int day = c->tm_mday;
    for (int steps = 0; !DayMatches(e, c) && steps < kMaxDaySteps; ++steps) {
      AddTo(c, kDayOfMonth, 1);
      ResetAll(c, resets);
      if (!Renormalise(c)) return false;
    }
    // A walk that ran out of steps on a day with the same number has still not matched.
    if (c->tm_mday != day || !DayMatches(e, c)) continue;
    resets.add(kDayOfMonth);

    const int month = c->tm_mon;
    if (!CronFindNext(e->months, 12, month, kMonth, kYear, resets, c, &v)) return false;
    if (v != month) continue;
    return true;
  }
}

}  // namespace

CronParseResult parseCronExpression(const char* text, CronExpression* target, const char** error) {
  const char* failure = nullptr;
  if (text == nullptr) {
    failure = "Invalid NULL expression";
  } else if (target == nullptr) {
    failure = "Invalid NULL target";
  } else {
    TokenList fields;
    if (!CronSplit(text, ' ', &fields)) {
      failure = "Invalid number of fields, expression must consist of 6 fields";
    } else {
      if (fields.count != 6) {
        failure = "Invalid number of fields, expression must consist of 6 fields";
      } else {
        std::memset(target, 0, sizeof(*target));
        failure = ParseFields(&fields, target);
      }
      FreeTokens(&fields);
    }
  }
  if (error != nullptr) *error = failure;
  return failure == nullptr ? CronParseResult::kOk : CronParseResult::kInvalid;
}

time_t nextCronTime(const CronExpression* expression, time_t after) {
  if (expression == nullptr || !CanMatch(expression)) return -1;
  struct tm c;
  if (gmtime_r(&after, &c) == nullptr) return -1;
  const time_t start = timegm(&c);
  if (start == -1) return -1;
  const int startYear = c.tm_year;
  if (!CronNextSearch(expression, &c, startYear)) return -1;
  time_t found = timegm(&c);
  if (found == start) {
    // The given time matches itself; the next match lies after it.
    c.tm_sec += 1;
    if (!Renormalise(&c) || !CronNextSearch(expression, &c, startYear)) return -1;
    found = timegm(&c);
  }
  if (found == -1 || !Matches(expression, &c)) return -1;
  return found;
}

}  // namespace velk
