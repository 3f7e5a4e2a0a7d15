// Process signal handling before the loop takes over, and the crash handler.
#pragma once

namespace velk {

// Installs the crash handler for SIGSEGV, SIGILL, SIGABRT and SIGBUS, and for SIGINT and
// SIGTERM a handler that only records the request, so a stop asked for before the loop serves
// these signals still ends the process in order. Signal events of the loop replace the latter
// while they are enabled.
void InstallSignalHandlers();

// The signal number of a stop asked for outside the loop, or 0.
int StopRequested();

// Logs the signal and the call stack, then ends the process with status 1.
void SigSegvProc(int signo);

}  // namespace velk
