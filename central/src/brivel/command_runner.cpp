#include "brivel/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "brivel/log.h"

extern char **environ;

namespace brivel {

int RunCommand(const std::vector<std::string> &argv)
{
    if (argv.empty()) return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        Log::error("run %s: %d", args[0], rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int KillRuntime(LogLevelChoice level, const char *message)
{
    int status = RunCommand({"pkill", "-9", "-x", RUNTIME_PROCESS});
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (level == KILL_LOG_INFO)
        Log::info(message, status);
    else
        Log::error(message, status);
#pragma GCC diagnostic pop
    return status;
}

}  // namespace brivel
