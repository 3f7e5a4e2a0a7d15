// Checks on JSON from peers and files: which bytes of a text lie inside strings, how deep objects
// and arrays nest (both before parsing), and numbers taken as ints within range.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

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

// A number from a peer as an int: integers and finite floats within the int range (a float is cut
// toward zero); anything else throws (std::out_of_range, or the JSON library's type_error for a
// value that is not a number), so the caller drops the message instead of converting out of range.
int JsonToInt(const nlohmann::json& value);

}  // namespace velk
