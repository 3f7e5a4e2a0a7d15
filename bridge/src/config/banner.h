// The start-up banner on standard output: program name, version, source branch, build time.
#pragma once

#include <string>

namespace velk {
// The six banner lines, each ended by a newline.
std::string banner_text();
}  // namespace velk

void PrintBasicInformation();
