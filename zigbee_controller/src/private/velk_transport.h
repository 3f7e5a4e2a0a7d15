// The private cluster's segmented transport: messages longer than one attribute value travel as
// frames in attribute 0xFFF2 of cluster 0xFCC0 (octet string). The controller keeps one send queue
// for all devices with one message in flight; the device acknowledges each frame, the head is
// resent every 2.5 s and given up after its third transmission. Frames that devices send are
// decoded by message type; a message a device splits into several frames is reassembled first.
//
// Frame: length byte, 0xAA, message type, payload bytes in this frame (<= 56), control byte
// (operator type << 5 | version << 2 | multi-frame bit 1), message sequence number, then for a
// single frame the checksum, for a multi-frame message the frame count, this frame's number (from
// 1) and the checksum, then the payload. The checksum makes the bytes from the marker to itself
// sum to 0 modulo 256.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cJSON.h>

#include "devices/device.h"
#include "zcl/zcl.h"

#define VELK_V2_MARKER 0xAA
#define VELK_V2_FRAME_PAYLOAD_MAX 56
#define VELK_V2_FRAMES_MAX 255
#define VELK_V2_MESSAGE_MAX (VELK_V2_FRAME_PAYLOAD_MAX * VELK_V2_FRAMES_MAX)
#define VELK_V2_FRAME_MAX (9 + VELK_V2_FRAME_PAYLOAD_MAX)
#define VELK_V2_RESEND_MS 2500
#define VELK_V2_SEND_LIMIT 5
#define VELK_V2_REASSEMBLY_MS 10000
#define VELK_V2_REASSEMBLY_SLOTS 8

#define VELK_V2_OP_REQUEST 2
#define VELK_V2_OP_REPORT 4
#define VELK_V2_OP_ACK 6

#define VELK_MSG_OBJECT 0x71
#define VELK_MSG_VALUE 0x72
#define VELK_MSG_PANEL 0x73
#define VELK_MSG_HISTORY 0x74
#define VELK_MSG_AUTOMATE 0x75

typedef enum {
    VELK_V2_OK = 0,
    VELK_V2_SHORT = -1,        // fewer bytes than the head or the stated lengths need
    VELK_V2_MARKER_BAD = -2,
    VELK_V2_LENGTH_BAD = -3,   // length byte, payload count and bytes received disagree
    VELK_V2_FRAME_BAD = -4,    // frame number 0 or above the frame count, or a count of 0
} VELK_teV2Result;

// One decoded frame; pu8Payload points into the frame.
typedef struct {
    uint8_t u8MsgType;
    uint8_t u8Control;
    uint8_t u8OperatorType;
    uint8_t u8Version;
    uint8_t u8Seq;
    uint8_t u8FrameAll;   // 1 for a single frame
    uint8_t u8FrameCurr;  // from 1
    uint8_t u8Checksum;
    uint8_t u8PayloadLen;
    const uint8_t *pu8Payload;
} VELK_tsV2Frame;

// Decodes one frame (from its length byte, len bytes received). The checksum is not enforced
// (devices are not held to it); every length is checked before a byte is read.
VELK_teV2Result VELK_eV2FrameDecode(const uint8_t *pu8Frame, size_t len, VELK_tsV2Frame *psOut);
// Builds frame u8FrameCurr (from 1) of u8FrameAll carrying n payload bytes; the frame's length, or
// -1 when n > 56 or the buffer is too small.
int VELK_iV2FrameBuild(uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Version, uint8_t u8Seq,
                       uint8_t u8FrameAll, uint8_t u8FrameCurr, const uint8_t *pu8Payload, size_t n, uint8_t *pu8Out,
                       size_t size);

// Reassembly of device messages split into frames: frames of one (short address, type, sequence)
// must come in order from 1; a gap, a changed frame count or a message over VELK_V2_MESSAGE_MAX
// drops the partial message. Returns 1 and the whole payload (valid until the next call) when the
// frame completed a message, 0 while it waits for more, -1 when the frame was dropped.
int VELK_iV2Reassemble(uint16_t u16ShortId, const VELK_tsV2Frame *psFrame, uint64_t u64NowMs,
                       const uint8_t **ppu8Payload, size_t *pLen);
