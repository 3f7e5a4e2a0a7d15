// Lines a peer can make repeat at will (each packet it sends, each answer it does not take) are
// written in full once; the same line again within LOG_REPEAT_PERIOD_MS is only counted, and the
// count is written as one line when the period ends. A flood then makes at most two lines of a
// kind per period, and after a quiet period the next one is written in full again.
#pragma once

#include <stdint.h>

#define LOG_REPEAT_PERIOD_MS 10000

struct log_repeat {
    int level;
    const char *what;  // names the line in its count: "<what>: 12 more in the last 10 s"
    int64_t since_ms;  // start of the current period; -1 while quiet
    unsigned counted;
    log_repeat *next;  // among those with a count pending
    bool pending;
};

constexpr log_repeat log_repeat_of(int level, const char *what) { return {level, what, -1, 0, nullptr, false}; }

// True when the line is to be written in full; false when it was counted.
bool log_repeat_take(log_repeat *r);
// Writes the counts whose period ended by now_ms and returns when the next one ends (-1: none).
// The loop timer calls it; tests drive it with their own clock.
int64_t log_repeat_flush(int64_t now_ms);
// Milliseconds on the monotonic clock.
int64_t log_repeat_now_ms(void);
