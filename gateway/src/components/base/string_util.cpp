/*
 * Classifies text by regular expression or by its outer characters, trims spaces and cuts text at
 * a separator. The number tests go through IsMatch(), which compiles its pattern anew on each
 * call. No state is kept between calls.
 */
#include "components/base/string_util.h"

#include <regex.h>

#include "components/base/defer.h"
#include "components/base/logger.h"

namespace velk {
namespace util {
namespace string {

// A pattern that does not compile and a match that fails with an error both give false, the same
// as no match; the log tells them apart.
bool IsMatch(const std::string& pattern, const std::string& text) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    VLOGW("compile regex error!");
    return false;
  }
  // Registered after regcomp() has succeeded, so a failed compile frees nothing and each return
  // below frees the expression.
  Defer release([&re] { regfree(&re); });
  int ret = regexec(&re, text.c_str(), 0, nullptr, 0);
  if (ret == 0) return true;
  if (ret == REG_NOMATCH) return false;
  char err[128];
  regerror(ret, &re, err, sizeof(err));
  VLOGW("regex match failed: %s", err);
  return false;
}

bool IsInteger(const std::string& text) { return IsMatch("^[+-]?[0-9]+$", text); }

bool IsDouble(const std::string& text) { return IsMatch("^[+-]?[0-9]+\\.[0-9]+$", text); }

bool IsString(const std::string& text) {
  if (text.empty()) return false;
  char first = text.front();
  char last = text.back();
  return (first == '"' && last == '"') || (first == '\'' && last == '\'');
}

std::string Lstrip(const std::string& text) {
  size_t pos = text.find_first_not_of(' ');
  return pos == std::string::npos ? std::string() : text.substr(pos);
}

std::string Rstrip(const std::string& text) {
  size_t pos = text.find_last_not_of(' ');
  return pos == std::string::npos ? std::string() : text.substr(0, pos + 1);
}

std::string Strip(const std::string& text) { return Lstrip(Rstrip(text)); }

// A separator at either end yields an empty piece: ",a" split at "," gives "" and "a", count 2.
// Empty text gives one empty piece.
int Split(const std::string& text, const std::string& separator, std::vector<std::string>& out) {
  out.clear();
  if (separator.empty()) {  // would never advance; treat the whole text as one piece
    out.push_back(text);
    return 1;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  return static_cast<int>(out.size());
}

}  // namespace string
}  // namespace util
}  // namespace velk
