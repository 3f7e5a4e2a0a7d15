// The private cluster's segmented transport (see velk_transport.h).
#include "private/velk_transport.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "private/velk_cluster.h"
#include "protocol/bacnet/zapi.h"
#include "tool/byte_buffer.h"
#include "zcl/packet_record.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Sends messages to devices through one linked queue and turns the frames that come back into
// reports or hook calls. ZSDEV_iVelkTransportV2Write cuts a message into ready-built frames and
// queues it; the head is the one in flight, and acknowledgements, answers and the periodic task
// move it on. ZSDEV_vVelkTransportV2RecvComm is the way in: it decodes a frame, then either
// advances the pending message or reassembles and decodes the payload. Both sides match messages
// by short address, type, index (first payload byte) and sequence number. Whatever takes the head
// out of the queue must start the next one.
ZSDEV_tsVelkTransportV2Msg *s_psVelkTransportHead = nullptr;
// Taken for each message built, whichever device it goes to; it wraps from 255 to 0.
uint8_t s_u8VelkTransportSeq = 0;
ZSDEV_tsVelkTransportV2Hooks s_sVelkTransportHooks;

// A partial message, keyed by short address, message type and sequence number. The other fields
// mean something only while bUsed is set, so a slot is released by clearing that flag alone.
struct Reassembly {
    bool bUsed;
    uint16_t u16Short;
    uint8_t u8MsgType;
    uint8_t u8Seq;
    uint8_t u8FrameAll;
    uint8_t u8Next;  // number of the frame expected next
    // Set by frame 1 and not refreshed by later frames, so it measures the age of the whole
    // message.
    uint64_t u64Start;
    size_t len;
    uint8_t au8Data[VELK_V2_MESSAGE_MAX];
};
Reassembly s_asSlots[VELK_V2_REASSEMBLY_SLOTS];
// Finished messages are copied here so that their slot can be released before the payload is
// decoded. The next multi-frame message to complete overwrites it.
uint8_t s_au8Whole[VELK_V2_MESSAGE_MAX];

uint8_t checksum_of(const uint8_t *p, size_t n)
{
    // Only the low byte of the sum counts: a sum of 0x1AB gives 0x100 - 0xAB = 0x55. A low byte of
    // 0 gives 0x100, which the cast turns into 0.
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return (uint8_t)(0x100 - (s & 0xFF));
}

ZCL_tsAddress ieee_addr(const ZSDEV_tsVelkTransportV2Msg *m)
{
    // Falls back to the short address when the device is not found or has no MAC address recorded.
    ZDEV_tsDevObject *o = ZDEV_psDeviceFindByShortId(m->u16ShortId);
    if (o != nullptr && o->u64MacAddr != 0) return {ZCL_ADDR_MODE_IEEE, o->u64MacAddr};
    return {ZCL_ADDR_MODE_SHORT, m->u16ShortId};
}

int write_frame(const ZSDEV_tsVelkTransportV2Msg *m, const uint8_t *pu8Frame, ZCL_tsAddress sAddr)
{
    // The length byte does not count itself, hence the + 1 here and in the write below.
    ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "velk v2 frame", pu8Frame[0] + 1, pu8Frame);
    return ZclGeneralCmd_iWriteAttributeCmd(sAddr, ZCL_CLUSTER_VELK, VELK_ATTR_TRANSPORT, m->u8EndPoint,
                                            m->u16ManufCode, 0x41, pu8Frame, (size_t)pu8Frame[0] + 1, &m->sContext);
}

// Sends the waiting frame by IEEE address (after the write step or an acknowledgement).
void send_current_ieee(ZSDEV_tsVelkTransportV2Msg *m)
{
    // Once the index has reached the frame count nothing is left to send, and the call does
    // nothing.
    if (m->u8FrameCurr < m->u8FrameAll && m->ppu8Frames[m->u8FrameCurr] != nullptr) {
        write_frame(m, m->ppu8Frames[m->u8FrameCurr], ieee_addr(m));
    }
}

void unlink_msg(ZSDEV_tsVelkTransportV2Msg *m)
{
    // Walking the links rather than the messages lets the head be unlinked like any other entry.
    // The message is not freed, and one that is not in the queue is left as it is.
    for (ZSDEV_tsVelkTransportV2Msg **pp = &s_psVelkTransportHead; *pp; pp = &(*pp)->psNext) {
        if (*pp == m) {
            *pp = m->psNext;
            m->psNext = nullptr;
            return;
        }
    }
}