void VELK_vV2ReassemblyExpire(uint64_t u64NowMs);
size_t VELK_uV2ReassemblyCount(void);

// ---- the send queue ----
typedef struct ZSDEV_tsVelkTransportV2Msg {
    struct ZSDEV_tsVelkTransportV2Msg *psNext;
    uint8_t u8Version;
    uint8_t u8MsgType;
    uint8_t u8OperatorType;
    uint8_t u8FrameAll;
    uint8_t u8FrameCurr;  // index from 0 of the frame waiting for its acknowledgement
    uint8_t u8Index;
    uint16_t u16ShortId;
    uint8_t u8Seq;
    uint8_t u8EndPoint;
    uint8_t u8SendCnt;
    uint16_t u16ManufCode;
    uint64_t u64SendTime;
    ZCL_tsRequestInfo sContext;
    uint8_t **ppu8Frames;  // u8FrameAll complete frames, length byte first
} ZSDEV_tsVelkTransportV2Msg;

// Builds a message and queues it (or, for a history request other than index 5, sends it at once
// as one frame). 0 queued or sent; -1 for a missing device or data, a message beyond 255 frames
// or no memory.
int ZSDEV_iVelkTransportV2Write(ZDEV_tsDevListItem *psDev, uint8_t u8MsgType, uint8_t u8OperatorType,
                                uint8_t u8Version, uint8_t u8EndPoint, uint16_t u16DataLen, const uint8_t *pu8Data,
                                const ZCL_tsRequestInfo *psContext);
// Sends the waiting frame of a message; 0, or -1 for none.
int ZSDEV_psVelkTransportV2SendMsg(ZSDEV_tsVelkTransportV2Msg *psMsg);
// Resend and give-up step on the queue's head (the 500 ms record task runs it).
void ZSDEV_vVelkTransportV2Task(void);
int ZSDEV_iVelkTransportV2Pending(void);  // non-zero while a message or a partial one is held
// One received frame of the device (length byte first, len bytes received) on that endpoint.
// 0, or -1 for a missing argument, a malformed frame or a missing frame buffer.
int ZSDEV_vVelkTransportV2RecvComm(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Frame, size_t len,
                                   uint8_t u8EndPoint);
// A northbound object write (JSON with "did", "res_name", "type" as hex text and "value") sent as a
// message of type 0x71 (index 8 for the coordinator's own objects, else 5); the write's result,
// or -1 without JSON or for a value that does not fit its element.
int ZSDEV_vVelkTransportV2Pub(ZDEV_tsDevListItem *psDev, const cJSON *psJson, const ZCL_tsRequestInfo *psContext);
void ZSDEV_vVelkTransportV2Remove(uint16_t u16ShortId, uint8_t u8MsgType, uint8_t u8Index, uint8_t u8Seq);
void ZSDEV_vVelkTransportV2RemoveByIndex(uint16_t u16ShortId, uint8_t u8MsgType, uint8_t u8Index);
void ZSDEV_vVelkTransportV2Free(ZSDEV_tsVelkTransportV2Msg *psMsg);

// The global message sequence number: the next one handed out (and taking it).
uint8_t ZSDEV_u8VelkTransportV2NextSeq(void);
// Inspection and reset (tests).
ZSDEV_tsVelkTransportV2Msg *ZSDEV_psVelkTransportV2Head(void);
size_t ZSDEV_uVelkTransportV2QueueCount(void);
void ZSDEV_vVelkTransportV2Reset(void);

// Where decoded messages of types 0x74 and 0x75 go, and the northbound items of 0x71 to 0x73 (the
// history and automation modules install them; tests install recorders). Empty: dropped.
typedef struct {
    int (*pfnHistory)(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, size_t len, uint8_t u8EndPoint,
                      uint8_t u8Index, uint8_t u8Seq);
    int (*pfnAutomate)(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Data, size_t len, uint8_t u8OperatorType,
                       uint8_t u8Index, uint8_t u8Seq);
    void (*pfnGiveUp)(uint16_t u16ShortId);  // a message to this device was given up
} ZSDEV_tsVelkTransportV2Hooks;
void ZSDEV_vVelkTransportV2SetHooks(const ZSDEV_tsVelkTransportV2Hooks *psHooks);
