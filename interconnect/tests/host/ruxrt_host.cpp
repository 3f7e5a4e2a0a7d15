// A host that embeds the runtime: runs the exported functions in the order its arguments name and
// prints each result, so a black-box test can hold them to their answers.
//   start, stop, is_started, version, pelmor, logger_null, crash_null, wait_file:<path>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/rux_runtime_api.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "start") {
      printf("start %d\n", ruxrt_start());
    } else if (a == "stop") {
      printf("stop %d\n", ruxrt_stop());
    } else if (a == "is_started") {
      printf("is_started %d\n", ruxrt_is_started());
    } else if (a == "version") {
      printf("version %s\n", ruxrt_version());
    } else if (a == "pelmor") {
      printf("pelmor %d\n", ruxrt_start_pelmor_service());
    } else if (a == "logger_null") {
      ruxrt_set_logger(nullptr, 3);
      printf("logger_null done\n");
    } else if (a == "crash_null") {
      ruxrt_enable_crash_reporter(nullptr, 0, nullptr);
      printf("crash_null done\n");
    } else if (a.rfind("wait_file:", 0) == 0) {
      // Waits (bounded) for a path to appear: the pipe once the runtime listens.
      std::string path = a.substr(10);
      struct stat st {};
      for (int n = 0; n < 2000 && lstat(path.c_str(), &st) != 0; ++n) usleep(5000);
      printf("wait_file %d\n", lstat(path.c_str(), &st) == 0 ? 1 : 0);
    } else if (a == "wait_stdin") {
      // Holds the process until the test closes standard input.
      char buf[64];
      while (read(0, buf, sizeof(buf)) > 0) {
      }
      printf("wait_stdin done\n");
    }
  }
  return 0;
}
