/*
 * Creates a directory path level by level from the top down, unless it already opens as a
 * directory.
 */
#include "components/base/make_dir.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace velk {

bool MakeDirs(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    closedir(d);
    return true;
  }
  std::string norm;
  for (char c : path) {
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm.push_back(c);
  }
  // The closing slash lets the loop reach the last component too: a//b becomes a/b/, which yields
  // a, then a/b.
  if (norm.empty() || norm.back() != '/') norm.push_back('/');

  bool ok = true;
  // Searching from index 1 skips the root slash of an absolute path, which would give an empty
  // component.
  for (size_t pos = norm.find('/', 1); pos != std::string::npos; pos = norm.find('/', pos + 1)) {
    std::string part = norm.substr(0, pos);
    struct stat st;
    if (stat(part.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        printf("unknown error: %s: %s\n", part.c_str(), strerror(errno));
        ok = false;
        break;
      }
      if (mkdir(part.c_str(), 0775) != 0) {
        printf("mkdir: %s failed: %s\n", part.c_str(), strerror(errno));
        ok = false;
        break;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      printf("exist inode: %s, but not dir\n", part.c_str());
      ok = false;
      break;
    }
  }
  if (!ok) printf("make dir: %s failed.\n", path.c_str());
  return ok;
}

}  // namespace velk
