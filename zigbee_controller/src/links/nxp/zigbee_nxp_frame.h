// NXP control-bridge serial frames: the encoder, the acknowledgement frame and the byte-wise
// receive parser. Pure functions over bytes: no I/O, no logging, no global state, so they can be
// table-tested, benchmarked and fuzzed on their own.
//
// Wire form (after escaping is removed):
//   0x01 | type(2, BE) | length N(2, BE) | checksum | payload(N) | [0x04 seq] | 0x03
// The checksum is the XOR of the type, length, payload and (when present) sequence bytes. Every
// field byte below 0x10 goes out as 0x02, byte ^ 0x10; the control bytes 0x01..0x05 are never
// escaped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZNXP_START_BYTE 0x01
#define ZNXP_ESCAPE_BYTE 0x02
#define ZNXP_END_BYTE 0x03
#define ZNXP_SEQ_MARKER 0x04
#define ZNXP_FIELD32_MARKER 0x05
#define ZNXP_ESCAPE_XOR 0x10

// A received payload is at most 256 bytes; the senders pass at most 255 (an 8-bit length), so
// an escaped frame never exceeds 2 * (5 + 255 + 1) + 3 bytes.
#define ZNXP_RX_PAYLOAD_MAX 256
#define ZNXP_TX_PAYLOAD_MAX 255
#define ZNXP_FRAME_MAX (2 * (5 + ZNXP_TX_PAYLOAD_MAX + 1) + 3)
// The acknowledgement frame: start, 5 escaped header bytes, 2 escaped trailer bytes, end.
#define ZNXP_ACK_FRAME_MAX (1 + 2 * 5 + 1 + 2 + 1)

#define ZNXP_MSG_ACK 0xFFF1

// Receive record: one instance per link, cleared at each start byte, at link start and after
// every completed or rejected frame.
typedef struct {
    uint8_t u8RecvChecksum;
    uint8_t bEscape : 1;
    uint8_t bSeqNext : 1;
    uint8_t bField32 : 1;
    uint8_t u8FrameSeq;   // 0 = no sequence trailer
    uint8_t u8Xor;        // running checksum
    uint8_t u8State;      // 0 idle, 1..5 header, 6 payload
    uint16_t u16MsgType;
    uint16_t u16Length;   // declared payload length
    uint16_t u16Stored;   // payload bytes stored
    uint16_t u16Seen;     // payload bytes received, stored or not (saturates)
    uint32_t u32Field;    // optional 32-bit field opened by 0x05; kept out of the payload
    uint8_t au8Payload[ZNXP_RX_PAYLOAD_MAX];
} ZNXP_tsSerialMsg;

typedef enum {
    ZNXP_E_PARSE_NONE = 0,       // byte consumed, nothing complete
    ZNXP_E_PARSE_FRAME,          // a whole frame is in the record; the caller handles then clears it
    ZNXP_E_PARSE_CRC_ERROR,      // end byte with a bad checksum or in a state other than 6; cleared
    ZNXP_E_PARSE_LENGTH_ERROR,   // declared length above 256: the rest of the frame is ignored
    ZNXP_E_PARSE_LENGTH_MISMATCH // checksum good but the payload count differs from the declared
                                 // length (short or surplus bytes); cleared
} ZNXP_teParseEvent;

void ZNXP_vSerialMsgClear(ZNXP_tsSerialMsg *psMsg);

// Feeds one received byte to the parser.
ZNXP_teParseEvent ZNXP_eParseByte(ZNXP_tsSerialMsg *psMsg, uint8_t u8Byte);

// XOR checksum over type, length and payload (and the sequence byte when bHasSeq).
uint8_t ZNXP_u8FrameChecksum(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, int bHasSeq,
                             uint8_t u8Seq);

// Encodes one frame into pu8Out. Returns the frame length, or -1 when the payload is longer than
// 255 bytes (or NULL with a non-zero length) or the output is too small. bHasSeq adds the
// sequence trailer (only the acknowledgement frame carries one).
int ZNXP_iFrameEncodeSeq(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, int bHasSeq, uint8_t u8Seq,
                         uint8_t *pu8Out, size_t outSize);
int ZNXP_iFrameEncode(uint16_t u16Type, const uint8_t *pu8Payload, uint16_t u16Len, uint8_t *pu8Out,
                      size_t outSize);
// The acknowledgement of frame sequence byte u8Seq (type 0xFFF1, no payload, trailer 0x04 seq).
int ZNXP_iAckEncode(uint8_t u8Seq, uint8_t *pu8Out, size_t outSize);

// Where payload bytes [u16From, u16PayloadLen) lie inside an encoded frame of the encoder above:
// [*piStart, *piEnd) of the escaped bytes. Used to mask key material in raw dumps.
void ZNXP_vFramePayloadSpan(const uint8_t *pu8Frame, int iFrameLen, uint16_t u16From, uint16_t u16PayloadLen,
                            int *piStart, int *piEnd);

// Key material: messages whose payload carries a key (set security key, link key material, the
// coordinator's network record and its restore). Returns how many leading payload bytes are
// free of key material for the given type (the rest is masked in dumps), or -1 for types that
// carry no key.
int ZNXP_iSecretPayloadOffset(uint16_t u16Type);
