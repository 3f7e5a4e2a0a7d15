// Device history transfer (see velk_history.h).
#include "private/velk_history.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/device_file.h"
#include "private/velk_cluster.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/zapi.h"
#include "tool/byte_buffer.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Drives the download of a device's recorded history, one step for each incoming message, chosen
// by its index. Without a record for the device, the object names are asked for and index 4 builds
// the record. Index 2 then sets packet count, first packet and page size, and indexes 6 and 11
// bring pages that are reported north. A nonzero u32PacketNum marks a running transfer. Requests
// are mostly stored in the record and written by its timer, so a record holds one pending request
// at a time.
constexpr uint8_t REQ_STATE = 1, REQ_NAMES = 3, REQ_PACKETS = 5, REQ_END = 7;

ZCL_tsRequestInfo request_context(void)
{
    ZCL_tsRequestInfo c = {};
    c.u8Origin = 1;
    return c;
}

int history_write_request(ZDEV_tsDevListItem *psDev, const uint8_t *p, uint8_t n)
{
    ZCL_tsRequestInfo c = request_context();
    return ZSDEV_iVelkTransportV2Write(psDev, VELK_MSG_HISTORY, VELK_V2_OP_REQUEST, 1, 1, n, p, &c);
}

// A request payload: index, then 0x20 and a status byte, or 0x20 alone, or the page request.
uint8_t build_request(uint8_t u8Index, uint32_t a, uint32_t b, uint8_t *out)
{
    ZBUF_tsWriter w(out, 64);
    w.u8(u8Index);
    // A page request takes 11 bytes: index 5, 0x41, the length 8 of the two numbers that follow,
    // then first packet and packet count, high byte first. Two packets from packet 3 on give 05 41
    // 08 00000003 00000002.
    if (u8Index == REQ_PACKETS) {
        w.u8(0x41);
        w.u8(8);
        w.be32(a);
        w.be32(b);
    } else {
        w.u8(0x20);
        if (u8Index == REQ_END) w.u8((uint8_t)a);
    }
    return (uint8_t)w.len;
}

// Keeps the request in the record and (re)arms the record's 500 ms send timer.
void store_request(ZSDEV_tsVelkDevObjectName *r, uint8_t u8Index, uint32_t a = 0, uint32_t b = 0)
{
    r->u8ReqMsgType = VELK_MSG_HISTORY;
    r->u8ReqLen = build_request(u8Index, a, b, r->au8Req);
    ZTIMER_vRemove(r->u16TimerId);
    // The timer is given the MAC rather than the record's address, so the task looks the record up
    // again and finds nothing if it was dropped during the wait.
    r->u16TimerId = ZTIMER_vCreat(VELK_HISTORY_REQ_DELAY_MS, 1, 0, ZSDEV_vVelkHistoryDataTask, (uintptr_t)r->u64MacAddr);
}

// For devices without a record, which have nowhere to keep a request or a timer id. The request is
// therefore written at once from a local buffer.
void send_now(ZDEV_tsDevListItem *psDev, uint8_t u8Index)
{
    uint8_t buf[64];
    history_write_request(psDev, buf, build_request(u8Index, 0, 0, buf));
}

// Keeps the object list and the packet length, which stay valid for the device. With u32PacketNum
// at 0, the next state message is free to start a new transfer from packet 1.
void clear_transfer(ZSDEV_tsVelkDevObjectName *r)
{
    r->u8PageSeen = 0;
    r->u32PacketNum = 0;
    r->u32PacketReq = 0;
    r->u32PacketCurr = 0;
    r->u8PacketsPerReq = 0;
}

// Asks for the packets from u32PacketCurr on; a new page is awaited.
void request_page(ZSDEV_tsVelkDevObjectName *r)
{
    r->u8PageSeen = 0;
    store_request(r, REQ_PACKETS, r->u32PacketCurr, r->u32PacketReq);
}

// Moves the transfer to its next page; false at its end. Packets are numbered from 1 to the count,
// so the last packet is the count itself: a transfer of 5 packets, 2 a request, asks for (1, 2),
// (3, 2) and (5, 1).
bool advance(ZSDEV_tsVelkDevObjectName *r, uint32_t u32Step)
{
    if (r->u32PacketNum == 0) return false;
    uint32_t next = r->u32PacketCurr + u32Step;
    // The second test catches a 32-bit wrap-around, where the sum would come out below the current
    // packet and pass for a valid one.
    if (next > r->u32PacketNum || next < r->u32PacketCurr) return false;
    r->u32PacketCurr = next;
    uint32_t left = r->u32PacketNum - next + 1;
    // Only the last page shrinks. The smaller size still ends the transfer when it is the next
    // step: at packet 5 of 5 with a request of 1, the sum is 6, past the count.
    if (left < r->u8PacketsPerReq) r->u32PacketReq = left;
    request_page(r);
    return true;
}

