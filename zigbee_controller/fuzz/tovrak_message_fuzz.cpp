// Private-data values of the encrypted device family as a device sends them in attribute
// 0xFCC0/0xFFF1: the header, fragment reassembly (records live across inputs, as they do across a
// device's frames, and expire on a clock the input moves) and the entries of complete messages.
// The first byte picks the sending device among four.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "handlers/tovrak_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint64_t now = 0;
    if (size < 1) return 0;
    uint16_t sid = (uint16_t)(0x4000 + (data[0] & 3));
    now += (data[0] >> 2) * 1000u;
    ZdevTovrak_vTvkRpPacketTask(TOVRAK_REASSEMBLY_MS, now);
    ZdevTovrak_tsHeader h;
    if (ZdevTovrak_eHeaderDecode(data + 1, size - 1, &h) != TOVRAK_MSG_OK) return 0;
    std::vector<ZdevTovrak_tsEntry> entries;
    if (!h.bFragment) {
        ZdevTovrak_vEntriesDecode(h.pu8Body, h.szBody, entries);
        return 0;
    }
    ZdevTovrak_tsRpPacketData *rp = ZdevTovrak_psRecvRpPacketData(sid, &h, now);
    if (rp != nullptr && rp->bComplete) {
        ZdevTovrak_vEntriesDecode(rp->au8Buf.data(), rp->au8Buf.size(), entries);
        ZdevTovrak_vDelRpPacketData(sid, rp->u8Seq);
    }
    return 0;
}
