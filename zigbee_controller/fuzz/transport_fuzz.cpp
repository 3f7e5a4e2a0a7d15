// Private transport frames from a device (Basic attribute 0xFFF0): the decoder, then the whole
// receive path into the plug handler for a first-generation plug, with and without the
// write-response flag. Input: byte 0 bit 0 the write-response flag, the rest the frame.
#include <stdint.h>
#include <string.h>

#include "handlers/handlers.h"
#include "protocol/bacnet/bacnet_record.h"
#include "zcl/packet_record.h"
#include "zlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = false;
    if (!init) {
        log_output_level_set(0);
        init = true;
    }
    if (size < 1) return 0;
    static ZDEV_tsDevObject dev;
    static ZDEV_tsDevListItem entry;
    memset(&dev, 0, sizeof dev);
    dev.u32ModelKey = 11;
    dev.u16DeviceID = 0x0051;
    dev.u16ShortId = 0x1234;
    dev.u64MacAddr = 0x158d0001a2b3c4ull;
    memcpy(dev.au8DevDid, "velk.158d0001a2b3c4", 19);
    entry.psDevObject = &dev;
    // A pending frame for the answer to match.
    ZCL_tsAddress a{ZCL_ADDR_MODE_IEEE, dev.u64MacAddr};
    uint8_t payload[1] = {1};
    ZCL_tsRequestInfo req{};
    req.u32PacketId = 7;
    ZSDEV_iVelkTransportPayloadSend(a, 0x80, 2, 1, payload, 0x115F, &req);

    // The frame in a buffer of its own size, so reading past it is caught.
    uint8_t *frame = new uint8_t[size - 1 ? size - 1 : 1];
    if (size > 1) memcpy(frame, data + 1, size - 1);
    ZSDEV_tsVelkTransportPayload p;
    if (ZSDEV_eVelkTransportDecode(frame, size - 1, &p) == ZSDEV_TRANSPORT_OK && p.u8DataLen > 0) {
        volatile uint8_t last = p.pu8Data[p.u8DataLen - 1];
        (void)last;
    }
    ZSDEV_iVelkTransportPayloadHandle(&entry, frame, size - 1, data[0] & 1);
    delete[] frame;
    ZSDEV_vVelkTransportReset();
    ZWLH_vPacketRecordClear();
    BACNET_vRecordsClear();
    return 0;
}
