// Start-up of the controller: single-instance guard, command line, configuration, banner, the start
// order of the modules and the event loop.
#pragma once

#define ZSTARTUP_PID_FILE "/tmp/agent.pid"
#define ZSTARTUP_SDK_VERSION "1.3.33"

int ZSTARTUP_iMain(int argc, char **argv);
