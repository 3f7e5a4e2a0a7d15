// The private transport carried in the octet-string attribute 0xFFF0 of the Basic cluster and the
// pre-leave mode check (the source-tagged report is in transport_report.cpp). Every length of a
// received frame is checked against the other length and against the bytes received before any
// field is read; a send whose data would not fit a frame is refused.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "handlers/air_conditioner.h"
#include "handlers/handlers.h"
#include "handlers/switch.h"
#include "tool/byte_buffer.h"
#include "zcl/packet_record.h"
#include "ztimer.h"
#include "zlog.h"

// Packs, sends, unpacks and routes frames that pair a request with its answer through a one-byte
// sequence number. Sending encodes the frame, queues an entry holding the caller's packet id, and
// writes the frame to the attribute. Receiving decodes the frame, takes the matching entry off the
// queue to recover that packet id, answers mode questions itself and passes the rest to the
// handler for the device's model. The queue and the sequence counter are file-level state; entries
// that get no answer leave through the timeout function, which has to be called from outside.
#define TRANSPORT_ATTRIBUTE 0xFFF0
#define HEAD_LEN 7  // length byte and the six head bytes

// One sent frame waiting for its answer. Entries are allocated on sending, kept oldest first, and
// freed by the matching answer, the timeout or the reset.
typedef struct tsPending {
    struct tsPending *psNext;
    uint8_t u8SequeNum;
    uint8_t u8OperatorType;
    uint32_t u32PacketID;
    uint64_t u64Time;
} tsPending;

static tsPending *s_psPending;
static uint8_t s_u8TransportSeq;

// The head is moved on before each free, so the list does not point at released memory.
void ZSDEV_vVelkTransportReset(void)
{
    s_u8TransportSeq = 0;
    while (s_psPending != nullptr) {
        tsPending *p = s_psPending;
        s_psPending = p->psNext;
        free(p);
    }
}

size_t ZSDEV_uVelkTransportPendingCount(void)
{
    size_t n = 0;
    for (tsPending *p = s_psPending; p != nullptr; p = p->psNext) n++;
    return n;
}

// Looks at the next number without using it up. The counter may rest at 255, which is read as 0,
// so the numbers run from 0 to 254 and start over.
uint8_t ZSDEV_u8VelkTransportNextSeq(void) { return s_u8TransportSeq == 255 ? 0 : s_u8TransportSeq; }

static uint8_t take_seq(void)
{
    uint8_t s = ZSDEV_u8VelkTransportNextSeq();
    s_u8TransportSeq = (uint8_t)(s + 1);
    return s;
}

// Passing null for psOut just checks the frame. The data pointer refers into pu8Frame, so the
// frame must outlive the decoded message. The packet id is left 0 for the caller to fill in.
ZSDEV_teTransportResult ZSDEV_eVelkTransportDecode(const uint8_t *pu8Frame, size_t len,
                                                   ZSDEV_tsVelkTransportPayload *psOut)
{
    ZBUF_tsReader r(pu8Frame, len);
    uint8_t octets = r.u8();
    uint8_t marker = r.u8();
    uint8_t type = r.u8();
    uint8_t len2 = r.u8();
    uint8_t check = r.u8();
    uint8_t flags = r.u8();
    uint8_t seq = r.u8();
    if (!r.ok()) return ZSDEV_TRANSPORT_SHORT;
    if (marker != ZSDEV_TRANSPORT_MARKER) return ZSDEV_TRANSPORT_MARKER_BAD;
    if ((uint8_t)(type + len2 + check) != ZSDEV_TRANSPORT_CHECK) return ZSDEV_TRANSPORT_CHECK_BAD;
    if (len2 < 2) return ZSDEV_TRANSPORT_LENGTH_BAD;
    uint8_t dataLen = (uint8_t)(len2 - 2);
    // The first byte counts everything after itself: six head bytes and the data. With octets 9
    // and len2 5, the data is 3 bytes and 3 + 6 = 9 just fits. Together with the next check this
    // keeps the data inside the received bytes.
    if ((size_t)dataLen + 6 > octets) return ZSDEV_TRANSPORT_LENGTH_BAD;
    if ((size_t)octets + 1 > len) return ZSDEV_TRANSPORT_SHORT;
    if (psOut != nullptr) {
        memset(psOut, 0, sizeof *psOut);
        psOut->u8DataLen = dataLen;
        psOut->u8MsgType = type;
        // The flag byte holds the operator in its top two bits, the multi-frame bit below them and
        // the table type in the low five. 0xA3 splits into 2, 1 and 3.
        psOut->u8OperatorType = (uint8_t)(flags >> 6);
        psOut->u8MulFrame = (uint8_t)((flags >> 5) & 1);
        psOut->u8TableType = (uint8_t)(flags & 0x1F);
        psOut->u8SequeNum = seq;
        psOut->pu8Data = pu8Frame + HEAD_LEN;
    }
    return ZSDEV_TRANSPORT_OK;
}