// The head, when there is one, gets its waiting frame sent.
void kick_head(void)
{
    if (s_psVelkTransportHead != nullptr) ZSDEV_psVelkTransportV2SendMsg(s_psVelkTransportHead);
}

ZSDEV_tsVelkTransportV2Msg *find_pending(uint16_t u16Short, uint8_t u8Type, uint8_t u8Index, uint8_t u8Seq)
{
    // Returns the match nearest the head. The sequence number alone would not do, since it is
    // shared by all devices and wraps.
    for (ZSDEV_tsVelkTransportV2Msg *m = s_psVelkTransportHead; m; m = m->psNext) {
        if (m->u16ShortId == u16Short && m->u8MsgType == u8Type && m->u8Index == u8Index && m->u8Seq == u8Seq) {
            return m;
        }
    }
    return nullptr;
}

void velk_transport_hex_of(const uint8_t *p, size_t n, char *out)
{
    // The output needs 2 * n + 1 bytes, the last one for the terminator.
    for (size_t i = 0; i < n; i++) sprintf(out + 2 * i, "%02x", p[i]);
    out[2 * n] = '\0';
}

// The did text of a device id number: "velk." and lower-case hex, "velk1." for short hex texts
// when bShortPrefix.
void did_text(uint64_t u64Id, bool bShortPrefix, char *out, size_t size)
{
    char hex[24];
    // Leading zeros are not printed, so the digit count depends on the value: 0x158d00012345 has
    // 12 digits and becomes "velk1.158d00012345" with bShortPrefix, while 13 digits or more keep
    // "velk.".
    snprintf(hex, sizeof hex, "%" PRIx64, u64Id);
    snprintf(out, size, "%s%s", (bShortPrefix && strlen(hex) < 13) ? "velk1." : "velk.", hex);
}

// Items of message types 0x71 to 0x73 (character strings north), built from a checked element.
ZAPI_tsPropertyItem *decode_items(uint8_t u8Type, uint8_t u8Index, const uint8_t *p, size_t n, uint8_t ep,
                                  char *pcText, size_t textSize)
{
    // An element of type 0x41: its length byte at offset 2, its bytes from offset 3.
    if (n < 3 || (size_t)p[2] + 3 > n) {
        ZLOG_WARN("element of message 0x%02x index %d: %u bytes do not hold its length", u8Type, u8Index, (unsigned)n);
        return nullptr;
    }
    const uint8_t *v = p + 3;
    size_t vn = p[2];
    uint16_t pid = 0;
    bool bHex = true;
    bool bValue = false;
    // Chooses the property id and the form of the text: plain hex of the element's bytes, or JSON
    // naming an object. An object or panel index that is not listed keeps property id 0 and goes
    // out as hex.
    switch (u8Type) {
    case VELK_MSG_OBJECT:
        switch (u8Index) {
        case 2: pid = 0x3004; break;
        case 4: pid = 0x3005; break;
        case 5: case 8: pid = 0x3006; break;
        case 6: pid = 0x3008; bHex = false; break;
        case 9: pid = 0x3009; bHex = false; break;
        default: pid = 0; break;
        }
        break;
    case VELK_MSG_VALUE:
        if (u8Index != 1) return nullptr;
        pid = 0x3007;
        bHex = false;
        bValue = true;
        break;
    case VELK_MSG_PANEL:
        pid = (u8Index >= 1 && u8Index <= 3) ? (uint16_t)(0x3000 + u8Index) : 0;
        break;
    default:
        return nullptr;
    }
    if (bHex) {
        velk_transport_hex_of(v, vn, pcText);
    } else {
        // The object's head is 8 bytes of id, 1 of type, 1 of instance and 2 of property, 12 in
        // all, big-endian. A value message adds 4 bytes, so it needs an element of at least 16.
        ZBUF_tsReader r(v, vn);
        uint64_t id = r.be64();
        uint8_t t = r.u8(), i = r.u8();
        uint16_t prop = r.be16();
        uint32_t raw = bValue ? r.be32() : 0;
        if (!r.ok()) {
            ZLOG_WARN("object element of %u bytes too short", (unsigned)vn);
            return nullptr;
        }
        char did[32];
        did_text(id, !bValue, did, sizeof did);
        // Without a value the text only names the object. With one, the object type t decides how
        // the 4 raw bytes read: unsigned integer for 3, 4, 13 and 14, float for 0 and 1; other
        // types yield no item.
        if (!bValue) {
            snprintf(pcText, textSize, "{\"did\":\"%s\",\"res_name\":\"%d.%d.%d\"}", did, t, i, prop);
        } else if (t == 3 || t == 4 || t == 13 || t == 14) {
            snprintf(pcText, textSize, "{\"did\":\"%s\",\"res_name\":\"%d.%d.%d\",\"value\":%u}", did, t, i, prop, raw);
        } else if (t == 0 || t == 1) {
            float f;
            // Copies the bit pattern; a cast would convert the number instead of reinterpreting
            // its bits.
            memcpy(&f, &raw, sizeof f);
            snprintf(pcText, textSize, "{\"did\":\"%s\",\"res_name\":\"%d.%d.%d\",\"value\":%g}", did, t, i, prop,
                     (double)f);
        } else {
            return nullptr;
        }
    }
    ZAPI_tsPropertyItem *ps = nullptr;
    ZAPI_iPropertyItemCreat(&ps, 0x42, ep, ZCL_CLUSTER_VELK, VELK_ATTR_TRANSPORT, pid, pcText);
    return ps;
}

