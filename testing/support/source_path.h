// The absolute path of a source file, from its __FILE__.
//
// A compiler cache that shares objects between checkouts (ccache with base_dir) hands the compiler
// paths relative to the folder it compiles in, so __FILE__ may be relative: to the build folder
// (Ninja) or to a folder one level below it (make). A test or benchmark program lies one level
// below the build folder (<build>/tests, <build>/bin), so the file is looked for from there.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

inline std::string source_path(const char *file)
{
    std::string path = file;
    if (!path.empty() && path[0] == '/') return path;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return path;
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));  // <build>/tests or <build>/bin
    for (const std::string &base : {dir.substr(0, dir.rfind('/')), dir}) {
        char real[PATH_MAX];
        if (realpath((base + "/" + path).c_str(), real) != nullptr) return real;
    }
    return path;
}
