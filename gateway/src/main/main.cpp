// tirrow: the gateway application's start-up and run order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "components/base/defer.h"
#include "components/base/logger.h"
#include "components/base/pid_file.h"
#include "components/thread_pool/thread_wdog.h"
#include "main/application.h"
#include "main/command_line.h"
#include "main/config_check.h"
#include "components/base/make_dir.h"
#include "main/signals.h"
#include "main/start_options.h"

#ifndef TIRROW_BRANCH
#define TIRROW_BRANCH "unknown"
#endif
#ifndef TIRROW_AUTHOR
#define TIRROW_AUTHOR "unknown"
#endif

namespace {

constexpr const char* kRule = "===================================";
constexpr int kFeedSeconds = 10;
constexpr uint16_t kMainThreadLimit = 20;
// Exit status when the storage folder cannot be made or the configuration is unusable.
constexpr int kSetupFailed = 255;
// Exit status of a stop that left property changes unwritten (a full disk); the store names them.
constexpr int kNotStored = 3;

void PrintBanner() {
  printf("\n%s\n", kRule);
  printf("== %s\n", velk::kProgramName);
  printf("== Revision: %s\n", velk::kProgramVersion);
  printf("== Branch  : %s\n", TIRROW_BRANCH);
  printf("== Author  : %s\n", TIRROW_AUTHOR);
  printf("== Build   : %s %s\n", __DATE__, __TIME__);
  printf("%s\n", kRule);
}

// Everything from building the Application to its clean-up; exceptions end it in order. False
// when the clean-up could not write every property change.
bool RunApplication(const velk::StartOptions& opts) {
  bool stored = true;
  namespace wdog = velk::thread_wdog;
  // Declared so that they go in this order: feed timer and SIGTERM event, then the Application
  // (and with it the loop).
  std::shared_ptr<velk::Application> app;
  std::unique_ptr<velk::event_cpp::TimerEvent> feedTimer;
  std::unique_ptr<velk::event_cpp::SignalEvent> termEvent;
  try {
    app = std::make_shared<velk::Application>(&opts);
    app->initialize();
    app->start();

    auto loop = app->getLoop();
    feedTimer.reset(loop->newTimerEvent());
    feedTimer->initialize({kFeedSeconds, 0}, false);
    feedTimer->setCallback([] { wdog::FeedDog(); });
    feedTimer->enable();

    // SIGTERM is handed to the loop thread: stop, then leave the loop at once.
    std::weak_ptr<velk::Application> weakApp = app;
    termEvent.reset(loop->newSignalEvent());
    termEvent->initialize(SIGTERM, false);
    termEvent->setCallback([weakApp] {
      if (auto a = weakApp.lock()) {
        a->stop();
        a->exitLoop();
      }
    });
    termEvent->enable();

    wdog::Start();
    velk::util::Defer stopWatchdog([] { wdog::Stop(); });
    VLOGI("start");
    wdog::Register("main", kMainThreadLimit);
    if (int signo = velk::StopRequested()) {
      // Asked to stop before the loop served the signal: stop without running it.
      VLOGI("got signal %d before loop start", signo);
      app->stop();
    } else {
      app->runLoop();
    }
    wdog::Unregister();
    stored = app->cleanup();
    VLOGI("Bye~");
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
  wdog::Stop();
  feedTimer.reset();
  termEvent.reset();
  app.reset();
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  // One line at a time reaches a supervisor's pipe as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  PrintBanner();

  velk::StartOptions opts;
  int status = velk::ParseCommandLine(argc, argv, &opts);
  if (status >= 0) return status;

  logger_t* log = logger_instance();
  logger_set_ident(log, velk::kProgramName);
  log->level = opts.logLevel;

  // The configuration folder is never created: a mistyped -c would otherwise run on nothing. It
  // is checked before going into the background, so the caller sees the mistake and the status.
  const std::string problem = velk::CheckConfiguration(opts.configDir);
  if (!problem.empty()) {
    VLOGE("%s", problem.c_str());
    fflush(stdout);
    return kSetupFailed;
  }

  if (opts.background) {
    if (daemon(0, 1) != 0) VLOGW("daemonize fail!");
    logger_set_syslog(log, true);
  }

  if (!velk::MakeDirs(opts.storageDir)) {
    fflush(stdout);
    return kSetupFailed;
  }

  // Stop requests are recorded from here on, so the pid file is released on any orderly end.
  velk::InstallSignalHandlers();
  velk::util::PidFile pidFile(opts.pidFile);
  if (!pidFile.lock()) {
    // The pid file has said why; only a running instance is "already running".
    if (pidFile.heldByOther()) fprintf(stderr, "There is already a progress running, exit now!!!\n\n");
    return 1;
  }

  VLOGI("data dir:%s", opts.storageDir.c_str());
  VLOGI("conf dir:%s", opts.configDir.c_str());
  VLOGI("pid_file:%s", opts.pidFile.c_str());
  VLOGI("log level:%d", opts.logLevel);

  return RunApplication(opts) ? 0 : kNotStored;
}