// Sends the whole page as one hex text under the first object's property id, without splitting it
// into fields. The caller must have checked that the object list is not null. When memory runs
// out, nothing is reported.
void report_hex(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkDevObjectName *r, const uint8_t *p, size_t n, uint8_t ep)
{
    // Two digits a byte and the terminator: the 3 bytes 0a ff 01 need 7 characters.
    char *text = (char *)malloc(2 * n + 1);
    if (text == nullptr) return;
    for (size_t i = 0; i < n; i++) sprintf(text + 2 * i, "%02x", p[i]);
    text[2 * n] = '\0';
    ZAPI_tsPropertyItem *ps = nullptr;
    // The value travels as text, so the item is a character string whatever the object's type.
    if (ZAPI_iPropertyItemCreat(&ps, 0x42, ep, 0xFCC0, VELK_ATTR_TRANSPORT, r->sObjectNameList->u16DevPropertyId,
                                text) == 0) {
        ZAPI_iReport(psDev->psDevObject, ps, 0);
    }
    ZAPI_vPropertyItemFree(ps);
    free(text);
}

// Reports every whole packet of bit fields; -1 when the object list is shorter than its count.
int decode_packets(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkDevObjectName *r, const uint8_t *p, size_t n,
                   uint8_t ep)
{
    // The caller must rule out a packet length of 0. Trailing bytes that do not fill a packet are
    // dropped: 20 bytes in packets of 6 give 3 packets.
    size_t packets = n / r->u16OnePacketLen;
    for (size_t k = 0; k < packets; k++) {
        const uint8_t *pk = p + k * r->u16OnePacketLen;
        size_t bit = 0;
        // ppTail points at the link to fill next, so the items chain up in object order and each
        // packet becomes one report.
        ZAPI_tsPropertyItem *psItems = nullptr, **ppTail = &psItems;
        const ZSDEV_tsVelkObjectName *o = r->sObjectNameList;
        for (unsigned i = 0; i < r->u8ItemNum; i++, o = o->psNext) {
            if (o == nullptr) {
                ZLOG_ERROR("psObjectName->sObjectNameList is null!");
                ZAPI_vPropertyItemFree(psItems);
                return -1;
            }
            uint64_t v = 0;
            // Each field is read only from its packet's own bytes.
            if (!VELK_bBitsGet(pk, r->u16OnePacketLen, bit, o->u16BitSize, &v)) {
                ZLOG_WARN("object %d: %d bits beyond the packet", i, o->u16BitSize);
                // The fields after this one start even further on, so none of them can be read
                // either; the items decoded so far are still reported. This can happen because a
                // state message may set a packet length shorter than the object list needs.
                break;
            }
            // The offset moves on before the item is created, so a failed creation loses one value
            // without shifting the fields behind it.
            bit += o->u16BitSize;
            ZAPI_tsPropertyItem *ps = nullptr;
            if (ZAPI_iPropertyItemCreat(&ps, o->u8DataType, ep, 0xFCC0, VELK_ATTR_TRANSPORT, o->u16DevPropertyId, &v) ==
                0) {
                *ppTail = ps;
                ppTail = &ps->psNext;
            }
        }
        if (psItems != nullptr) ZAPI_iReport(psDev->psDevObject, psItems, 0);
        ZAPI_vPropertyItemFree(psItems);
    }
    return 0;
}

