// Command line of tirrow.
#pragma once

#include <string>

#include "main/start_options.h"

namespace velk {

// Exit status of a command line that cannot be used: an unknown option, a missing or bad option
// argument, an argument that is not an option.
constexpr int kUsageError = 2;

// Reads the options into `opts`. Returns -1 to go on, 0 after -h or -v/-V (the usage text or the
// version line is printed here), or kUsageError after printing what is wrong and the usage text.
int ParseCommandLine(int argc, char** argv, StartOptions* opts);

void PrintUsage(const char* argv0);

// The directory with exactly one trailing '/'.
std::string WithOneTrailingSlash(const std::string& dir);

}  // namespace velk
