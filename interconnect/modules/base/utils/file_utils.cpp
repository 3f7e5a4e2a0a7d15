/*
 * Keeps the version file current without exposing a half-written one: the directory is checked or
 * made first, an unchanged version ends the work early, and otherwise the text goes to a
 * neighbouring temporary file that is renamed over the old one. Write results gather in one flag,
 * and a failure deletes the temporary file. The crash-dump entry point just logs and returns 0.
 */
#include "base/utils/file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/log/rux_log.h"
#include "base/utils/shell_util.h"

namespace rux {
namespace file_utils {

namespace {
const char* const kFileUtilsTag = "file_utils";
}

bool EnsureDataDir(const std::string& dir, const char* tag) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    // Whatever sits there was put there by someone else: it is never removed to make room.
    RUX_LOGE(tag, "%s exists but NOT directory", dir.c_str());
    return false;
  } else {
    RUX_LOGI(tag, "%s not exists", dir.c_str());
  }
  if (ShellUtil::MakeDir(dir, 0700) != 0) {
    RUX_LOGE(tag, "mkdir:%s for setting error:%d", dir.c_str(), errno);
    return false;
  }
  return true;
}

bool TakenByOther(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory here.
  if (stat(dir.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return lstat(dir.c_str(), &st) == 0;  // a link to nowhere: making the directory would fail too
}

bool UpdateVersionFile(const std::string& version, const std::string& dir) {
  const std::string path = dir + "/" + kVersionFileName;
  if (!EnsureDataDir(dir, kFileUtilsTag)) return false;
  {
    std::ifstream in(path);
    std::string word;
    if (in && (in >> word) && word == version) {
      RUX_LOGD(kFileUtilsTag, "rux version no change, ignore save");
      return true;
    }
  }
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ok = write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
    // The call stands left of && so that it runs even after a short write: the descriptor still
    // gets closed, and an earlier failure keeps ok false.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
  }
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    RUX_LOGE(kFileUtilsTag, "cannot save rux version:%s", strerror(errno));
    unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace file_utils

int EnableCrashDump(int, int, const std::string&, const std::string&, const std::string&) {
  RUX_LOGW("crash", "Crash dump not enabled");
  return 0;
}

}  // namespace rux