// Builds the record from an object-name message (count, then 7 bytes per object).
int build_record(ZDEV_tsDevListItem *psDev, const uint8_t *p, size_t n)
{
    ZLOG_WARN("NEW dev object name!");
    ZBUF_tsReader rd(p, n);
    uint8_t count = rd.u8();
    if (!rd.ok() || count == 0) {
        ZLOG_ERROR("erro itemnum is null");
        return -1;
    }
    // Checking the full size once lets the loop read every 7-byte entry without testing the reader
    // again: 3 objects need 21 bytes after the count.
    if (rd.remaining() < (size_t)count * 7) {
        ZLOG_ERROR("object names: %d objects need %d bytes, %u given", count, count * 7, (unsigned)rd.remaining());
        return -1;
    }
    ZSDEV_tsVelkDevObjectName *r = (ZSDEV_tsVelkDevObjectName *)calloc(1, sizeof *r);
    if (r == nullptr) {
        ZLOG_ERROR("psObjectName is null!");
        return -1;
    }
    ZDEV_tsDevObject *d = psDev->psDevObject;
    r->u64MacAddr = d->u64MacAddr;
    r->u16ShortId = d->u16ShortId;
    r->u8ItemNum = count;
    uint32_t bits = 0;
    ZSDEV_tsVelkObjectName **ppTail = &r->sObjectNameList;
    for (unsigned i = 0; i < count; i++) {
        ZSDEV_tsVelkObjectName *o = (ZSDEV_tsVelkObjectName *)calloc(1, sizeof *o);
        if (o == nullptr) {
            ZLOG_ERROR("psObjectNameList is null!");
            ZSDEV_vVelkDevObjectNameFree(r);
            return -1;
        }
        *ppTail = o;
        // The object is linked in before its bit size is checked, since the refusal below frees
        // only the record and must find the object there.
        ppTail = &o->psNext;
        o->u8ObjType = rd.u8();
        o->u8ObjID = rd.u8();
        o->u16BacnetPropertyId = rd.be16();
        o->u8DataType = rd.u8();
        o->u16BitSize = rd.be16();
        // A field has to fit the 64-bit value that VELK_bBitsGet fills. One bad entry refuses the
        // whole list, because every later field's offset depends on its size.
        if (o->u16BitSize == 0 || o->u16BitSize > VELK_HISTORY_BITS_MAX) {
            ZLOG_ERROR("object %d: bit size %d outside 1..64: object names refused", i, o->u16BitSize);
            ZSDEV_vVelkDevObjectNameFree(r);
            return -1;
        }
        BACNET_tsMatchRow row;
        if (BACNET_iMatchListFindByBacnet(d->u32ModelKey, o->u8ObjType, o->u8ObjID, o->u16BacnetPropertyId, &row) == 0) {
            o->u16DevPropertyId = row.u16DevPropertyId;
        } else {
            // An unmatched object stays in the list with property id 0 from calloc. Leaving it out
            // would shift the offsets of all fields after it.
            ZLOG_INFO("con't find DevPropertyId");
        }
        ZLOG_INFO("u8ObjType:%d, u8ObjID:%d, u16BacnetPropertyId:%d, u8DataType:%02x, u16BitSize:%d, u16DevPropertyId:%d",
                  o->u8ObjType, o->u8ObjID, o->u16BacnetPropertyId, o->u8DataType, o->u16BitSize, o->u16DevPropertyId);
        bits += o->u16BitSize;
    }
    // Rounded up to whole bytes: fields of 12, 1 and 8 bits make 21 bits, so 3 bytes. A nonzero
    // length in a state message replaces this value later.
    r->u16OnePacketLen = (uint16_t)((bits + 7) / 8);
    ZSDEV_vVelkDevObjectNameAdd(r);
    ZDEV_iDevObjectInfoFlashSave(r);
    store_request(r, REQ_STATE);
    return 0;
}

