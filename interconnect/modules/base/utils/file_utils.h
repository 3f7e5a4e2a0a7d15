// The runtime's version file in its data directory: one word, the version text, no line break.
#pragma once

#include <string>

namespace rux {
namespace file_utils {

constexpr const char* kDataDir = "/data/local/rux";
constexpr const char* kVersionFileName = "rux_version";

// Makes sure dir is a directory (made owner-only when missing) and rewrites dir/rux_version, through
// a temporary file renamed over it, when its word differs from version. False when something other
// than a directory sits at dir (it is left alone), or the directory or the file could not be written.
bool UpdateVersionFile(const std::string& version, const std::string& dir = kDataDir);

// Checks the data directory as the settings store does, with the caller's log tag: true when it is
// a directory or was made; false, touching nothing, when something else sits at its path.
bool EnsureDataDir(const std::string& dir, const char* tag);

// True when something that is not a directory (a file, a device, a dangling link) sits at dir.
bool TakenByOther(const std::string& dir);

}  // namespace file_utils

// The exported crash-reporter switch lands here: crash dumps are not produced.
int EnableCrashDump(int arg1, int arg2, const std::string& text, const std::string& extra, const std::string& module);

}  // namespace rux
