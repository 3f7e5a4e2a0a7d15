// NXP control-bridge frame encoder and receive parser (see zigbee_nxp_frame.h).
#include "links/nxp/zigbee_nxp_frame.h"

#include <string.h>

// Zeroing the whole record also drops a pending escape, sequence or 32-bit flag, so nothing
// half-read leaks into the next frame, and the checksum restarts from 0.
void ZNXP_vSerialMsgClear(ZNXP_tsSerialMsg *psMsg)
{
    memset(psMsg, 0, sizeof(*psMsg));
}

ZNXP_teParseEvent ZNXP_eParseByte(ZNXP_tsSerialMsg *psMsg, uint8_t b)
{
    // Control bytes are recognised in every state, before unescaping. This works because field
    // bytes below 0x10 arrive escaped, so a raw 0x01 can only be a start byte and resynchronises
    // the parser even in mid-frame.
    switch (b) {
    case ZNXP_START_BYTE:
        ZNXP_vSerialMsgClear(psMsg);
        psMsg->u8State = 1;
        return ZNXP_E_PARSE_NONE;
    case ZNXP_ESCAPE_BYTE:
        psMsg->bEscape = 1;
        return ZNXP_E_PARSE_NONE;
    case ZNXP_SEQ_MARKER:
        psMsg->bSeqNext = 1;
        return ZNXP_E_PARSE_NONE;
    case ZNXP_FIELD32_MARKER:
        psMsg->u32Field = 0;
        psMsg->bField32 = 1;
        return ZNXP_E_PARSE_NONE;
    case ZNXP_END_BYTE: {
        ZNXP_teParseEvent eEvent;
        // A frame with no payload also ends in state 6, which is entered as soon as the checksum
        // byte is read.
        if (psMsg->u8State != 6 || psMsg->u8Xor != psMsg->u8RecvChecksum) {
            eEvent = ZNXP_E_PARSE_CRC_ERROR;
        } else if (psMsg->u16Seen != psMsg->u16Length) {
            eEvent = ZNXP_E_PARSE_LENGTH_MISMATCH;
        } else {
            return ZNXP_E_PARSE_FRAME;  // the caller reads the record, then clears it
        }
        ZNXP_vSerialMsgClear(psMsg);
        return eEvent;
    }
    default:
        break;
    }

    // The escape flag outlives the call that set it, since the byte it applies to arrives in the
    // next call.
    if (psMsg->bEscape) {
        b ^= ZNXP_ESCAPE_XOR;
        psMsg->bEscape = 0;
    }
    // Tested before the 32-bit field, so a sequence trailer is still recognised after such a field
    // has been opened.
    if (psMsg->bSeqNext) {
        psMsg->u8FrameSeq = b;
        psMsg->u8Xor ^= b;
        psMsg->bSeqNext = 0;
        return ZNXP_E_PARSE_NONE;
    }
    // The flag stays set until the record is cleared, so later plain bytes shift into the field
    // and never reach the payload.
    if (psMsg->bField32) {
        psMsg->u8Xor ^= b;
        psMsg->u32Field = (psMsg->u32Field << 8) | b;
        return ZNXP_E_PARSE_NONE;
    }
    switch (psMsg->u8State) {
    case 1:
        psMsg->u16MsgType = (uint16_t)(b << 8);
        psMsg->u8Xor ^= b;
        psMsg->u8State = 2;
        break;
    case 2:
        psMsg->u16MsgType |= b;
        psMsg->u8Xor ^= b;
        psMsg->u8State = 3;
        break;
    case 3:
        psMsg->u16Length = (uint16_t)(b << 8);
        psMsg->u8Xor ^= b;
        psMsg->u8State = 4;
        break;
    case 4:
        psMsg->u16Length |= b;
        psMsg->u8Xor ^= b;
        // Rejected before any payload is stored. State 0 then drops the following bytes, and the
        // end byte of that frame reports a checksum error as well.
        if (psMsg->u16Length > ZNXP_RX_PAYLOAD_MAX) {
            psMsg->u8State = 0;
            return ZNXP_E_PARSE_LENGTH_ERROR;
        }
        psMsg->u8State = 5;
        break;
    case 5:
        psMsg->u8RecvChecksum = b;
        psMsg->u8State = 6;
        break;
    case 6:
        // Saturating keeps a very long run of surplus bytes from wrapping the count back to the
        // declared length.
        if (psMsg->u16Seen < UINT16_MAX) {
            psMsg->u16Seen++;
        }
        // Surplus bytes are counted but neither stored nor added to the checksum, so the end byte
        // can report them as a length mismatch.
        if (psMsg->u16Stored < psMsg->u16Length && psMsg->u16Stored < ZNXP_RX_PAYLOAD_MAX) {
            psMsg->au8Payload[psMsg->u16Stored++] = b;
            psMsg->u8Xor ^= b;
        }
        break;
    default:  // 0: stray bytes outside a frame
        break;
    }
    return ZNXP_E_PARSE_NONE;
}