// Returns the frame length, len + 7, or -1. Empty data may come with a null pointer. Three data
// bytes give a first byte of 9 and an inner length of 5.
int ZSDEV_iVelkTransportEncode(uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Seq, const uint8_t *pu8Data,
                               size_t len, uint8_t *pu8Out, size_t size)
{
    if (len > ZSDEV_TRANSPORT_DATA_MAX || (len > 0 && pu8Data == nullptr)) return -1;
    ZBUF_tsWriter w(pu8Out, size);
    w.u8((uint8_t)(len + 6));
    w.u8(ZSDEV_TRANSPORT_MARKER);
    w.u8(u8MsgType);
    w.u8((uint8_t)(len + 2));
    // Chosen so that type, inner length and this byte add up to the constant modulo 256, which is
    // the sum the decoder tests.
    w.u8((uint8_t)(ZSDEV_TRANSPORT_CHECK - u8MsgType - (uint8_t)(len + 2)));
    w.u8((uint8_t)((u8OperatorType & 3) << 6 | ZSDEV_TRANSPORT_TABLE_TYPE));
    w.u8(u8Seq);
    if (len > 0) w.bytes(pu8Data, len);
    return w.ok() ? (int)w.len : -1;
}

int ZSDEV_iVelkTransportPayloadSend(ZCL_tsAddress sAddr, uint8_t u8MsgType, uint8_t u8OperatorType,
                                    uint8_t u8DataLen, const uint8_t *pu8Data, uint16_t u16ManufacturerCode,
                                    const ZCL_tsRequestInfo *psRequest)
{
    uint8_t frame[256];
    // The number is only looked at here and taken after encoding succeeds, so refused data does
    // not use one up.
    uint8_t seq = ZSDEV_u8VelkTransportNextSeq();
    int n = ZSDEV_iVelkTransportEncode(u8MsgType, u8OperatorType, seq, pu8Data, u8DataLen, frame, sizeof frame);
    if (n < 0) {
        ZLOG_WARN("[SUBSET] transport data of %u bytes does not fit a frame: not sent", u8DataLen);
        return -1;
    }
    take_seq();
    tsPending *p = (tsPending *)calloc(1, sizeof *p);
    // Without memory for the entry the frame is still sent; its answer then finds no packet id.
    if (p != nullptr) {
        p->u8SequeNum = seq;
        p->u8OperatorType = u8OperatorType;
        p->u32PacketID = psRequest ? psRequest->u32PacketId : 0;
        p->u64Time = ZTIMER_u64Now();
        // Appending at the tail keeps the oldest entry first, and the receiver's search takes the
        // first match. The entry is queued before the write below, so it is in place when an
        // answer arrives.
        tsPending **pp = &s_psPending;
        while (*pp != nullptr) pp = &(*pp)->psNext;
        *pp = p;
        ZWLH_vPacketRecordWake();  // its task expires the entry
    }
    ZCL_tsRequestInfo req;
    memset(&req, 0, sizeof req);
    if (psRequest != nullptr) req = *psRequest;
    // The attribute type is octet string, whose leading length byte is the frame's own first byte.
    return ZclGeneralCmd_iWriteAttributeCmd(sAddr, 0x0000, TRANSPORT_ATTRIBUTE, 1, u16ManufacturerCode, 0x41, frame,
                                            (size_t)n, &req) == 0
               ? 0
               : -1;
}

