// The runtime's version file in its data directory: one word, the version text, no line break.
#pragma once

#include <string>

namespace rux {
namespace file_utils {

constexpr const char* kDataDir = "/data/local/rux";
constexpr const char* kVersionFileName = "rux_version";

// Makes sure dir is a directory (made owner-only when missing; a file in its place is removed) and
// rewrites dir/rux_version, through a temporary file renamed over it, when its word differs from
// version. False when the directory or the file could not be written.
bool UpdateVersionFile(const std::string& version, const std::string& dir = kDataDir);

// Checks the data directory as the settings store does, with the caller's log tag.
bool EnsureDataDir(const std::string& dir, const char* tag);

}  // namespace file_utils

// The exported crash-reporter switch lands here: crash dumps are not produced.
int EnableCrashDump(int arg1, int arg2, const std::string& text, const std::string& extra, const std::string& module);

}  // namespace rux
