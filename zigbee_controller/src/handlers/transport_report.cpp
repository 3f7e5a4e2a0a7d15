// The source-tagged report: a change a device reports with a trigger word (source kind, address and
// sequence number of the command that caused it) goes north once, with the packet id of that
// command and the item that names its source.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "handlers/handlers.h"
#include "zcl/packet_record.h"
#include "zlog.h"
#include "ztimer.h"

// Builds a list of property items from one stored attribute and sends it north. The trigger word
// is split into source kind, address and sequence number; repeats are filtered out, the property
// is looked up in the handler's rows, and the command's packet id is fetched from the packet
// record. The value is then converted where the cluster needs it, the main item is created, and a
// colour temperature and a source item may follow. These steps share one report structure and must
// run in that order, since each uses the property, value or kind left by the one before.
static const uint32_t s_au32Source5[] = {7,  9,  11, 17, 20, 21,  25,  30,  37,  43, 44,
                                         50, 63, 64, 65, 89, 106, 167, 168, 169, 170};
// Every key here is also in the list above, but not the reverse: key 7 gives 3 for kind 5 and,
// being absent here, 2 for kind 6.
static const uint32_t s_au32Source6[] = {11, 17, 20, 21, 25, 30, 37, 50, 63, 64, 65, 89, 106, 169, 170};

static bool transport_listed(uint32_t v, const uint32_t *a, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (a[i] == v) return true;
    }
    return false;
}

// The source item's value for source kinds 5, 6, 12 and 13; 0 for the others.
static uint8_t source_value(uint8_t k, uint32_t key)
{
    // The unknown key is excluded by name so that it cannot pass as a high model number. Key 364
    // turns kinds 12 and 13 into 3 and 4; key 66 leaves them as 12 and 13.
    bool newer = key >= 300 && key != ZDEV_MODEL_KEY_UNKNOWN;
    switch (k) {
    case 5:
        return transport_listed(key, s_au32Source5, sizeof s_au32Source5 / 4) ? 3 : 1;
    case 6:
        return transport_listed(key, s_au32Source6, sizeof s_au32Source6 / 4) ? 4 : 2;
    case 12:
        return newer ? 3 : 12;
    case 13:
        return newer ? 4 : 13;
    default:
        return 0;
    }
}

// Lights that switch on at level 0 are asked for their level 2 s later; the answer comes back as
// a report.
typedef struct {
    uint8_t u8EndPoint;
    uint64_t u64Mac;
} tsLevelRead;

// Timer callback that owns the block passed in uArg and frees it on every path.
static void level_read(uint16_t, uintptr_t uArg)
{
    tsLevelRead *r = (tsLevelRead *)uArg;
    ZLOG_DEBUG("read: %llx, ep:%d, cluster:0x0008, attribute:0x0000", (unsigned long long)r->u64Mac, r->u8EndPoint);
    // The device is looked up again by its MAC because it may have left the list during the wait;
    // holding a device pointer across the delay could leave it dangling.
    if (ZDEV_psDeviceListFindByMac(r->u64Mac) != nullptr) {
        ZCL_tsRequestInfo req;
        memset(&req, 0, sizeof req);
        req.u8Origin = 3;
        ZclGeneralCmd_iReadAttributeCmd(ZCL_tsAddress{ZCL_ADDR_MODE_IEEE, r->u64Mac}, 0x0008, 0x0000, r->u8EndPoint, 0,
                                        &req);
    }
    free(r);
}

