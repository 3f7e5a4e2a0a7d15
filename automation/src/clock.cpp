/*
 * Gives wall-clock and monotonic time from replaceable functions and falls back on the system
 * clocks while none is set. The sources are function-local statics, so they are constructed on
 * first use, even during static initialisation elsewhere.
 */
#include "clock.h"

#include <time.h>

namespace engine_clock {

namespace {
std::function<time_point()> &source()
{
    static std::function<time_point()> fn;
    return fn;
}
}  // namespace

time_point now()
{
    auto &fn = source();
    return fn ? fn() : std::chrono::system_clock::now();
}

void set_source(std::function<time_point()> fn)
{
    source() = std::move(fn);
}

namespace {
std::function<long()> &monotonic_source()
{
    static std::function<long()> fn;
    return fn;
}
}  // namespace

int64_t now_seconds()
{
    // The cast drops the fraction: 12.9 s gives 12.
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

long monotonic_seconds()
{
    auto &fn = monotonic_source();
    if (fn) return fn();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

void set_monotonic_source(std::function<long()> fn)
{
    monotonic_source() = std::move(fn);
}

}  // namespace engine_clock
