#include "device/cron_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velk {

int upcaseText(char* text) {
  if (text == nullptr) return 1;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return 0;
}

namespace {

// A copy of `text` with every non-overlapping occurrence of `name` replaced by `digits`; a copy
// unchanged when the name is null or empty. Null when the allocation fails.
char* ReplaceAll(const char* text, const char* name, const char* digits) {
  const size_t textLen = std::strlen(text);
  const size_t digitsLen = std::strlen(digits);
  const size_t nameLen = name == nullptr ? 0 : std::strlen(name);
  size_t occurrences = 0;
  if (nameLen > 0) {
    for (const char* p = std::strstr(text, name); p != nullptr; p = std::strstr(p + nameLen, name)) ++occurrences;
  }
  const size_t size = textLen - occurrences * nameLen + occurrences * digitsLen + 1;
  char* out = static_cast<char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  char* w = out;
  const char* r = text;
  if (nameLen > 0) {
    for (const char* p = std::strstr(r, name); p != nullptr; p = std::strstr(r, name)) {
      std::memcpy(w, r, static_cast<size_t>(p - r));
      w += p - r;
      std::memcpy(w, digits, digitsLen);
      w += digitsLen;
      r = p + nameLen;
    }
  }
  std::memcpy(w, r, std::strlen(r) + 1);
  return out;
}

}  // namespace

char* substituteOrdinals(const char* text, const char* const* names, size_t count) {
  char* current = nullptr;  // owned once the first step made it
  const char* input = text;
  for (size_t i = 0; i < count; ++i) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof(digits), "%zu", i);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(digits)) {
      std::free(current);
      return nullptr;
    }
    char* next = input == nullptr ? nullptr : ReplaceAll(input, names == nullptr ? nullptr : names[i], digits);
    std::free(current);
    if (next == nullptr) return nullptr;
    current = next;
    input = current;
  }
  return current;
}

}  // namespace velk
