/*
 * Starts other programs from an argument vector with posix_spawnp, so no shell reads the
 * arguments. RunCommand waits and reports how the program ended, RunDetached leaves it running
 * under another parent, and KillRuntime is RunCommand with a fixed pkill call.
 */
#include "brivel/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "brivel/log.h"

extern char **environ;

namespace brivel {

int RunCommand(const std::vector<std::string> &argv)
{
    if (argv.empty()) return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // These pointers borrow from argv, which must stay unchanged until the spawn has been made.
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
        // A signal handler can interrupt the wait; without the retry the child would be left
        // unreaped.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's habit: a program ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int RunDetached(const std::vector<std::string> &argv)
{
    if (argv.empty()) return -1;
    // Built before the fork, so the child need not allocate memory while another thread's copy of
    // the heap lock may be held.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A short-lived middle process spawns the command and exits at once, so the command is
    // handed to init (or the nearest subreaper) and never becomes a zombie of ours.
    pid_t middle = fork();
    if (middle < 0) return -1;
    if (middle == 0) {
        pid_t pid = 0;
        // Uses _exit so the copied process neither flushes our stdio buffers a second time nor
        // runs our exit handlers.
        _exit(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? 0 : 127);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Log::error("run %s failed", args[0]);
        return -1;
    }
    return 0;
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
