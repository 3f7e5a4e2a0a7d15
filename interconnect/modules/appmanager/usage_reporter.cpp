/*
 * Passes the runtime's stop report to the current reporter, held in an atomic pointer that a null
 * argument resets to the built-in one.
 */
#include "appmanager/usage_reporter.h"

#include <atomic>

#include "base/log/rux_log.h"

namespace rux {

namespace {
IZebConnectReporter g_builtin;
std::atomic<IZebConnectReporter*> g_reporter{&g_builtin};
}  // namespace

void InitZebConnectReporter(IZebConnectReporter* reporter, void*) {
  g_reporter.store(reporter ? reporter : &g_builtin);
}

void ReportRuntimeStopped() { g_reporter.load()->OnRuntimeStopped(); }

int StartReporterService() {
  RUX_LOGI("Pelmor", "%s passed", "Start");
  return -1;
}

}  // namespace rux
