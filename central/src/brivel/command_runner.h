// The one way the central service runs another program: an argument vector looked up on PATH,
// never a shell line. It kills the interconnect runtime, by its exact process name, when the link
// to it keeps failing (the device's init system starts it again), and starts and stops the
// device's address-check script.
#pragma once

#include <string>
#include <vector>

namespace brivel {

// The runtime's process name, matched exactly.
constexpr const char RUNTIME_PROCESS[] = "ruxruntime";

// Runs argv[0] (found on PATH) with argv and waits for it: its exit status, 128 + the signal that
// ended it, or -1 when it could not be started.
int RunCommand(const std::vector<std::string> &argv);

// Starts argv[0] (found on PATH) in the background, detached from this process (it is never a
// child left to reap): 0 once started, -1 when it could not be.
int RunDetached(const std::vector<std::string> &argv);

enum LogLevelChoice { KILL_LOG_INFO, KILL_LOG_ERROR };

// Sends SIGKILL to every process named exactly RUNTIME_PROCESS ("pkill -9 -x ruxruntime") and
// logs the status with the caller's message, a printf format taking one int.
int KillRuntime(LogLevelChoice level, const char *message);

}  // namespace brivel
