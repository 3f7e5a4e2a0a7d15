#include "clock.h"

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

}  // namespace engine_clock
