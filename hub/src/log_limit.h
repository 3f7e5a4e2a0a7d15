// A failure that repeats is logged in full once; further ones within the period are only counted,
// and the count is due when the period ends. During a flood that makes at most one full line and
// one count line per period; after a quiet period the next failure is logged in full again.
#pragma once

#include <stdint.h>

struct log_limit {
    int64_t period_ms;
    int64_t since_ms;     // start of the current period; -1 while quiet
    unsigned suppressed;  // events counted, not logged, in the current period
};

inline log_limit log_limit_init(int64_t period_ms) { return {period_ms, -1, 0}; }

// True when this event is to be logged in full; false when it was counted.
bool log_limit_take(log_limit *l, int64_t now_ms);
// The count to log when the period is over (a new period starts), else 0.
unsigned log_limit_due(log_limit *l, int64_t now_ms);
// When a count will be due; -1 when nothing is counted.
int64_t log_limit_deadline(const log_limit *l);