static void level_read_later(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint)
{
    uint32_t key = psDev->psDevObject->u32ModelKey;
    if (u16Pid != 1 || !(key == 66 || key == 213 || key == 364 || key == 391)) return;
    ZCL_tsDevAttribute *on = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0006, 0x0000, u8EndPoint);
    ZCL_tsDevAttribute *level = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0008, 0x0000, u8EndPoint);
    // Both attributes must be stored already, with the light on and its level 0; anything else
    // needs no read.
    if (on == nullptr || level == nullptr || on->uValue.u32Value != 1 || level->uValue.u32Value != 0) return;
    tsLevelRead *r = (tsLevelRead *)calloc(1, sizeof *r);
    if (r == nullptr) return;
    r->u8EndPoint = u8EndPoint;
    r->u64Mac = psDev->psDevObject->u64MacAddr;
    // A result of 0 means no timer was created, so the callback will not run and the block must be
    // freed here. Otherwise the callback frees it.
    if (ZTIMER_vCreat(2000, 1, 0, level_read, (uintptr_t)r) == 0) free(r);
}

// A repeat of a report already passed on is dropped; the window covering's position report and a
// report the device tags with the command's own sequence or address always pass.
static bool trigger_fresh(const ZDEV_tsDevObject *o, const ZCL_tsZclHeader *psMsg, uint16_t u16Attribute, uint16_t a,
                          uint8_t s)
{
    uint16_t cluster = psMsg->u16ClusterId;
    // The exempt cases are tested first, so the uniqueness check is not consulted for them.
    bool skip = o->u16DeviceID == 0x0203 && cluster == 0x000D && u16Attribute == 0x0055;
    if (skip) {
        ZLOG_PRINT_AS("ZSDEV_iDevTriSourceReport", ZLOG_LEVEL_DEBUG,
                      "[SUBSET] SEQ:%02x AND TRIGGER SEQ:%02x  SKIP FILTER", psMsg->u8Seq, s);
    } else if (psMsg->u8Seq == s || a == o->u16ShortId) {
        ZLOG_PRINT_AS("ZSDEV_iDevTriSourceReport", ZLOG_LEVEL_INFO, "[SUBSET] SAME SEQ! SEQ:%02x AND TRIGGER SEQ:%02x",
                      psMsg->u8Seq, s);
    } else if (!ZWLH_vReportWirelessPacketUnique(psMsg, u16Attribute, 0xF5, 0, s)) {
        ZLOG_PRINT_AS("ZSDEV_iDevTriSourceReport", ZLOG_LEVEL_INFO,
                      "[SUBSET] REPEAT WIRELESSPACKET SHORTID:%04x TRIGGER SEQ:%02x", o->u16ShortId, s);
        return false;
    }
    return true;
}

// The property id of the handler's last row for this attribute (0 when none); the row goes into the ack.
static uint16_t trigger_property(const ZDEV_tsDevHandler *h, const ZDEV_tsDevObject *o, uint16_t cluster,
                                 uint16_t u16Attribute, uint8_t u8EndPoint, ZSDEV_tsAckDescriptor *psAck)
{
    // There is no break after a match, which is what makes the last row win. Without a match psAck
    // keeps what the caller put there, which is why it is zeroed beforehand.
    uint16_t p = 0;
    int rows = h->iDescribeCount ? h->iDescribeCount() : 0;
    for (int i = 0; h->psDevAttributeDescribe && i < rows; i++) {
        const ZDEV_tsDevAttributeDescribe &r = h->psDevAttributeDescribe[i];
        if (h->bModelKeyMatch && h->bModelKeyMatch(r.u32ModelKey, o->u32ModelKey) && r.u16Cluster == cluster &&
            r.u16Attribute == u16Attribute && r.u8EndPoint == u8EndPoint) {
            p = r.u16DevPropertyId;
            psAck->sRow = r;
        }
    }
    return p;
}

// The report being built: its items, the property the main item carries, its value and the source kind.
typedef struct {
    ZAPI_tsPropertyItem *psHead;
    // Points at the link where the next item goes: psHead itself while the list is empty,
    // otherwise the last item's psNext. Because it can point into its own structure, the report is
    // passed by pointer; a copy would append to the original's head.
    ZAPI_tsPropertyItem **ppsTail;
    uint16_t u16Property;
    uint32_t u32MainValue;
    uint8_t u8MainType;
    uint8_t u8Kind;
} tsTriReport;