// Decodes one whole message payload by type.
void decode_message(ZDEV_tsDevListItem *psDev, const VELK_tsV2Frame *f, const uint8_t *p, size_t n, uint8_t ep)
{
    // The index byte must be there before the type is looked at; the longer lengths are checked in
    // each branch.
    if (n < 1) return;
    uint8_t index = p[0];
    switch (f->u8MsgType) {
    case VELK_MSG_HISTORY: {
        if (s_sVelkTransportHooks.pfnHistory == nullptr) return;
        // Index 8 has no length byte: its single status byte sits at offset 2, where the other
        // indexes keep their length.
        if (index == 8) {
            if (n < 3) {
                ZLOG_WARN("history status of %u bytes too short", (unsigned)n);
                return;
            }
            s_sVelkTransportHooks.pfnHistory(psDev, p + 2, 1, ep, index, f->u8Seq);
        } else if (n >= 3 && (size_t)p[2] + 3 <= n) {
            s_sVelkTransportHooks.pfnHistory(psDev, p + 3, p[2], ep, index, f->u8Seq);
        } else {
            // An element without a value (an error message, say) still reaches the handler, empty.
            s_sVelkTransportHooks.pfnHistory(psDev, p + n, 0, ep, index, f->u8Seq);
        }
        return;
    }
    case VELK_MSG_AUTOMATE: {
        if (s_sVelkTransportHooks.pfnAutomate == nullptr) return;
        // The body length is 16 bits, high byte first, and the body starts at offset 4. Bytes 01
        // 2C mean 300, so n must be at least 304.
        size_t body = n >= 4 ? (size_t)(p[2] << 8 | p[3]) : 0;
        if (n < 4 || body + 4 > n) {
            ZLOG_WARN("automation element of %u bytes does not hold its length", (unsigned)n);
            // The handler is still called, with length 0. The pointer is then one past the payload
            // and must not be read.
            s_sVelkTransportHooks.pfnAutomate(psDev, p + n, 0, f->u8OperatorType, index, f->u8Seq);
            return;
        }
        s_sVelkTransportHooks.pfnAutomate(psDev, p + 4, body, f->u8OperatorType, index, f->u8Seq);
        return;
    }
    default: {
        // An element's length is one byte, so its hex text takes at most 510 characters and a
        // terminator.
        char text[2 * 255 + 1];
        ZAPI_tsPropertyItem *ps = decode_items(f->u8MsgType, index, p, n, ep, text, sizeof text);
        // The same item serves the acknowledgement and the report, so it may be freed only after
        // both.
        if (ps != nullptr && psDev->psDevObject != nullptr) {
            ZSDEV_iSubDevReportAck(psDev->psDevObject, ps, 0, nullptr);
            ZAPI_iReport(psDev->psDevObject, ps, 0);
        }
        ZAPI_vPropertyItemFree(ps);
        return;
    }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

VELK_teV2Result VELK_eV2FrameDecode(const uint8_t *pu8Frame, size_t len, VELK_tsV2Frame *psOut)
{
    // Missing arguments share the result of a frame that is too short.
    if (pu8Frame == nullptr || psOut == nullptr) return VELK_V2_SHORT;
    memset(psOut, 0, sizeof *psOut);
    ZBUF_tsReader r(pu8Frame, len);
    uint8_t total = r.u8();
    uint8_t marker = r.u8();
    psOut->u8MsgType = r.u8();
    psOut->u8PayloadLen = r.u8();
    psOut->u8Control = r.u8();
    psOut->u8Seq = r.u8();
    // One check covers the six reads above. It comes before the marker test, so a cut-off frame
    // counts as short whatever its marker is.
    if (!r.ok()) return VELK_V2_SHORT;
    if (marker != VELK_V2_MARKER) return VELK_V2_MARKER_BAD;
    // Control 0x46 splits into operator type 2 (top three bits), version 1 (bits 2 and 3) and the
    // multi-frame bit 0x02.
    psOut->u8OperatorType = (uint8_t)(psOut->u8Control >> 5);
    psOut->u8Version = (uint8_t)((psOut->u8Control >> 2) & 3);
    bool bMulti = (psOut->u8Control & 0x02) != 0;
    if (bMulti) {
        psOut->u8FrameAll = r.u8();
        psOut->u8FrameCurr = r.u8();
    } else {
        psOut->u8FrameAll = 1;
        psOut->u8FrameCurr = 1;
    }
    psOut->u8Checksum = r.u8();
    if (!r.ok()) return VELK_V2_SHORT;
    // The payload's offset: 7 in a single frame, 9 in a multi-frame one.
    size_t head = r.pos;
    // Bytes received beyond the stated length are tolerated and ignored; missing ones are not.
    if ((size_t)total + 1 > len) return VELK_V2_SHORT;
    // A single frame with 10 payload bytes has a length byte of 16, and 7 + 10 equals 16 + 1. This
    // also keeps the payload inside the bytes received, which later readers of pu8Payload rely on.
    if (head + psOut->u8PayloadLen != (size_t)total + 1) return VELK_V2_LENGTH_BAD;
    // An acknowledgement's frame number may be one past the count: it completes the message.
    if (psOut->u8FrameAll == 0 || psOut->u8FrameCurr == 0) return VELK_V2_FRAME_BAD;
    psOut->pu8Payload = pu8Frame + head;
    return VELK_V2_OK;
}

int VELK_iV2FrameBuild(uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Version, uint8_t u8Seq,
                       uint8_t u8FrameAll, uint8_t u8FrameCurr, const uint8_t *pu8Payload, size_t n, uint8_t *pu8Out,
                       size_t size)
{
    if (n > VELK_V2_FRAME_PAYLOAD_MAX || (n && pu8Payload == nullptr)) return -1;
    bool bMulti = u8FrameAll > 1;
    ZBUF_tsWriter w(pu8Out, size);
    // Holds the place of the length byte, which is known only at the end.
    w.u8(0);
    w.u8(VELK_V2_MARKER);
    w.u8(u8MsgType);
    w.u8((uint8_t)n);
    w.u8((uint8_t)((u8OperatorType & 7) << 5 | (u8Version & 3) << 2 | (bMulti ? 0x02 : 0)));
    w.u8(u8Seq);
    if (bMulti) {
        w.u8(u8FrameAll);
        w.u8(u8FrameCurr);
    }
    // The checksum reads back what was written, so the head must have fitted first.
    if (!w.ok()) return -1;
    // Covers the marker up to the byte before the checksum. The payload is left out, so damage
    // there does not show in it.
    uint8_t sum = checksum_of(pu8Out + 1, w.len - 1);
    w.u8(sum);
    w.bytes(pu8Payload, n);
    if (!w.ok()) return -1;
    pu8Out[0] = (uint8_t)(w.len - 1);
    return (int)w.len;
}

int VELK_iV2Reassemble(uint16_t u16ShortId, const VELK_tsV2Frame *f, uint64_t u64NowMs, const uint8_t **ppu8Payload,
                       size_t *pLen)
{
    if (f == nullptr || ppu8Payload == nullptr || pLen == nullptr) return -1;
    // A single-frame message takes no slot, and the result points straight into the caller's
    // frame.
    if (f->u8FrameAll <= 1) {
        *ppu8Payload = f->pu8Payload;
        *pLen = f->u8PayloadLen;
        return 1;
    }
    Reassembly *s = nullptr;
    for (Reassembly &x : s_asSlots) {
        if (x.bUsed && x.u16Short == u16ShortId && x.u8MsgType == f->u8MsgType && x.u8Seq == f->u8Seq) s = &x;
    }
    // Frame 1 begins a message. If its slot already exists, as after a repeated frame 1, that slot
    // starts over instead of taking a second one.
    if (f->u8FrameCurr == 1) {
        if (s == nullptr) {
            for (Reassembly &x : s_asSlots) {
                if (!x.bUsed) {
                    s = &x;
                    break;
                }
            }
        }
        if (s == nullptr) {
            // Every slot busy: the oldest partial message makes way.
            s = &s_asSlots[0];
            // Among equal start times the lowest slot gives way.
            for (Reassembly &x : s_asSlots) {
                if (x.u64Start < s->u64Start) s = &x;
            }
            ZLOG_WARN("reassembly slots full: partial message of 0x%04x dropped", s->u16Short);
        }
        s->bUsed = true;
        ZWLH_vPacketRecordWake();  // its task expires the partial message
        s->u16Short = u16ShortId;
        s->u8MsgType = f->u8MsgType;
        s->u8Seq = f->u8Seq;
        s->u8FrameAll = f->u8FrameAll;
        // Lets frame 1 pass the same order check as the frames after it.
        s->u8Next = 1;
        s->u64Start = u64NowMs;
        s->len = 0;
    }
    // No slot means that frame 1 was never seen or that its partial message is already gone. The
    // size test must come before the copy below.
    if (s == nullptr || s->u8Next != f->u8FrameCurr || s->u8FrameAll != f->u8FrameAll ||
        s->len + f->u8PayloadLen > sizeof s->au8Data) {
        ZLOG_WARN("frame %d/%d of message 0x%02x seq %d from 0x%04x out of order: dropped", f->u8FrameCurr,
                  f->u8FrameAll, f->u8MsgType, f->u8Seq, u16ShortId);
        // The whole partial message goes, so its remaining frames are refused too until a new
        // frame 1 arrives.
        if (s != nullptr) s->bUsed = false;
        return -1;
    }
    memcpy(s->au8Data + s->len, f->pu8Payload, f->u8PayloadLen);
    s->len += f->u8PayloadLen;
    s->u8Next++;
    if (f->u8FrameCurr < f->u8FrameAll) return 0;
    memcpy(s_au8Whole, s->au8Data, s->len);
    *ppu8Payload = s_au8Whole;
    *pLen = s->len;
    s->bUsed = false;
    return 1;
}

// Covers both kinds of work the task does: resending the head and expiring partial messages.
int ZSDEV_iVelkTransportV2Pending(void) { return s_psVelkTransportHead != nullptr || VELK_uV2ReassemblyCount() != 0; }

void VELK_vV2ReassemblyExpire(uint64_t u64NowMs)
{
    for (Reassembly &x : s_asSlots) {
        // A message whose frame 1 came at 1000 ms is dropped by the first call at 11000 ms or
        // later, even if frames were still arriving. The subtraction is unsigned, so the time
        // passed in must not lie before a slot's start.
        if (x.bUsed && u64NowMs - x.u64Start >= VELK_V2_REASSEMBLY_MS) {
            ZLOG_INFO("partial message 0x%02x seq %d of 0x%04x expired", x.u8MsgType, x.u8Seq, x.u16Short);
            x.bUsed = false;
        }
    }
}

size_t VELK_uV2ReassemblyCount(void)
{
    size_t n = 0;
    for (const Reassembly &x : s_asSlots) n += x.bUsed ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// The send queue

uint8_t ZSDEV_u8VelkTransportV2NextSeq(void)
{
    return s_u8VelkTransportSeq++;
}

void ZSDEV_vVelkTransportV2SetHooks(const ZSDEV_tsVelkTransportV2Hooks *psHooks)
{
    // The table is copied, so the caller's struct need not outlive the call. A null argument
    // clears the hooks, and each caller here tests its hook before using it.
    if (psHooks) {
        s_sVelkTransportHooks = *psHooks;
    } else {
        memset(&s_sVelkTransportHooks, 0, sizeof s_sVelkTransportHooks);
    }
}

void ZSDEV_vVelkTransportV2Free(ZSDEV_tsVelkTransportV2Msg *m)
{
    // Does not touch the queue: a queued message must be unlinked first, or the list would keep a
    // pointer to freed memory.
    if (m == nullptr) return;
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "%s --> short_id :0x%04x, u8MsgType:0x%02x\n", __func__, m->u16ShortId, m->u8MsgType);
    if (m->ppu8Frames != nullptr) {
        // Also frees half-built messages: the pointer array starts zeroed, and free accepts null.
        for (unsigned i = 0; i < m->u8FrameAll; i++) free(m->ppu8Frames[i]);
        free(m->ppu8Frames);
    }
    free(m);
}

int ZSDEV_iVelkTransportV2Write(ZDEV_tsDevListItem *psDev, uint8_t u8MsgType, uint8_t u8OperatorType,
                                uint8_t u8Version, uint8_t u8EndPoint, uint16_t u16DataLen, const uint8_t *pu8Data,
                                const ZCL_tsRequestInfo *psContext)
{
    ZLOG_DEBUG("start");
    // Data must hold at least one byte, because the first one becomes the message's index.
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Data == nullptr || u16DataLen == 0) return -1;
    // Rounds up: 56 bytes make 1 frame, 57 make 2.
    size_t frames = (u16DataLen + VELK_V2_FRAME_PAYLOAD_MAX - 1) / VELK_V2_FRAME_PAYLOAD_MAX;
    if (frames > VELK_V2_FRAMES_MAX) {
        ZLOG_ERROR("message of %u bytes needs more than %d frames: refused", u16DataLen, VELK_V2_FRAMES_MAX);
        return -1;
    }
    ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "velk v2 payload", u16DataLen, pu8Data);
    ZSDEV_tsVelkTransportV2Msg *m = (ZSDEV_tsVelkTransportV2Msg *)calloc(1, sizeof *m);
    if (m == nullptr) return -1;
    m->u8Version = u8Version;
    m->u8MsgType = u8MsgType;
    m->u8OperatorType = u8OperatorType;
    m->u8FrameAll = (uint8_t)frames;
    // Acknowledgements and answers are matched on this byte, along with the address, type and
    // sequence number.
    m->u8Index = pu8Data[0];
    m->u16ShortId = psDev->psDevObject->u16ShortId;
    m->u16ManufCode = psDev->psDevObject->u16ManufacturerCode;
    m->u8Seq = ZSDEV_u8VelkTransportV2NextSeq();
    m->u8EndPoint = u8EndPoint;
    m->u64SendTime = ZTIMER_u64Now();
    if (psContext) m->sContext = *psContext;
    m->ppu8Frames = (uint8_t **)calloc(frames, sizeof(uint8_t *));
    if (m->ppu8Frames == nullptr) {
        free(m);
        return -1;
    }
    for (size_t i = 0; i < frames; i++) {
        size_t off = i * VELK_V2_FRAME_PAYLOAD_MAX;
        // Every frame but the last is full: 130 bytes go out as 56, 56 and 18.
        size_t n = u16DataLen - off < VELK_V2_FRAME_PAYLOAD_MAX ? u16DataLen - off : VELK_V2_FRAME_PAYLOAD_MAX;
        m->ppu8Frames[i] = (uint8_t *)malloc(VELK_V2_FRAME_MAX);
        if (m->ppu8Frames[i] == nullptr ||
            VELK_iV2FrameBuild(u8MsgType, u8OperatorType, u8Version, m->u8Seq, m->u8FrameAll, (uint8_t)(i + 1),
                               pu8Data + off, n, m->ppu8Frames[i], VELK_V2_FRAME_MAX) < 0) {
            ZSDEV_vVelkTransportV2Free(m);
            return -1;
        }
    }
    // Short history requests go out at once and never wait in the queue.
    if (u8MsgType == VELK_MSG_HISTORY && m->u8Index != 5) {
        // The message is never linked in, so nothing resends it and an answer finds no entry to
        // remove.
        write_frame(m, m->ppu8Frames[0], ieee_addr(m));
        ZSDEV_vVelkTransportV2Free(m);
        return 0;
    }
    // With an empty queue the message becomes the head and goes out now. The write's result is not
    // looked at; the task's resend covers a failed one.
    if (s_psVelkTransportHead == nullptr) {
        s_psVelkTransportHead = m;
        ZWLH_vPacketRecordWake();  // its task resends the head
        m->u8SendCnt = 1;
        send_current_ieee(m);
        return 0;
    }
    // Others are ahead: the message joins the tail with a send count of 0 and waits until it
    // becomes the head.
    ZSDEV_tsVelkTransportV2Msg **pp = &s_psVelkTransportHead;
    while (*pp) pp = &(*pp)->psNext;
    *pp = m;
    return 0;
}

