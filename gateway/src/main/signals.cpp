#include "main/signals.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/base/logger.h"

namespace velk {

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int signo) { g_stop_signal = signo; }

void Install(int signo, void (*handler)(int), int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

constexpr int kMaxFrames = 2048;

}  // namespace

void InstallSignalHandlers() {
  // A second fault inside the crash handler takes the default action instead of looping.
  for (int signo : {SIGSEGV, SIGILL, SIGABRT, SIGBUS}) Install(signo, SigSegvProc, SA_RESETHAND);
  for (int signo : {SIGINT, SIGTERM}) Install(signo, OnStopSignal, SA_RESTART);
  // A closed terminal or a log rotation never ends the program.
  signal(SIGHUP, SIG_IGN);
  // A parent may hand these down blocked; the program must stay stoppable. A stop already
  // pending is delivered here and recorded.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int StopRequested() { return g_stop_signal; }

void SigSegvProc(int signo) {
  // Best effort: the process is already broken, so logging here may itself fail.
  VLOGE("Receive signal %d\n", signo);
  VLOGE("-----call stack-----\n");
  static void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    VLOGE("[%d] %s\n", i, symbols ? symbols[i] : "?");
  }
  fflush(stdout);
  _exit(1);
}

}  // namespace velk
