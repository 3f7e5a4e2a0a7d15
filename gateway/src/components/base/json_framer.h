// Cuts whole JSON objects out of the bytes that arrive on the hub link. A pure function over
// (bytes, length), so it can be tested and fuzzed apart from the socket.
//
// Bytes before the first '{' are skipped. From there braces are counted outside strings; inside a
// string a backslash escapes exactly the next byte, so "C:\\" ends its string and \" does not.
#pragma once

#include <cstddef>

#include "components/base/json_text.h"

namespace velk {

struct FrameScan {
  size_t skipped = 0;  // bytes before the object (all of them when there is no '{')
  size_t length = 0;   // length of the whole object starting at `skipped`; 0 when it is incomplete
};

FrameScan ScanJsonObject(const char* data, size_t length);

// Nesting allowed in a message from a peer; the deepest real message has fewer than ten levels.
constexpr size_t kMaxJsonNesting = 64;

}  // namespace velk
