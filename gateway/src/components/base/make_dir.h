#pragma once

#include <string>

namespace velk {

// Creates `path` and its missing parents (mode 0775), like mkdir -p. On failure prints why on
// standard output and returns false.
bool MakeDirs(const std::string& path);

}  // namespace velk
