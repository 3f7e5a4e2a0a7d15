/*
 * Runs external programs from an argument vector, with no shell in between, and creates directory
 * paths. Both ways of running a command start the child through one spawn helper and then reap it:
 * one discards the output and returns the wait status, the other collects stdout through a pipe
 * and returns the text. The joined command line serves only the log here.
 */
#include "base/utils/shell_util.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/rux_log.h"

extern char** environ;

namespace rux {

namespace {

const char* const kShellUtilTag = "ShellUtil";

// Starts argv with stdout on out_fd (or /dev/null when -1); stdin and stderr on /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow argv's own strings, so argv must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The duplicate on stdout does not inherit close-on-exec, so it survives into the program
    // while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code, so it is copied to errno for callers.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // This is the raw wait status, not the exit code: on Linux a child that exits with 1 gives 256.
  return status;
}

}  // namespace

std::string ShellUtil::Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

int ShellUtil::Execute(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, -1);
  int status = pid < 0 ? -1 : Wait(pid);
  if (status != 0) RUX_LOGE(kShellUtilTag, "ERROR: failed to execute cmd: %s, ret%d", Join(argv).c_str(), status);
  return status;
}

std::string ShellUtil::exe_popen(const std::vector<std::string>& argv) {
  const std::string cmd = Join(argv);
  RUX_LOGD(kShellUtilTag, "exe_popen cmd:[%s]", cmd.c_str());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    RUX_LOGE(kShellUtilTag, "ERROR: failed to popen cmd: %s", cmd.c_str());
    return std::string();
  }
  pid_t pid = Spawn(argv, fds[1]);
  // The parent must drop its write end, or the read loop would never see end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    RUX_LOGE(kShellUtilTag, "ERROR: failed to popen cmd: %s", cmd.c_str());
    return std::string();
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  // Reaping comes after the output is drained: a child blocked on a full pipe would never exit.
  Wait(pid);
  RUX_LOGD(kShellUtilTag, "exe_popen result[%d]: %s", static_cast<int>(out.size()), out.c_str());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int ShellUtil::MakeDir(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Starting at 1 skips a leading slash: "/a/b" makes "/a" at pos 2, then "/a/b" at pos 4, the
  // end.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      int err = errno;
      RUX_LOGE(kShellUtilTag, "failed to mkdir %s: %s", part.c_str(), strerror(err));
      errno = err;
      return -1;
    }
  }
  // EEXIST was accepted above even for a plain file, so the final path is checked here.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    RUX_LOGE(kShellUtilTag, "failed to mkdir %s: not a directory", path.c_str());
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

}  // namespace rux
