// The one way the runtime runs a command: an argument vector handed to posix_spawnp (the program is
// looked up on PATH), never a shell line, so no text from a peer or a file can become shell syntax.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace rux {

class ShellUtil {
 public:
  // Runs the command with standard input, output and error on /dev/null and waits for it. Returns
  // the wait status (0: exited with 0), or -1 when it could not be started.
  static int Execute(const std::vector<std::string>& argv);
  // Runs the command and returns its standard output with exactly one trailing line break dropped;
  // empty when it could not be started or printed nothing.
  static std::string exe_popen(const std::vector<std::string>& argv);
  // Makes the directory and any missing parents with mkdir(2) and the given mode; 0, or -1 with
  // errno set.
  static int MakeDir(const std::string& path, mode_t mode);

  // The command as one text, for log lines.
  static std::string Join(const std::vector<std::string>& argv);
};

}  // namespace rux
