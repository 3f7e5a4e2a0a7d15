// The 23-byte profile a primary advertises: any bytes decode without reading past them, and what
// decodes encodes back to the same 23 bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "brivel/central_base.h"
#include "private_shm.h"

static const bool isolated = brivel_test::IsolateLog();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    brivel::CentralBase::profile_t profile;
    if (!brivel::CentralBase::string_to_profile(bytes, profile)) {
        if (size >= brivel::PROFILE_SIZE) abort();
        return 0;
    }
    if (brivel::CentralBase::profile_to_string(profile) != bytes.substr(0, brivel::PROFILE_SIZE)) abort();
    return 0;
}
