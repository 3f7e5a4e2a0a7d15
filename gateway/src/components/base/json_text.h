// Byte-level looks at JSON text, before (or instead of) parsing it: which bytes lie inside
// strings, and how deep objects and arrays nest.
#pragma once

#include <cstddef>

namespace velk {

// Fed one byte at a time, tells whether the byte belongs to a string (its quotes included), so
// braces and brackets inside strings are never counted. A backslash escapes exactly the next byte,
// so "C:\\" ends its string and \" does not.
class JsonStringTracker {
 public:
  bool inString(char c) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return true;
    }
    if (c == '"') {
      inString_ = true;
      return true;
    }
    return false;
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

// Deepest nesting of objects and arrays in the text, strings skipped. Text from a peer or a file
// is refused above a limit before it is parsed: the JSON library serialises and compares
// recursively, and "[[[[..." must not be able to exhaust the stack.
size_t JsonNestingDepth(const char* data, size_t length);

}  // namespace velk
