// A scratch directory for one test: made fresh below /tmp, removed with everything in it at the
// end (without a shell). Shared by the programs' C++ tests; include as
// "testing/support/temp_dir.h".
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace test_support {

// Makes "/tmp/<prefix>-XXXXXX" and returns its path; empty when it could not be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return std::string();
  }
  return std::string(buf.data());
}

// Removes a directory and everything below it; symbolic links are removed, never followed.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Both around one scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test") : path_(MakeTempDir(prefix)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support
