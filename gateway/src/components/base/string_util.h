// Text tests and splitting.
#pragma once

#include <string>
#include <vector>

namespace velk {
namespace util {
namespace string {

// Whether `text` matches the POSIX extended regular expression `pattern`.
bool IsMatch(const std::string& pattern, const std::string& text);
bool IsInteger(const std::string& text);  // optional sign, digits
bool IsDouble(const std::string& text);   // optional sign, digits '.' digits
bool IsString(const std::string& text);   // in matching double or single quotes
std::string Lstrip(const std::string& text);  // leading spaces (not tabs) removed
std::string Rstrip(const std::string& text);
std::string Strip(const std::string& text);
// Clears `out`, appends the pieces between separators (empty pieces kept), returns their count.
int Split(const std::string& text, const std::string& separator, std::vector<std::string>& out);

}  // namespace string
}  // namespace util
}  // namespace velk
