/*
 * Keeps one process-wide flag, false at start, without any locking.
 */
#include "silent_mode.h"

namespace {
bool silent = false;  // event-loop thread only
}

bool silent_mode()
{
    return silent;
}

void set_silent_mode(bool on)
{
    silent = on;
}
