// The random source of the client of the primary: the jitter added to every discovery delay, so
// the gateways of a home do not all ask at the same moment.
#pragma once

#include <cstdint>

namespace brivel {

class Sys {
 public:
    // The next value of the seeded generator. The seed comes from /dev/urandom on first use; when
    // that fails ("seed failed") it is made from the clock and the process id, never left 0.
    static uint32_t rand();
    // For tests: the file the seed is read from.
    static void set_seed_source(const char *path);
};

}  // namespace brivel
