#include "lite/log_repeat.h"

#include <time.h>

#include "hovo_util/log.h"
#include "loop.h"

namespace {

log_repeat *repeat_pending;
int repeat_timer_fd = -1;
int64_t repeat_timer_at = -1;  // when it fires; -1 while unarmed

void repeat_timer_cleanup(void *)
{
    repeat_timer_fd = -1;
    repeat_timer_at = -1;
}

void repeat_timer_cb(int, void *);

// The count is written when its period ends, without waiting for another line of the kind.
void repeat_timer_arm(int64_t at_ms, int64_t now_ms)
{
    if (repeat_timer_at >= 0 && repeat_timer_at <= at_ms) return;
    unsigned ms = static_cast<unsigned>(at_ms - now_ms < 1 ? 1 : at_ms - now_ms);
    if (repeat_timer_fd < 0) {
        // Without a loop (a unit test) the count waits for log_repeat_flush or the next line.
        int fd = loop_timer_add(ms, repeat_timer_cb, nullptr, repeat_timer_cleanup);
        if (fd < 0) return;
        repeat_timer_fd = fd;
    } else if (loop_timer_restart(repeat_timer_fd, ms) < 0) {
        log_err("modify timer.");
        return;
    }
    repeat_timer_at = at_ms;
}

void repeat_timer_cb(int, void *)
{
    repeat_timer_at = -1;
    int64_t now = log_repeat_now_ms();
    int64_t next = log_repeat_flush(now);
    if (next >= 0) repeat_timer_arm(next, now);
}

void repeat_write_count(log_repeat *r)
{
    log_write(r->level, "", "%s: %u more in the last %d s", r->what, r->counted, LOG_REPEAT_PERIOD_MS / 1000);
    r->counted = 0;
}

}  // namespace

int64_t log_repeat_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool log_repeat_take(log_repeat *r)
{
    int64_t now = log_repeat_now_ms();
    if (r->since_ms >= 0 && now - r->since_ms < LOG_REPEAT_PERIOD_MS) {
        r->counted++;
        if (!r->pending) {
            r->pending = true;
            r->next = repeat_pending;
            repeat_pending = r;
            // Only the first count of a period arms the timer: later ones end no sooner.
            repeat_timer_arm(r->since_ms + LOG_REPEAT_PERIOD_MS, now);
        }
        return false;
    }
    if (r->counted > 0) repeat_write_count(r);  // its period ended before the timer came
    r->since_ms = now;
    return true;
}

int64_t log_repeat_flush(int64_t now_ms)
{
    int64_t next = -1;
    for (log_repeat **at = &repeat_pending; *at != nullptr;) {
        log_repeat *r = *at;
        int64_t end = r->since_ms + LOG_REPEAT_PERIOD_MS;
        if (r->counted > 0 && now_ms < end) {
            if (next < 0 || end < next) next = end;
            at = &r->next;
            continue;
        }
        if (r->counted > 0) {
            repeat_write_count(r);
            r->since_ms = now_ms;  // a count keeps the period going: a flood stays at one line a period
        }
        r->pending = false;
        *at = r->next;
    }
    return next;
}