int ZSDEV_iVelkTransportPayloadPending(void) { return s_psPending != nullptr; }

void ZSDEV_vVelkTransportPayloadTimeout(uint32_t u32LimitMs)
{
    uint64_t now = ZTIMER_u64Now();
    for (tsPending **pp = &s_psPending; *pp != nullptr;) {
        uint64_t t = (*pp)->u64Time;
        // The distance is taken in both directions, so a clock that was set back does not make the
        // unsigned difference huge. With a limit of 5000, an entry 5000 ms away goes and one 3000
        // ms away stays.
        if ((now >= t ? now - t : t - now) >= u32LimitMs) {
            tsPending *p = *pp;
            *pp = p->psNext;
            free(p);
        } else {
            pp = &(*pp)->psNext;
        }
    }
}

int ZSDEV_iDevModeCheck(const ZDEV_tsDevObject *psDevObject)
{
    if (psDevObject == nullptr) return 0;
    const ZDEV_tsDevListItem *coor = ZCDEV_psGetCoordinator();
    uint8_t gw = (coor && coor->psDevObject) ? coor->psDevObject->u8PreLeave : 0;
    const ZCDEV_tsCoordinatorInfo *info = ZCDEV_psGetCoordinatorInfo();
    int link = info ? info->u8CloudLink : 0;
    // A gateway mode of 1 or 2 overrides the device's own. Mode 1 also needs the cloud link, mode
    // 2 does not: gateway 0, device 1 and no link give 0, while gateway 2 gives 1 whatever the
    // device holds.
    uint8_t mode = gw == 1 || gw == 2 ? gw : psDevObject->u8PreLeave;
    ZLOG_DEBUG(">>>>dev_mode:%d, link:%d, gw_mode:%d", psDevObject->u8PreLeave, link, gw);
    if (mode == 1) return link != 0;
    return mode == 2;
}

// The plug families whose frames go to the plug handler.
static bool plug_family(uint32_t key)
{
    return ZdevPlug_bModelKeyMatch(11, key) || ZdevPlug_bModelKeyMatch(17, key) || ZdevPlug_bModelKeyMatch(106, key);
}

// A device asking whether it is in its mode: when it is, it is told so and the gateway reports the device.
static void mode_request(const ZDEV_tsDevObject *o)
{
    if (!ZSDEV_iDevModeCheck(o)) return;
    ZCL_tsAddress a;
    a.u32Mode = ZCL_ADDR_MODE_IEEE;
    a.u64Value = o->u64MacAddr;
    ZCL_tsRequestInfo req;
    memset(&req, 0, sizeof req);
    req.u8Origin = 1;
    static const uint8_t answer[] = {1, 0x10, 1};
    ZSDEV_iVelkTransportPayloadSend(a, 0x10, ZSDEV_TRANSPORT_OP_ANSWER, sizeof answer, answer, o->u16ManufacturerCode,
                                    &req);
    ZDEV_tsDevListItem *coor = ZCDEV_psGetCoordinator();
    char did[ZDEV_DID_SIZE + 1];
    // The id is copied into a buffer one byte longer, so it is terminated even when it fills its
    // field.
    memcpy(did, o->au8DevDid, ZDEV_DID_SIZE);
    did[ZDEV_DID_SIZE] = '\0';
    ZAPI_tsPropertyItem *item = nullptr;
    if (coor != nullptr && coor->psDevObject != nullptr &&
        ZAPI_iPropertyItemCreat(&item, 0x42, 0, 0, 0, 0x802D, did) == 0) {
        ZAPI_iReport(coor->psDevObject, item, 0);
        ZAPI_vPropertyItemFree(item);
    }
}

