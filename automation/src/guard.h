// Every libev callback of the engine runs its work through guarded(): an exception must never
// leave a callback (it would cross the loop's C frames and end the process), so it is logged at
// warn and the loop goes on serving.
#pragma once

#include <exception>
#include <string>

#include "logger.h"

template <class Fn>
void guarded(Logger &log, const char *where, Fn &&fn) noexcept
{
    try {
        fn();
    } catch (const std::exception &e) {
        try {
            log.warn(std::string(where) + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log.warn(std::string(where) + ": unknown exception");
        } catch (...) {
        }
    }
}