// Without object names no data can be decoded, so pages and current data are dropped and the names
// are asked for instead. Only index 4, which carries the names, creates a record.
int no_record(ZDEV_tsDevListItem *psDev, const uint8_t *p, size_t n, uint8_t u8Index)
{
    switch (u8Index) {
    case 2:
        ZLOG_WARN("psObjectName is null! : start read object name!");
        send_now(psDev, REQ_NAMES);
        return -1;
    case 4:
        return build_record(psDev, p, n);
    case 6: case 9: case 10: case 11:
        ZLOG_WARN("object names of 0x%04x missing: start read object name!", psDev->psDevObject->u16ShortId);
        send_now(psDev, REQ_NAMES);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

bool VELK_bBitsGet(const uint8_t *pu8Src, size_t srcLen, size_t offset, unsigned bits, uint64_t *pu64Out)
{
    // The wrap-around test on offset + bits keeps a huge offset from passing the range test. On
    // false the output is left untouched.
    if (pu8Src == nullptr || pu64Out == nullptr || bits == 0 || bits > 64 || offset + bits < offset ||
        offset + bits > srcLen * 8) {
        return false;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < bits; i++) {
        size_t b = offset + i;
        // Each new bit is pushed in from the right. Bytes b5 c0 at offset 4 with 6 bits give 0101
        // from the first byte and 11 from the second: 010111, or 23.
        v = v << 1 | ((pu8Src[b / 8] >> (7 - b % 8)) & 1u);
    }
    *pu64Out = v;
    return true;
}

uint8_t VELK_u8PacketsPerReq(uint16_t u16OnePacketLen)
{
    // A length of 20 gives 3 and 31 gives 2, while 40 gives 1 and so falls back to 3, as does a
    // length of 0. The result is at least 2, so a step by it moves the transfer forward.
    unsigned q = u16OnePacketLen ? VELK_HISTORY_FRAME_BYTES / u16OnePacketLen : 0;
    return (uint8_t)(q < 2 ? 3 : q);
}

void ZSDEV_vVelkHistoryDataTask(uint16_t, uintptr_t uMac)
{
    ZSDEV_tsVelkDevObjectName *r = ZSDEV_psVelkDevObjectNameFind((uint64_t)uMac);
    if (r == nullptr) return;
    // The timer has fired, so its id is forgotten first; otherwise the next store_request would
    // remove a timer by an id that is no longer this record's.
    r->u16TimerId = 0;
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByMac(r->u64MacAddr);
    if (psDev == nullptr) return;
    history_write_request(psDev, r->au8Req, r->u8ReqLen);
}

// The state of the device's history (message index 2): the names first if none are stored, the
// next request while a transfer runs, else the packet count and length that start a transfer.
static int history_state(ZSDEV_tsVelkDevObjectName *r, const uint8_t *p, size_t n)
{
    if (r->sObjectNameList == nullptr) {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO,
                      " 1not save dev object name : start read object name!");
        store_request(r, REQ_NAMES);
        return 0;
    }
    if (r->u32PacketNum != 0) {
        // Only a state that follows the page just pulled moves the transfer on: a repeated state
        // (a device answering both copies of a resent request) or one sent unasked would skip the
        // packets still to be pulled.
        if (!r->u8PageSeen) {
            ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO,
                          "history state before the page of packet %u: kept waiting for the page",
                          (unsigned)r->u32PacketCurr);
            return 0;
        }
        if (!advance(r, r->u32PacketReq)) {
            ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO, "history data transport end!");
            clear_transfer(r);
            store_request(r, REQ_END, 0);
        }
        return 0;
    }
    ZBUF_tsReader rd(p, n);
    uint32_t num = rd.be32();
    uint16_t one = rd.be16();
    if (!rd.ok()) {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_WARN, "history state of %u bytes too short",
                      (unsigned)n);
        return -1;
    }
    // A length of 0 keeps the one already known, such as the one worked out from the object names.
    if (one != 0) r->u16OnePacketLen = one;
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "%s: u32PacketNum:0x%08x  u16OnePacketLen:0x%04x \n",
                "ZSDEV_vVelkTransportHistoryData", num, r->u16OnePacketLen);
    if (num == 0) return 0;
    if (r->u16OnePacketLen == 0) {
        // No packet length known at all: learn the object names first.
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_WARN,
                      "history state without a packet length: start read object name!");
        store_request(r, REQ_NAMES);
        return 0;
    }
    r->u32PacketNum = num;
    r->u32PacketCurr = 1;
    r->u8PacketsPerReq = VELK_u8PacketsPerReq(r->u16OnePacketLen);
    // A short history asks for no more than there is: with 20-byte packets a request covers 3, but
    // 2 recorded packets ask for 2.
    r->u32PacketReq = num < r->u8PacketsPerReq ? num : r->u8PacketsPerReq;
    request_page(r);
    return 0;
}

// Packets of history (index 11, which also moves the transfer on) or of current data (index 10).
static int packets_report(ZDEV_tsDevListItem *psDev, ZSDEV_tsVelkDevObjectName *r, const uint8_t *p, size_t n,
                          uint8_t ep, uint8_t u8Index)
{
    uint16_t u16Short = psDev->psDevObject->u16ShortId;
    if (u8Index == 11) {
        ZSDEV_vVelkTransportV2RemoveByIndex(u16Short, VELK_MSG_HISTORY, REQ_PACKETS);
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO, "report history data!");
    } else {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO, " report current data!");
    }
    if (r->u16OnePacketLen == 0) {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO, " OnePacketLen is null !");
        store_request(r, REQ_STATE);
        return 0;
    }
    // A history page without one whole packet is refused before the transfer moves, so its packets
    // are not skipped. Current data that short just reports nothing.
    if (u8Index == 11 && n / r->u16OnePacketLen == 0) {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_WARN, "PacketNum erro:%d", 0);
        return -1;
    }
    if (decode_packets(psDev, r, p, n, ep) != 0) return -1;
    // When advance asks for the next page it clears this flag again, so a state message arriving
    // after an index 11 page cannot move the transfer a second time.
    if (u8Index == 11 && r->u32PacketNum != 0) r->u8PageSeen = 1;
    // advance is also false when no transfer is running, so an unasked history page is reported
    // and then answered with an end request.
    if (u8Index == 11 && !advance(r, r->u8PacketsPerReq)) {
        ZLOG_PRINT_AS("ZSDEV_vVelkTransportHistoryData", ZLOG_LEVEL_INFO, "history data transport end!");
        r->u32PacketNum = 0;
        r->u32PacketReq = 0;
        r->u32PacketCurr = 0;
        r->u8PageSeen = 0;
        store_request(r, REQ_END, 0);
    }
    return 0;
}

