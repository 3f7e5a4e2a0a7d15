// Text routines that the six-field cron-expression parser applies to an expression before it
// reads the fields: upper-casing, and replacing month or weekday names by their ordinals. Both
// work on NUL-terminated byte strings; results are allocated with malloc and freed by the caller.
#pragma once

#include <cstddef>

namespace velk {

// Upper-cases the ASCII letters of `text` in place; 0, or 1 (nothing done) when `text` is null.
int upcaseText(char* text);

// A new copy of `text` in which every occurrence of names[i] is replaced by the decimal i, for
// i = 0 .. count-1 in that order; null when `text` is null, `count` is 0 or an allocation fails.
// A null or empty name is never searched for (it would match at every position).
char* substituteOrdinals(const char* text, const char* const* names, size_t count);

}  // namespace velk
