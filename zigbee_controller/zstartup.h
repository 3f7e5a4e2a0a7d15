// Start-up of the controller: single-instance guard, command line, configuration, banner, the start
// order of the modules and the event loop.
#pragma once

#define ZSTARTUP_PID_FILE "/tmp/agent.pid"
#define ZSTARTUP_SDK_VERSION "1.3.33"

// Exit statuses beyond 0 and the second copy's 254.
#define ZSTARTUP_EXIT_USAGE 2   // no -f with a value, or a stray value
#define ZSTARTUP_EXIT_CONFIG 1  // configuration file missing, empty or with mistakes
#define ZSTARTUP_EXIT_NOT_STORED 3  // stopped with writes that did not land (a full disk)

int ZSTARTUP_iMain(int argc, char **argv);
