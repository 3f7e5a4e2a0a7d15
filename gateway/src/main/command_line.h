// Command line of tirrow.
#pragma once

#include <string>

#include "main/start_options.h"

namespace velk {

// Reads the options into `opts`. Returns -1 to go on, or the exit status after -h, -v or a bad
// option (the version or usage text is printed here).
int ParseCommandLine(int argc, char** argv, StartOptions* opts);

void PrintUsage(const char* argv0);

// The directory with exactly one trailing '/'.
std::string WithOneTrailingSlash(const std::string& dir);

}  // namespace velk