int ZSDEV_vVelkTransportHistoryData(ZDEV_tsDevListItem *psDev, const uint8_t *p, size_t n, uint8_t ep, uint8_t u8Index,
                                    uint8_t)
{
    // A null value pointer is accepted only together with length 0.
    if (psDev == nullptr || psDev->psDevObject == nullptr || (n && p == nullptr)) return -1;
    ZSDEV_tsVelkDevObjectName *r = ZSDEV_psVelkDevObjectNameFind(psDev->psDevObject->u64MacAddr);
    if (r == nullptr) return no_record(psDev, p, n, u8Index);
    uint16_t u16Short = psDev->psDevObject->u16ShortId;
    switch (u8Index) {
    case 2:
        return history_state(r, p, n);
    case 4:
        ZLOG_INFO("tihs dev object name is exist!");
        // Names that come again are not stored. During a transfer nothing is asked either, since
        // the new request would overwrite a page request still waiting in the record.
        if (r->u32PacketNum == 0) store_request(r, REQ_STATE);
        return 0;
    case 6:
    case 9:
        if (u8Index == 6) ZSDEV_vVelkTransportV2RemoveByIndex(u16Short, VELK_MSG_HISTORY, REQ_PACKETS);
        ZLOG_INFO("%s", u8Index == 6 ? "report history data!" : "report current data include index!");
        if (r->sObjectNameList == nullptr) {
            ZLOG_WARN("psObjectNameList is null!");
            return -1;
        }
        report_hex(psDev, r, p, n, ep);
        // Index 6 only marks the page as seen; the state message that follows makes history_state
        // ask for the next one. Index 11 moves on by itself.
        if (u8Index == 6 && r->u32PacketNum != 0) r->u8PageSeen = 1;
        return 0;
    case 8:
        if (n < 1) return 0;
        // Status 0 drops the transfer without sending an end request, 1 goes on to the next page
        // whether or not the current one was seen, and other values change nothing.
        if (p[0] == 0) {
            ZLOG_INFO(" history data transport end! status : %d", p[0]);
            clear_transfer(r);
        } else if (p[0] == 1) {
            advance(r, r->u32PacketReq);
        }
        return 0;
    case 10:
    case 11:
        return packets_report(psDev, r, p, n, ep, u8Index);
    case 240:
        ZLOG_INFO("revice erro data");
        return 0;
    default:
        return 0;
    }
}

void ZSDEV_vVelkDevObjectNameTimeOut(uint16_t u16ShortId)
{
    ZLOG_DEBUG("start");
    ZSDEV_tsVelkDevObjectName *r = ZSDEV_psVelkDevObjectNameHead();
    while (r != nullptr && r->u16ShortId != u16ShortId) r = r->psNext;
    if (r == nullptr) return;
    // Progress is dropped before the abort is built, so even if the frame cannot be built, a later
    // state message starts again from packet 1.
    clear_transfer(r);
    uint8_t payload[3] = {REQ_END, 0x20, 0x81};
    uint8_t frame[VELK_V2_FRAME_MAX];
    int len = VELK_iV2FrameBuild(VELK_MSG_HISTORY, VELK_V2_OP_REQUEST, 1, ZSDEV_u8VelkTransportV2NextSeq(), 1, 1,
                                 payload, sizeof payload, frame, sizeof frame);
    if (len < 0) return;
    ZCL_tsRequestInfo c = request_context();
    // Written straight away, past the record's stored request and timer, and addressed by the MAC
    // kept in the record, so no device list entry is needed.
    ZclGeneralCmd_iWriteAttributeCmd({ZCL_ADDR_MODE_IEEE, r->u64MacAddr}, 0xFCC0, VELK_ATTR_TRANSPORT, 1,
                                     ZCFG_psGetSettings()->u16ManufacturerCode, 0x41, frame, (size_t)len, &c);
}
