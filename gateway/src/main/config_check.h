// The configuration folder, read and checked once at start-up, so a mistake is told at once and
// in one line instead of at the first device report that needs the file. The folder must exist;
// each file in it is optional (a missing one leaves its feature at its default), but a file that
// is there must be readable and of its form. The components still read their files themselves.
#pragma once

#include <string>

namespace velk {

// "" when the folder and every file present are usable; else one line naming the folder or file
// (and key) and what is wrong and expected. `configDir` ends in '/'.
std::string CheckConfiguration(const std::string& configDir);

}  // namespace velk
