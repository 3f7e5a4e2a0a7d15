// A peer emulator run as a child process for C++ tests and benchmarks: started with an argument
// vector (no shell), its first output line read (emulators print "ready <pty path>"), and ended by
// closing its standard input, after which it writes its results and exits on its own.
// Include as "testing/support/peer_process.h".
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace test_support {

// How much longer than on an idle machine a wait for the peer's answer may take, as the black-box
// tests work it out (testing/time_scale.py): TEST_TIME_SCALE where set, else the build's factor,
// three times more below four cores, times the load average per core (1 to 4).
inline double PeerTimeScale() {
  if (const char* set = getenv("TEST_TIME_SCALE")) {
    const double v = atof(set);
    if (v > 0) return v;
  }
  double scale = 1;
  if (const char* build = getenv("TEST_BUILD_SCALE")) scale = std::max(1.0, atof(build));
  cpu_set_t cpus;
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (cores < 4) scale *= 3;
  double load = 0;
  if (getloadavg(&load, 1) == 1) scale *= std::min(4.0, std::max(1.0, load / std::max(1, cores)));
  return scale;
}

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Finish(); }

  // Starts argv[0] with the arguments and waits up to timeout_ms for its first line, which is
  // returned (without the newline); empty when the child could not be started or said nothing.
  std::string Start(const std::vector<std::string>& args, int timeout_ms = 5000) {
    int in[2], out[2];
    if (pipe(in) != 0) return std::string();
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return std::string();
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(in[1]);
      close(out[0]);
      return std::string();
    }
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_ms * PeerTimeScale()));
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      ssize_t n = read(stdout_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::string();
  }

  // For emulators driven by lines on their standard input: writes one line (a newline is added)
  // and returns the child's next output line, empty when none came within timeout_ms.
  std::string Ask(const std::string& line, int timeout_ms = 15000) {
    if (stdin_ < 0 || stdout_ < 0) return std::string();
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(stdin_, out.data() + done, out.size() - done);
      if (n <= 0) return std::string();
      done += static_cast<size_t>(n);
    }
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_ms * PeerTimeScale()));
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) <= 0) break;
      if (c == '\n') return reply;
      reply.push_back(c);
    }
    return std::string();
  }

  // Closes the child's standard input and waits for it to end; its exit status or -1.
  int Finish() {
    if (pid_ <= 0) return -1;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace test_support