int ZSDEV_psVelkTransportV2SendMsg(ZSDEV_tsVelkTransportV2Msg *m)
{
    if (m == nullptr || m->ppu8Frames == nullptr) return -1;
    if (m->u8FrameAll > 1) {
        ZLOG_INFO("seq:%d pcake_index:%d frameAll:%d len:%d", m->u8Seq, m->u8FrameCurr, m->u8FrameAll,
                  m->u8FrameCurr < m->u8FrameAll && m->ppu8Frames[m->u8FrameCurr] ? m->ppu8Frames[m->u8FrameCurr][0]
                                                                                    : 0);
    }
    // Uses the short address, unlike the first send and the step after an acknowledgement, which
    // prefer the IEEE address.
    if (m->u8FrameCurr < m->u8FrameAll && m->ppu8Frames[m->u8FrameCurr] != nullptr) {
        write_frame(m, m->ppu8Frames[m->u8FrameCurr], {ZCL_ADDR_MODE_SHORT, m->u16ShortId});
    }
    // Counted even if no frame was waiting. The task adds one of its own before calling, so each
    // of its resends counts twice.
    m->u8SendCnt++;
    return 0;
}

void ZSDEV_vVelkTransportV2Task(void)
{
    uint64_t now = ZTIMER_u64Now();
    VELK_vV2ReassemblyExpire(now);
    ZSDEV_tsVelkTransportV2Msg *m = s_psVelkTransportHead;
    // Only the head is timed; messages behind it have not been sent yet.
    if (m == nullptr || now - m->u64SendTime < VELK_V2_RESEND_MS) return;
    // The count starts at 1 with the first send and grows by 2 per resend: 1, 3, 5. At 5 the limit
    // is reached, so a frame goes out three times before the message is given up.
    if (m->u8SendCnt < VELK_V2_SEND_LIMIT) {
        m->u8SendCnt++;
        m->u64SendTime = now;
        ZSDEV_psVelkTransportV2SendMsg(m);
        ZLOG_INFO("TransportV2 Resent Count:%d", m->u8SendCnt);
        return;
    }
    ZLOG_WARN("TransportV2 give up: short 0x%04x type 0x%02x seq %d", m->u16ShortId, m->u8MsgType, m->u8Seq);
    unlink_msg(m);
    // Saved for the hook, since the message is freed before the hook runs.
    uint16_t u16Short = m->u16ShortId;
    ZSDEV_vVelkTransportV2Free(m);
    if (s_sVelkTransportHooks.pfnGiveUp) s_sVelkTransportHooks.pfnGiveUp(u16Short);
    // The head is read again because the hook may have changed the queue. The new head's timer
    // starts now, not at the time it was queued.
    if (s_psVelkTransportHead != nullptr) {
        s_psVelkTransportHead->u8SendCnt++;
        s_psVelkTransportHead->u64SendTime = now;
        ZSDEV_psVelkTransportV2SendMsg(s_psVelkTransportHead);
    }
}

