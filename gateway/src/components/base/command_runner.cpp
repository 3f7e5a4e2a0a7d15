#include "components/base/command_runner.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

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
  std::thread([this, argv] { run(argv); }).detach();
}

int ProcessRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    VLOGE("empty command");
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) {
    VLOGE("run %s fail, errno:%d", args[0], err);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      VLOGE("waitpid %s fail, errno:%d", args[0], errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace util
}  // namespace velk
