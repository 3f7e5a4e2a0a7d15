// The hub's log: levels 0 (error) to 4 (verbose), standard output by default or an appended file
// with a time stamp and level tag on every line. Formats carry their own line end, one per call: an
// empty line after a message would stand in the log without a time stamp or level.
#pragma once

#include <stdio.h>

enum {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_VERBOSE = 4,
};

void agent_log_set_level(int level);
int agent_log_get_level(void);
// Destination stream; a file destination gets the time stamp and level tag.
void agent_log_set_output(FILE *out, bool is_file);
bool agent_log_is_file(void);
void agent_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
