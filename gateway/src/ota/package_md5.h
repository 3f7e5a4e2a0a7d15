// The MD5 check of a downloaded package against the digest the update request named.
#pragma once

#include <string>

namespace velk {

// The 32 lower-case hexadecimal digits of the file's MD5; empty when the file cannot be read.
std::string file_md5_hex(const std::string& path);

// Whether the package at `path` matches `expected` (hexadecimal, either case, surrounding blanks
// ignored). An empty `expected` means the request named no digest and always matches.
bool package_md5_matches(const std::string& path, const std::string& expected);

}  // namespace velk
