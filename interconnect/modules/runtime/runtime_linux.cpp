// The daemon: answers -h and -v, otherwise takes its pid file, records its version, starts the
// runtime and waits for SIGTERM or SIGINT, which stop the runtime and end the daemon with 0 (1 when a
// settings change could not be saved, a full disk, which it then names). Something
// other than a directory at its data directory's path stops it before it starts, with 1.
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log/rux_log.h"
#include "base/settings/settings.h"
#include "base/utils/file_utils.h"
#include "base/utils/pid_lock.h"
#include "runtime/rux_runtime.h"
#include "runtime/rux_runtime_api.h"

namespace {

const char kPidFile[] = "/run/ruxruntime.pid";
const char kUsage[] = "Usage: ruxruntime [options...]\n  -h  Get help for commands\n  -v  Show version number and quit\n";

// The first -h or -v wins; anything else is a mistake, which the parser or this names on standard
// error with the usage, and ends with status 255 as the callers of the daemon expect.
int command_line(int argc, char** argv) {
  static const struct option kLong[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "hvV", kLong, nullptr)) != -1) {
    if (opt == 'h') {
      printf("%s", kUsage);
      return 0;
    }
    if (opt == 'v' || opt == 'V') {
      printf("rux version = %s\n", rux::RUXRuntime::kVersion);
      return 0;
    }
    fprintf(stderr, "%s", kUsage);
    return 255;
  }
  fprintf(stderr, "ruxruntime: unexpected argument '%s'\n%s", argv[optind], kUsage);
  return 255;
}

// syslog() drops its records without a word when nothing listens on /dev/log (LOG_CONS reaches
// only a console): an operator who sees no log line learns why here, once.
void SayOnceWhenNoSyslog() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _PATH_LOG);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    fprintf(stderr, "ruxruntime: nothing listens on %s (%s): the log lines go nowhere\n", _PATH_LOG, strerror(errno));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return command_line(argc, argv);

  pid_t holder = -1;
  std::string why;
  switch (rux::pid_lock_take(kPidFile, &holder, &why)) {
    case rux::PidLockResult::kOurs:
      break;
    case rux::PidLockResult::kRunning:
      // The running copy keeps its pipe and its clients: this one touches nothing.
      fprintf(stderr, "ruxruntime: another copy is running (pid %d, %s)\n", static_cast<int>(holder), kPidFile);
      return 1;
    case rux::PidLockResult::kUnusable:
      fprintf(stderr, "ruxruntime: pid file %s: %s; running without it\n", kPidFile, why.c_str());
      break;
  }
  // Blocked before the runtime starts its threads, which inherit the mask: this thread alone
  // takes the two signals, and ends the runtime from outside any of its loops.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the runtime

  openlog("rux", LOG_CONS | LOG_ODELAY, LOG_USER);
  SayOnceWhenNoSyslog();
  // The data directory holds the runtime's settings, keys and version: something else at its path
  // is the operator's, so the runtime does not start rather than remove it or run without a store.
  if (rux::file_utils::TakenByOther(rux::file_utils::kDataDir)) {
    fprintf(stderr, "ruxruntime: %s is not a directory: move it away, then start again; not starting\n",
            rux::file_utils::kDataDir);
    RUX_LOGE("runtime_linux", "%s exists but NOT directory", rux::file_utils::kDataDir);
    rux::pid_lock_release(kPidFile);
    return 1;
  }
  RUX_LOGI("runtime_linux", "rux version = %s", rux::RUXRuntime::kVersion);
  rux::file_utils::UpdateVersionFile(rux::RUXRuntime::kVersion);
  int ret = ruxrt_start();
  RUX_LOGI("runtime_linux", "start runtime service, ret:%d\n", ret);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  RUX_LOGI("runtime_linux", "signal %d: stopping the runtime", sig);
  ruxrt_stop();
  // Nothing changes the settings any more: a change still pending gets its last tries.
  const bool saved = rux::Settings::GetInstance().FlushAtStop();
  rux::pid_lock_release(kPidFile);
  RUX_LOGI("runtime_linux", "stopped");
  return saved ? 0 : 1;
}