// Cluster-specific forms of the main value. False when the colour's partner coordinate is not stored yet
// (nothing is reported then).
static bool trigger_convert(ZDEV_tsDevListItem *psDev, ZCL_tsDevAttribute *node, uint16_t cluster,
                            uint16_t u16Attribute, uint8_t u8EndPoint, tsTriReport *r)
{
    const ZDEV_tsDevObject *o = psDev->psDevObject;
    if (cluster == 0x0300) {
        // x and y travel together: the partner coordinate must be stored already.
        uint16_t partner = u16Attribute == 3 ? 4 : u16Attribute == 4 ? 3 : 0;
        if (partner != 0) {
            ZCL_tsDevAttribute *other = ZDEV_psDevAttributeFind(psDev->psAttributeList, cluster, partner, u8EndPoint);
            if (other == nullptr) return false;
            // Either coordinate can be the one reported, so x and y are sorted out by attribute
            // number before packing.
            uint32_t x = u16Attribute == 3 ? node->uValue.u32Value : other->uValue.u32Value;
            uint32_t y = u16Attribute == 3 ? other->uValue.u32Value : node->uValue.u32Value;
            node->u8DataType = 0x23;
            // x goes into the upper half and y into the lower: x 0x4E20 and y 0x5208 give
            // 0x4E205208.
            node->uValue.u32Value = (x & 0xFFFF) << 16 | (y & 0xFFFF);
            r->u32MainValue = node->uValue.u32Value;
            r->u8MainType = 0x23;
        }
    } else if (cluster == 0x000D && u16Attribute == 0x0055 && o->u16DeviceID == 0x0203 && r->u16Property == 2) {
        // The cast drops the fraction, so 45.7 is reported as 45.
        int pos = (int)node->uValue.fValue;
        if (pos > 100)
            ZLOG_PRINT_AS("ZSDEV_iDevTriSourceReport", ZLOG_LEVEL_INFO, "[SUBSET] IGNORE THE WINDOW INVALID LEVEL:%d",
                          pos);
        r->u32MainValue = (uint32_t)pos;
        r->u8MainType = 0x23;
    } else if (cluster == 0x0013 && u16Attribute == 0x0055 && o->u16DeviceID == 0x0203 && r->u16Property == 1 &&
               (o->u32ModelKey == 72 || o->u32ModelKey == 395 || o->u32ModelKey == 444)) {
        // Clearing kind 7 takes these models out of the acknowledge branch at the end of the
        // report, so they use the ordinary one.
        if (r->u8Kind == 7) r->u8Kind = 0;
        if (r->u32MainValue == 4) r->u32MainValue = 3;
        // An extra item with property 10 is queued first: value 0 gives 2 and value 1 gives 1. The
        // main item is later put in front of it.
        if (r->u8Kind == 3 && r->u32MainValue <= 1) {
            uint8_t motor = r->u32MainValue == 0 ? 2 : 1;
            if (ZAPI_iPropertyItemCreatByValue(r->ppsTail, 0x20, u8EndPoint, cluster, u16Attribute, 10, &motor) == 0) {
                r->ppsTail = &(*r->ppsTail)->psNext;
            }
        }
        if (r->u8Kind == 10) r->u32MainValue = 3;
        // Changed last, because the branch condition tests for property 1. The main item and the
        // later steps see 4.
        r->u16Property = 4;
    }
    return true;
}

