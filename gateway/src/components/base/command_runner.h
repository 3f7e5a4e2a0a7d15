// The one way the program runs other commands (killall, reboot, scripts): an argument vector,
// never a shell line. Tests install their own runner to see what would have been run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk {
namespace util {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (searched on PATH) with the arguments and waits for it. Returns its exit status,
  // 128 + signal number when it was killed, or -1 when it could not be started.
  virtual int run(const std::vector<std::string>& argv) = 0;
  // Starts the command the same way without waiting for it: run() on a thread of its own, which
  // also collects its exit status.
  virtual void start(const std::vector<std::string>& argv);
  // Runs the command the same way and collects what it writes on its standard output, at most
  // `limit` bytes (the rest is read and dropped). Returns the exit status as run() does; -1 and
  // no output when the runner cannot run commands.
  virtual int runOutput(const std::vector<std::string>& argv, std::string* output, size_t limit = 65536);
  // Runs the command the same way with `input` (at most kMaxInput bytes) on its standard input,
  // followed by the end of the file: the way to hand it a secret, which an argument would show
  // to every local user in the process list. Returns as run() does; -1 when the runner cannot
  // run commands or the input is too long.
  virtual int runInput(const std::vector<std::string>& argv, const std::string& input);
  // runInput() on a thread of its own, as start() does for run().
  void startInput(const std::vector<std::string>& argv, const std::string& input);

  // What one pipe takes whole without a reader.
  static constexpr size_t kMaxInput = 4096;

  // The runner in use: the process runner unless a test installed another one.
  static CommandRunner& get();
  // Installs `runner` (not owned); nullptr restores the process runner.
  static void set(CommandRunner* runner);
};

class ProcessRunner : public CommandRunner {
 public:
  int run(const std::vector<std::string>& argv) override;
  int runOutput(const std::vector<std::string>& argv, std::string* output, size_t limit = 65536) override;
  int runInput(const std::vector<std::string>& argv, const std::string& input) override;
};

}  // namespace util
}  // namespace velk
