// The NXP serial frame parser over any byte stream: every frame it reports stays within the
// payload buffer and its declared length; and a frame built by the encoder from the input's own
// type and payload, fed back in, comes out whole and unchanged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "links/nxp/zigbee_nxp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZNXP_tsSerialMsg msg;
    ZNXP_vSerialMsgClear(&msg);
    for (size_t i = 0; i < size; i++) {
        ZNXP_teParseEvent ev = ZNXP_eParseByte(&msg, data[i]);
        if (ev == ZNXP_E_PARSE_FRAME) {
            if (msg.u16Stored > ZNXP_RX_PAYLOAD_MAX || msg.u16Stored != msg.u16Length) abort();
            ZNXP_vSerialMsgClear(&msg);
        }
    }
    if (size < 2) return 0;
    uint16_t type = (uint16_t)(data[0] << 8 | data[1]);
    size_t len = size - 2 > ZNXP_TX_PAYLOAD_MAX ? ZNXP_TX_PAYLOAD_MAX : size - 2;
    uint8_t frame[ZNXP_FRAME_MAX];
    int n = ZNXP_iFrameEncode(type, data + 2, (uint16_t)len, frame, sizeof frame);
    if (n <= 0) abort();
    ZNXP_vSerialMsgClear(&msg);
    int frames = 0;
    for (int i = 0; i < n; i++) {
        ZNXP_teParseEvent ev = ZNXP_eParseByte(&msg, frame[i]);
        if (ev == ZNXP_E_PARSE_FRAME) {
            frames++;
            if (msg.u16MsgType != type || msg.u16Length != len || memcmp(msg.au8Payload, data + 2, len) != 0) abort();
        } else if (ev != ZNXP_E_PARSE_NONE) {
            abort();
        }
    }
    if (frames != 1) abort();
    return 0;
}