// The level as a percentage, or the main item at the head of the list (its packet id is the command's).
static void trigger_main_item(const ZCL_tsDevAttribute *node, uint16_t cluster, uint16_t u16Attribute,
                              uint8_t u8EndPoint, uint16_t u16Override, uint8_t s, tsTriReport *r)
{
    if (cluster == 0x0008 && u16Attribute == 0) {
        // A non-zero request word from the command's record replaces the property found in the
        // rows.
        if (u16Override != 0) r->u16Property = u16Override;
        // Scales 0 to 255 onto 0 to 100 with rounding: 128 gives 50.2 and so 50, and 254 gives
        // 99.6 and so 100.
        uint32_t pct = (uint32_t)lroundf((float)node->uValue.u32Value * 100.0f / 255.0f);
        ZLOG_PRINT_AS("ZSDEV_iDevTriSourceReport", ZLOG_LEVEL_INFO, "[%s]: levelcontrol level:%u seq:%d",
                      "ZSDEV_iDevTriSourceReport", node->uValue.u32Value, s);
        if (ZAPI_iPropertyItemCreatByValue(r->ppsTail, node->u8DataType, u8EndPoint, cluster, 0, r->u16Property,
                                           &pct) == 0) {
            r->ppsTail = &(*r->ppsTail)->psNext;
        }
        return;
    }
    // The main item: the stored attribute as it stands (or as converted above).
    ZAPI_tsPropertyItem *mainItem = nullptr;
    uint8_t mainType = r->u8MainType;
    uint16_t p = r->u16Property;
    int rc;
    // Strings are passed by their data pointer, since u32MainValue cannot carry them.
    if (ZCL_bIsStringType(mainType)) {
        rc = ZAPI_iPropertyItemCreatByValue(&mainItem, mainType, u8EndPoint, cluster, u16Attribute, p,
                                            node->uValue.sArray.pu8Data);
    } else if (mainType == node->u8DataType && ZCL_bIs64BitType(mainType)) {
        // u32MainValue holds just 32 bits, so a 64-bit value is handed over from the stored union.
        rc = ZAPI_iPropertyItemCreatByValue(&mainItem, mainType, u8EndPoint, cluster, u16Attribute, p, &node->uValue);
    } else {
        rc =
            ZAPI_iPropertyItemCreatByValue(&mainItem, mainType, u8EndPoint, cluster, u16Attribute, p, &r->u32MainValue);
    }
    if (rc == 0) {
        // The main item goes to the front even if a converted extra item is already queued,
        // because the packet id is set on the head. The tail moves only when the list was empty;
        // otherwise it already points behind the last item.
        mainItem->psNext = r->psHead;
        r->psHead = mainItem;
        if (r->ppsTail == &r->psHead) r->ppsTail = &mainItem->psNext;
    }
}

// The colour temperature goes along when the device's rows give it a property of its own.
static void trigger_colour_temperature(ZDEV_tsDevListItem *psDev, uint8_t u8EndPoint, tsTriReport *r)
{
    ZCL_tsDevAttribute *ct = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0300, 0x0007, u8EndPoint);
    ZCL_tsAddress addr{ZCL_ADDR_MODE_IEEE, psDev->psDevObject->u64MacAddr};
    const ZDEV_tsDevAttributeDescribe *row =
        ct ? ZSDEV_psDevAttributeDescribeFind(addr, 0x0300, 0x0007, u8EndPoint) : nullptr;
    // The row is also null when no colour temperature is stored. An equal property means the main
    // item already reports under it, so a second item would repeat that property.
    if (row == nullptr || row->u16DevPropertyId == r->u16Property) return;
    uint32_t v = ct->uValue.u32Value;
    ZAPI_tsPropertyItem **end = &r->psHead;
    while (*end != nullptr) end = &(*end)->psNext;
    if (ZAPI_iPropertyItemCreatByValue(end, 0x21, u8EndPoint, 0x0300, 0x0007, row->u16DevPropertyId, &v) == 0) {
        r->ppsTail = &(*end)->psNext;
    }
}

