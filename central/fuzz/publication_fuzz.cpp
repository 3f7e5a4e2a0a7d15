// A publication from a peer: the first byte picks the peer (0 the primary), the rest is the
// serialized publication.
#include <stdint.h>

#include <string>

#include "brivel/central_base.h"
#include "private_shm.h"

static const bool isolated = brivel_test::IsolateLog();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    brivel::CentralBase::peer_data_t frame;
    frame.peer = data[0];
    frame.data.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    brivel::MipsClient::message_t pub;
    brivel::CentralBase::parse_remote_mips_pub(frame, pub);
    return 0;
}
