// Cuts whole JSON objects out of the bytes that arrive on the hub link. A pure function over
// (bytes, length), so it can be tested and fuzzed apart from the socket.
//
// Bytes before the first '{' are skipped. From there braces are counted outside strings; inside a
// string a backslash escapes exactly the next byte, so "C:\\" ends its string and \" does not.
#pragma once

#include <cstddef>

namespace velk {
namespace cloud {

struct FrameScan {
  size_t skipped = 0;  // bytes before the object (all of them when there is no '{')
  size_t length = 0;   // length of the whole object starting at `skipped`; 0 when it is incomplete
};

FrameScan ScanJsonObject(const char* data, size_t length);

// Deepest nesting of objects and arrays in the text (strings skipped the same way). Messages are
// refused above a small limit before they are parsed: the JSON library serialises recursively,
// and a peer must not be able to exhaust the stack with "[[[[...".
size_t JsonNestingDepth(const char* data, size_t length);

// Nesting allowed in a message from a peer; the deepest real message has fewer than ten levels.
constexpr size_t kMaxJsonNesting = 64;

}  // namespace cloud
}  // namespace velk
