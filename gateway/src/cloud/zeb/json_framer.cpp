/*
 * Scans raw bytes for JSON structure without parsing them: one function finds the first object,
 * the other measures nesting. Both ignore brackets inside strings and step over escaped characters
 * there.
 */
#include "cloud/zeb/json_framer.h"

#include <cstring>

namespace velk {
namespace cloud {

// For xx{"a":1} skipped is 2 and length is 7. The length is set only when the object closes; if
// the data ends first, only skipped is.
FrameScan ScanJsonObject(const char* data, size_t length) {
  FrameScan scan;
  const void* open = length > 0 ? std::memchr(data, '{', length) : nullptr;
  if (open == nullptr) {
    scan.skipped = length;
    return scan;
  }
  scan.skipped = static_cast<size_t>(static_cast<const char*>(open) - data);
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t j = scan.skipped; j < length; ++j) {
    const char c = data[j];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0) {
        scan.length = j - scan.skipped + 1;
        return scan;
      }
    }
  }
  return scan;
}

size_t JsonNestingDepth(const char* data, size_t length) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t j = 0; j < length; ++j) {
    const char c = data[j];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Both bracket kinds count, so {"a":[1]} gives 2. A closing bracket at depth 0 is ignored,
      // as the unsigned depth would wrap around.
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace cloud
}  // namespace velk