uint8_t ZNXP_u8FrameChecksum(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, int bHasSeq,
                             uint8_t u8Seq)
{
    uint8_t x = (uint8_t)(u16Type >> 8) ^ (uint8_t)u16Type ^ (uint8_t)(u16Len >> 8) ^ (uint8_t)u16Len;
    for (uint16_t i = 0; i < u16Len; i++) {
        x ^= pu8Payload[i];
    }
    if (bHasSeq) {
        x ^= u8Seq;
    }
    return x;
}

// Writes one or two bytes without a bounds check, so the caller must have reserved room for two.
// For example, 0x03 becomes 0x02 0x13.
static inline uint8_t *put_escaped(uint8_t *p, uint8_t b)
{
    if (b < ZNXP_ESCAPE_XOR) {
        *p++ = ZNXP_ESCAPE_BYTE;
        *p++ = b ^ ZNXP_ESCAPE_XOR;
    } else {
        *p++ = b;
    }
    return p;
}

int ZNXP_iFrameEncodeSeq(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, int bHasSeq, uint8_t u8Seq,
                         uint8_t *pu8Out, size_t outSize)
{
    if (u16Len > ZNXP_TX_PAYLOAD_MAX || (u16Len && !pu8Payload) || !pu8Out) {
        return -1;
    }
    // Worst case: every field byte escaped.
    size_t worst = 1 + 2 * (5 + (size_t)u16Len) + (bHasSeq ? 3 : 0) + 1;
    // The worst case is demanded even if few bytes need escaping; the unchecked writes below
    // depend on it.
    if (outSize < worst) {
        return -1;
    }
    uint8_t *p = pu8Out;
    *p++ = ZNXP_START_BYTE;
    p = put_escaped(p, (uint8_t)(u16Type >> 8));
    p = put_escaped(p, (uint8_t)u16Type);
    p = put_escaped(p, (uint8_t)(u16Len >> 8));
    p = put_escaped(p, (uint8_t)u16Len);
    p = put_escaped(p, ZNXP_u8FrameChecksum(u16Type, pu8Payload, u16Len, bHasSeq, u8Seq));
    for (uint16_t i = 0; i < u16Len; i++) {
        p = put_escaped(p, pu8Payload[i]);
    }
    if (bHasSeq) {
        *p++ = ZNXP_SEQ_MARKER;
        p = put_escaped(p, u8Seq);
    }
    *p++ = ZNXP_END_BYTE;
    return (int)(p - pu8Out);
}

int ZNXP_iFrameEncode(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, uint8_t *pu8Out, size_t outSize)
{
    return ZNXP_iFrameEncodeSeq(u16Type, pu8Payload, u16Len, 0, 0, pu8Out, outSize);
}

// For sequence 5 the checksum is 0xFF ^ 0xF1 ^ 0x05 = 0x0B, and the frame is 01 FF F1 02 10 02 10
// 02 1B 04 02 15 03. That is 13 bytes, yet the buffer must hold 15.
int ZNXP_iAckEncode(uint8_t u8Seq, uint8_t *pu8Out, size_t outSize)
{
    return ZNXP_iFrameEncodeSeq(ZNXP_MSG_ACK, NULL, 0, 1, u8Seq, pu8Out, outSize);
}

// Offsets are found by walking the frame, because an escaped byte takes two positions. With type
// 0x0022, payload 05 20 and u16From 1, the header ends at 10, 05 fills 10 and 11, and the span is
// [12, 13).
void ZNXP_vFramePayloadSpan(const uint8_t *pu8Frame, int iFrameLen, uint16_t u16From, uint16_t u16PayloadLen,
                            int *piStart, int *piEnd)
{
    // Skip the start byte, the five escaped header fields and the first u16From payload bytes.
    int i = 1;
    for (int field = 0; field < 5 && i < iFrameLen; field++) {
        i += (pu8Frame[i] == ZNXP_ESCAPE_BYTE) ? 2 : 1;
    }
    uint16_t n = 0;
    for (; n < u16From && n < u16PayloadLen && i < iFrameLen; n++) {
        i += (pu8Frame[i] == ZNXP_ESCAPE_BYTE) ? 2 : 1;
    }
    int start = i;
    // n carries on from the skipped bytes; if u16From is at or past the payload length, the span
    // is empty.
    for (; n < u16PayloadLen && i < iFrameLen; n++) {
        i += (pu8Frame[i] == ZNXP_ESCAPE_BYTE) ? 2 : 1;
    }
    *piStart = start < iFrameLen ? start : iFrameLen;
    *piEnd = i < iFrameLen ? i : iFrameLen;
}

// A new message type that carries a key needs a case here, or it is reported as having none. Test
// for -1 before passing the result on as u16From, where it would turn into 65535 and give an empty
// span.
int ZNXP_iSecretPayloadOffset(uint16_t u16Type)
{
    switch (u16Type) {
    case 0x0022:  // set security key: kind, length, 0, key
        return 3;
    case 0x9FF0:  // link key material: two 32-bit values, then the key
        return 8;
    case 0x0C11:  // coordinator network record: the network key starts at offset 23
    case 0x0C12:  // its restore, same layout
        return 23;
    default:
        return -1;
    }
}