void ZSDEV_vVelkTransportV2Remove(uint16_t u16ShortId, uint8_t u8MsgType, uint8_t u8Index, uint8_t u8Seq)
{
    ZSDEV_tsVelkTransportV2Msg *m = find_pending(u16ShortId, u8MsgType, u8Index, u8Seq);
    if (m == nullptr) return;
    // Must be settled before unlinking, which moves the head. Removing a message further back
    // leaves the one in flight alone, so nothing is sent then.
    bool bWasHead = m == s_psVelkTransportHead;
    unlink_msg(m);
    ZSDEV_vVelkTransportV2Free(m);
    if (bWasHead) kick_head();
}

// Matches without the sequence number, for callers that do not know it, and removes only the first
// match.
void ZSDEV_vVelkTransportV2RemoveByIndex(uint16_t u16ShortId, uint8_t u8MsgType, uint8_t u8Index)
{
    for (ZSDEV_tsVelkTransportV2Msg *m = s_psVelkTransportHead; m; m = m->psNext) {
        if (m->u16ShortId == u16ShortId && m->u8MsgType == u8MsgType && m->u8Index == u8Index) {
            bool bWasHead = m == s_psVelkTransportHead;
            unlink_msg(m);
            ZSDEV_vVelkTransportV2Free(m);
            if (bWasHead) kick_head();
            // The loop cannot go on from here: its next step would read the freed message.
            return;
        }
    }
}

