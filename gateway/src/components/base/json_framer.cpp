/*
 * Finds the first whole object in a buffer in one forward pass, without copying or parsing.
 */
#include "components/base/json_framer.h"

#include <cstring>

namespace velk {

FrameScan ScanJsonObject(const char* data, size_t length) {
  FrameScan scan;
  const void* open = length > 0 ? std::memchr(data, '{', length) : nullptr;
  if (open == nullptr) {
    scan.skipped = length;
    return scan;
  }
  scan.skipped = static_cast<size_t>(static_cast<const char*>(open) - data);
  size_t depth = 0;
  JsonStringTracker strings;
  // Starting on the brace itself makes depth 1 before a '}' can lower it.
  for (size_t j = scan.skipped; j < length; ++j) {
    const char c = data[j];
    if (strings.inString(c)) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0) {
        // In ab{"x":{}} the last brace is at 9, so the length is 9 - 2 + 1 = 8.
        scan.length = j - scan.skipped + 1;
        return scan;
      }
    }
  }
  return scan;
}

}  // namespace velk
