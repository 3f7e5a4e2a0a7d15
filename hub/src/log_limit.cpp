#include "log_limit.h"

bool log_limit_take(log_limit *l, int64_t now_ms)
{
    if (l->since_ms < 0 || now_ms - l->since_ms >= l->period_ms) {
        if (l->suppressed == 0) {
            l->since_ms = now_ms;
            return true;
        }
        // The count of the period that ended is still to be logged: this event joins the next.
        l->suppressed++;
        return false;
    }
    l->suppressed++;
    return false;
}

unsigned log_limit_due(log_limit *l, int64_t now_ms)
{
    if (l->since_ms < 0 || now_ms - l->since_ms < l->period_ms) return 0;
    unsigned n = l->suppressed;
    l->suppressed = 0;
    l->since_ms = n > 0 ? now_ms : -1;  // a count keeps the period going; silence ends it
    return n;
}

int64_t log_limit_deadline(const log_limit *l) { return l->suppressed > 0 ? l->since_ms + l->period_ms : -1; }
