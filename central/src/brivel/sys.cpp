/*
 * Gives out pseudo-random numbers from one process-wide generator, seeded on first use. One mutex
 * guards the generator, its seed and the path; seed 0 means not yet seeded, so a new source clears
 * it and the next call reads that file.
 */
#include "brivel/sys.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "brivel/log.h"

namespace brivel {

namespace {
std::mutex rand_mutex;
uint32_t seed = 0;
std::minstd_rand generator;
const char *seed_path = "/dev/urandom";

uint32_t read_seed()
{
    uint32_t value = 0;
    ssize_t got = -1;
    int fd = open(seed_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, &value, sizeof(value));
        close(fd);
    }
    // A failed open leaves got at -1 and so takes the same fallback as a short read.
    if (got != static_cast<ssize_t>(sizeof(value))) {
        Log::error("seed failed");
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        value = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec) * 2654435761u ^
                static_cast<uint32_t>(getpid()) << 16;
    }
    // Zero would make rand seed again on its next call.
    return value != 0 ? value : 0x9e3779b9u;
}
}  // namespace

uint32_t Sys::rand()
{
    std::lock_guard<std::mutex> lock(rand_mutex);
    if (seed == 0) {
        seed = read_seed();
        generator.seed(seed);
    }
    return static_cast<uint32_t>(generator());
}

void Sys::set_seed_source(const char *path)
{
    std::lock_guard<std::mutex> lock(rand_mutex);
    seed_path = path;
    seed = 0;
}

}  // namespace brivel