// The reported attribute must already be stored for this endpoint, because the value is read from
// the device's list and not from the message. Returns -1 for missing data or a repeat, and 0
// otherwise, including when no item could be made.
int ZSDEV_iDevTriSourceReport(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *psMsg, uint16_t u16Attribute,
                              uint8_t u8EndPoint, uint32_t u32Trigger)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psMsg == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(o->u16DeviceID);
    const ZDEV_tsDevHandler *h = def ? def->psDevHandler : nullptr;
    if (h == nullptr) {
        ZLOG_WARN("[SUBSET] SUBDEVICE IS NULL");
        return -1;
    }
    uint16_t cluster = psMsg->u16ClusterId;
    ZCL_tsDevAttribute *node = ZDEV_psDevAttributeFind(psDev->psAttributeList, cluster, u16Attribute, u8EndPoint);
    if (node == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE ATTRIBUTE IS NULL");
        return -1;
    }
    // The word is laid out as kind in bits 24 to 31, address in bits 8 to 23 and sequence number
    // in bits 0 to 7. 0x05123407 means kind 5, address 0x1234, sequence number 7.
    uint16_t a = (uint16_t)(u32Trigger >> 8);
    uint8_t s = (uint8_t)u32Trigger;
    if (!trigger_fresh(o, psMsg, u16Attribute, a, s)) return -1;
    ZSDEV_tsAckDescriptor ack;
    memset(&ack, 0, sizeof ack);
    tsTriReport r;
    r.psHead = nullptr;
    r.ppsTail = &r.psHead;
    r.u16Property = trigger_property(h, o, cluster, u16Attribute, u8EndPoint, &ack);
    r.u32MainValue = node->uValue.u32Value;
    r.u8MainType = node->u8DataType;
    r.u8Kind = (uint8_t)(u32Trigger >> 24);
    uint32_t e = 0;
    uint16_t override = 0;
    // When the address is the device's own, no command record is searched, and packet id and
    // override stay 0.
    if (a != o->u16ShortId) {
        ZWLH_tsPacketRecord *rec = ZWLH_psZclWirelessPacketFind(o->u16ShortId, s, ZWLH_TYPE_ANY);
        const ZCL_tsZclHeader *hd = rec ? ZWLH_psRecordHeader(rec) : nullptr;
        if (hd != nullptr) {
            e = hd->u32PacketId;
            override = hd->u16RequestWord;
            // The count stops at its maximum so that it does not wrap back to 0.
            if (rec->u8ReportCnt < UINT8_MAX) rec->u8ReportCnt++;
            ZWLH_vPacketRecordResendClear(rec);
        }
    }
    ZLOG_DEBUG("[%s]: seq[%d],TriSrc[%d], PacketId[%u]", __func__, s, r.u8Kind, e);
    // Leaving here leaks nothing: the one path that returns false has not created an item yet.
    if (!trigger_convert(psDev, node, cluster, u16Attribute, u8EndPoint, &r)) return 0;
    trigger_main_item(node, cluster, u16Attribute, u8EndPoint, override, s, &r);
    if (cluster == 0x0300) trigger_colour_temperature(psDev, u8EndPoint, &r);
    level_read_later(psDev, r.u16Property, u8EndPoint);
    // Taken after the conversion, which may have changed the kind. A result of 0 means the report
    // gets no source item.
    uint8_t src = source_value(r.u8Kind, o->u32ModelKey);
    if (src != 0 &&
        ZAPI_iPropertyItemCreatByValue(r.ppsTail, 0x20, u8EndPoint, cluster, u16Attribute, 0x8022, &src) == 0) {
        r.ppsTail = &(*r.ppsTail)->psNext;
    }
    ZAPI_tsPropertyItem *head = r.psHead;
    // The list is empty when item creation failed throughout, and there is then no head to put the
    // packet id on.
    if (head == nullptr) return 0;
    head->u32PacketId = e;
    if (r.u8Kind == 7) {
        // Stored before the acknowledge call, which receives the same device object.
        o->u8Zseq = s;
        ZSDEV_iSubDevReportAck(o, head, u32Trigger, &ack);
        // For the on/off cluster the change is also reported in the ordinary way, with a trigger
        // word of 0.
        if (cluster == 0x0006) ZAPI_iReport(o, head, 0);
    } else {
        ZAPI_iReport(o, head, u32Trigger);
    }
    // Freed after both branches, because each of them still reads the list.
    ZAPI_vPropertyItemFree(head);
    return 0;
}
