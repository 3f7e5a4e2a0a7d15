// The engine's one source of wall-clock time. Everything that stamps or measures with the wall
// clock reads it here, so unit tests can put the clock where they need it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace engine_clock {

using time_point = std::chrono::system_clock::time_point;

// The current wall-clock time (the system clock unless a test has set a source).
time_point now();

// Replaces the time source; an empty function restores the system clock.
void set_source(std::function<time_point()> source);

// Whole seconds since the epoch of now().
int64_t now_seconds();

// Whole seconds of the monotonic clock (a test can set a source).
long monotonic_seconds();
void set_monotonic_source(std::function<long()> source);

}  // namespace engine_clock
