#include "components/base/json_text.h"

namespace velk {

size_t JsonNestingDepth(const char* data, size_t length) {
  JsonStringTracker strings;
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t j = 0; j < length; ++j) {
    const char c = data[j];
    if (strings.inString(c)) continue;
    if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace velk