// Returns -1 for missing arguments or a frame that fails decoding, 0 when the message ends here,
// and otherwise the model handler's result. The message handed on points into pu8Frame, so it is
// good for the duration of the call.
int ZSDEV_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Frame, size_t len,
                                      uint8_t u8WriteRsp)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Frame == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR VALUE IS NULL");
        return -1;
    }
    ZSDEV_tsVelkTransportPayload msg;
    switch (ZSDEV_eVelkTransportDecode(pu8Frame, len, &msg)) {
    case ZSDEV_TRANSPORT_OK:
        break;
    case ZSDEV_TRANSPORT_MARKER_BAD:
        ZLOG_WARN("[SUBSET] pu8Value[1] != 0xAA");
        return -1;
    case ZSDEV_TRANSPORT_CHECK_BAD:
        ZLOG_WARN("[SUBSET] u8CheckSumCal != pu8Value[4]");
        return -1;
    default:
        ZLOG_WARN("[SUBSET] transport frame of %u bytes with lengths that do not fit: dropped", (unsigned)len);
        return -1;
    }
    ZLOG_DEBUG("[SUBSET] u8MsgType: 0x%02x", msg.u8MsgType);
    ZLOG_DEBUG("[SUBSET] u8DataLen: %d", msg.u8DataLen);
    ZLOG_DEBUG("[SUBSET] u8OperatorType: 0x%02x", msg.u8OperatorType);
    ZLOG_DEBUG("[SUBSET] u8MulFrame: %d", msg.u8MulFrame);
    ZLOG_DEBUG("[SUBSET] u8TableType: 0x%02x", msg.u8TableType);
    ZLOG_DEBUG("[SUBSET] u8SequeNum: %d", msg.u8SequeNum);
    // This must come before the operator tests below: a plain answer is dropped there, while a
    // write answer is passed on.
    if (u8WriteRsp && msg.u8OperatorType == ZSDEV_TRANSPORT_OP_ANSWER) {
        msg.u8OperatorType = ZSDEV_TRANSPORT_OP_WRITE_ANSWER;
    }
    // Done before any filtering, so an answer that is dropped further down still clears its entry.
    // Without a match the packet id stays 0.
    for (tsPending **pp = &s_psPending; *pp != nullptr; pp = &(*pp)->psNext) {
        if ((*pp)->u8SequeNum == msg.u8SequeNum) {
            tsPending *p = *pp;
            msg.u32PacketID = p->u32PacketID;
            *pp = p->psNext;
            free(p);
            ZLOG_DEBUG("[SUBSET] u32PacketID: %u u8SequeNum:%d", msg.u32PacketID, msg.u8SequeNum);
            break;
        }
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // The length test comes first because empty data has no byte to look at. Mode messages in both
    // accepted directions end here and do not reach the model handlers.
    if (msg.u8MsgType == 0x10 && msg.u8DataLen >= 1 && msg.pu8Data[0] == 1) {
        if (msg.u8OperatorType == ZSDEV_TRANSPORT_OP_REQUEST) {
            mode_request(o);
            return 0;
        }
        if (msg.u8OperatorType == ZSDEV_TRANSPORT_OP_WRITE_ANSWER) return 0;
    }
    if (msg.u8OperatorType != ZSDEV_TRANSPORT_OP_REQUEST && msg.u8OperatorType != ZSDEV_TRANSPORT_OP_WRITE_ANSWER) {
        return 0;
    }
    // The first family that accepts the model key gets the message, so the order decides if a key
    // matches more than one.
    if (plug_family(o->u32ModelKey)) return ZdevPlug_iVelkTransportPayloadHandle(psDev, &msg);
    if (ZdevSwitch_bTransportReceiver(o->u32ModelKey)) return ZdevSwitch_iVelkTransportPayloadHandle(psDev, &msg);
    if (ZdevHvac_bTransportDevice(o->u32ModelKey)) return ZdevHvac_iVelkTransportPayloadHandle(psDev, &msg);
    ZLOG_DEBUG("[SUBSET] no transport handler for model %u", o->u32ModelKey);
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef TRANSPORT_ATTRIBUTE
#undef HEAD_LEN
