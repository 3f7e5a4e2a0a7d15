// The daemon: answers -h and -v, otherwise records its version, starts the runtime and sleeps.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "base/log/rux_log.h"
#include "base/utils/file_utils.h"
#include "runtime/rux_runtime.h"
#include "runtime/rux_runtime_api.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    int opt;
    while ((opt = getopt(argc, argv, "hv")) != -1) {
      if (opt == 'h') {
        printf("Usage: ruxruntime [options...]\n  -h  Get help for commands\n  -v  Show version number and quit\n");
        return 0;
      }
      if (opt == 'v') {
        printf("rux version = %s\n", rux::RUXRuntime::kVersion);
        return 0;
      }
    }
    return 255;
  }
  openlog("rux", LOG_CONS | LOG_ODELAY, LOG_USER);
  RUX_LOGI("runtime_linux", "rux version = %s", rux::RUXRuntime::kVersion);
  rux::file_utils::UpdateVersionFile(rux::RUXRuntime::kVersion);
  int ret = ruxrt_start();
  RUX_LOGI("runtime_linux", "start runtime service, ret:%d\n", ret);
  for (;;) sleep(10);
}
