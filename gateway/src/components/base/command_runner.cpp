/*
 * Runs commands as child processes without a shell and reports how they ended. Calls go to a
 * replaceable global runner, whose base class supplies the background variants, run() or
 * runInput() on a detached thread, and refusing defaults for the piped ones. The process runner's
 * methods share one path: reject an empty command, set up a pipe where needed, spawn, then wait,
 * so that a started child is reaped.
 */
#include "components/base/command_runner.h"

#include <errno.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "components/base/logger.h"

extern char** environ;

namespace velk {
namespace util {
namespace {
ProcessRunner g_process_runner;
std::atomic<CommandRunner*> g_runner{&g_process_runner};
}  // namespace

CommandRunner& CommandRunner::get() { return *g_runner.load(std::memory_order_acquire); }

void CommandRunner::set(CommandRunner* runner) {
  g_runner.store(runner ? runner : &g_process_runner, std::memory_order_release);
}

void CommandRunner::start(const std::vector<std::string>& argv) {
  // The thread has its own copy of argv but only borrows this runner, which must outlive the
  // command.
  std::thread([this, argv] { run(argv); }).detach();
}

int CommandRunner::runOutput(const std::vector<std::string>&, std::string* output, size_t) {
  if (output) output->clear();
  return -1;
}

int CommandRunner::runInput(const std::vector<std::string>&, const std::string&) { return -1; }

void CommandRunner::startInput(const std::vector<std::string>& argv, const std::string& input) {
  std::thread([this, argv, input] { runInput(argv, input); }).detach();
}

namespace {
int WaitStatus(pid_t pid, const char* name) {
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay a zombie and its
  // status be lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      VLOGE("waitpid %s fail, errno:%d", name, errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts argv[0] (looked up on PATH) with the argument vector, never a shell; with fd >= 0 the
// child gets it as its descriptor target_fd. The pid, or -1 after a log line.
pid_t Spawn(const std::vector<std::string>& argv, int fd, int target_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the text of argv, so argv must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps only
  // target_fd.
  if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target_fd);
  pid_t pid;
  // The error number is the return value here, not errno.
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    VLOGE("run %s fail, errno:%d", args[0], err);
    return -1;
  }
  return pid;
}

bool EmptyCommand(const std::vector<std::string>& argv) {
  if (!argv.empty() && !argv[0].empty()) return false;
  VLOGE("empty command");
  return true;
}
}  // namespace

int ProcessRunner::runOutput(const std::vector<std::string>& argv, std::string* output, size_t limit) {
  if (output) output->clear();
  if (EmptyCommand(argv)) return -1;
  const char* name = argv[0].c_str();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    VLOGE("pipe for %s fail, errno:%d", name, errno);
    return -1;
  }
  // The parent's write end has to be closed after this, or the read loop would never see the end
  // of the file.
  const pid_t pid = Spawn(argv, fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the loop still reads, so the child does not block on a full pipe. With limit
    // 10 and 8 bytes held, a read of 5 adds 2.
    if (output && output->size() < limit) output->append(buf, std::min(static_cast<size_t>(n), limit - output->size()));
  }
  ::close(fds[0]);
  return WaitStatus(pid, name);
}

int ProcessRunner::runInput(const std::vector<std::string>& argv, const std::string& input) {
  if (EmptyCommand(argv)) return -1;
  const char* name = argv[0].c_str();
  if (input.size() > kMaxInput) {
    VLOGE("input of %zu bytes for %s is longer than %zu", input.size(), name, kMaxInput);
    return -1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    VLOGE("pipe for %s fail, errno:%d", name, errno);
    return -1;
  }
  // The whole input goes into the pipe before the command starts: it fits, nothing blocks, and a
  // command that ends without reading it cannot raise SIGPIPE here.
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  if (done < input.size()) {
    ::close(fds[0]);
    VLOGE("input for %s not written, errno:%d", name, errno);
    return -1;
  }
  // The write end is already closed, so the child meets the end of the file right after the input.
  const pid_t pid = Spawn(argv, fds[0], STDIN_FILENO);
  ::close(fds[0]);
  if (pid < 0) return -1;
  return WaitStatus(pid, name);
}

int ProcessRunner::run(const std::vector<std::string>& argv) {
  if (EmptyCommand(argv)) return -1;
  const pid_t pid = Spawn(argv, -1, -1);
  if (pid < 0) return -1;
  return WaitStatus(pid, argv[0].c_str());
}

}  // namespace util
}  // namespace velk
