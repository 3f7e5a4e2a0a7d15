// A data frame from the primary as the link receives it: the frame, then the publication inside.
// What parses is composed back and parses to the same publication.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "brivel/central_base.h"
#include "private_shm.h"

static const bool isolated = brivel_test::IsolateLog();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using brivel::CentralBase;
    CentralBase::peer_data_t frame;
    if (!CentralBase::decode_link_frame(std::string(reinterpret_cast<const char *>(data), size), 0, frame))
        return 0;
    brivel::MipsClient::message_t pub;
    if (!CentralBase::parse_remote_mips_pub(frame, pub)) return 0;
    CentralBase::peer_data_t again;
    CentralBase::compose_remote_mips_pub(pub, again, 0);
    brivel::MipsClient::message_t back;
    if (!CentralBase::parse_remote_mips_pub(again, back)) abort();
    if (back.id != pub.id || back.topic != pub.topic || back.ret_topic != pub.ret_topic ||
        back.payload != pub.payload || back.source != pub.source)
        abort();
    return 0;
}