int ZSDEV_vVelkTransportV2RecvComm(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Frame, size_t len, uint8_t u8EndPoint)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Frame == nullptr) return -1;
    VELK_tsV2Frame f;
    VELK_teV2Result r = VELK_eV2FrameDecode(pu8Frame, len, &f);
    if (r != VELK_V2_OK) {
        ZLOG_WARN("velk v2 frame of %u bytes refused (%d)", (unsigned)len, (int)r);
        return -1;
    }
    uint16_t u16Short = psDev->psDevObject->u16ShortId;
    // An empty payload counts as index 0.
    uint8_t index = f.u8PayloadLen ? f.pu8Payload[0] : 0;
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "%s: u8OperType:%d, u8FrameAll:%d, u8FrameCurr:%d, u8MsgType,:0x%02x, u8Index:%d\n", __func__,
           f.u8OperatorType, f.u8FrameAll, f.u8FrameCurr, f.u8MsgType, index);
    if (f.u8OperatorType == VELK_V2_OP_ACK) {
        // Acknowledgement of frame k of n: frame k+1 goes at once, the last one completes the message.
        ZSDEV_tsVelkTransportV2Msg *m = find_pending(u16Short, f.u8MsgType, index, f.u8Seq);
        uint8_t k = f.u8FrameCurr, n = f.u8FrameAll;
        // Frame numbers start at 1 but the array at 0, so the acknowledged number is already the
        // index of the next frame: after frame 1 of 3, ppu8Frames[1] is the second frame.
        if (k < n) {
            // A late acknowledgement of a message already removed is not an error.
            if (m == nullptr) return 0;
            // The frame count in the acknowledgement comes from the device, so k is checked
            // against the message's own count before it is used as an index.
            if (k >= m->u8FrameAll || m->ppu8Frames[k] == nullptr) {
                ZLOG_WARN("u8FrameCurr buff is null ");
                return -1;
            }
            m->u8FrameCurr = k;
            // Each new frame gets its full number of resends.
            m->u8SendCnt = 1;
            send_current_ieee(m);
            return 0;
        }
        ZLOG_INFO("velk v2 message seq %d to 0x%04x complete", f.u8Seq, u16Short);
        // An acknowledgement of a single frame arrives here as well, as 1 of 1. The removal also
        // starts the next message.
        ZSDEV_vVelkTransportV2Remove(u16Short, f.u8MsgType, index, f.u8Seq);
        return 0;
    }
    const uint8_t *pu8Payload = nullptr;
    size_t n = 0;
    // A frame that waits for more, was dropped or completed an empty message ends here, and all
    // three return 0.
    if (VELK_iV2Reassemble(u16Short, &f, ZTIMER_u64Now(), &pu8Payload, &n) != 1 || n == 0) return 0;
    // Taken from the whole message: in a later frame, the index read above would be a byte from
    // the middle of the data. It is kept in a local because the payload may lie in the shared
    // buffer.
    uint8_t u8Index = pu8Payload[0];
    decode_message(psDev, &f, pu8Payload, n, u8EndPoint);
    // The answer completes the request it answers (looked up after decoding, which may change the
    // queue).
    ZSDEV_vVelkTransportV2Remove(u16Short, f.u8MsgType, u8Index, f.u8Seq);
    return 0;
}

ZSDEV_tsVelkTransportV2Msg *ZSDEV_psVelkTransportV2Head(void)
{
    // The queue still owns the message; the pointer is good only until that message is removed.
    return s_psVelkTransportHead;
}

size_t ZSDEV_uVelkTransportV2QueueCount(void)
{
    size_t n = 0;
    for (ZSDEV_tsVelkTransportV2Msg *m = s_psVelkTransportHead; m; m = m->psNext) n++;
    return n;
}

void ZSDEV_vVelkTransportV2Reset(void)
{
    // The head moves on before the message is freed, as its link is gone afterwards. No give-up
    // hook is called, and the installed hooks stay.
    while (s_psVelkTransportHead != nullptr) {
        ZSDEV_tsVelkTransportV2Msg *m = s_psVelkTransportHead;
        s_psVelkTransportHead = m->psNext;
        ZSDEV_vVelkTransportV2Free(m);
    }
    s_u8VelkTransportSeq = 0;
    for (Reassembly &x : s_asSlots) x.bUsed = false;
}
