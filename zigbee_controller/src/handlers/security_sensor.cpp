// The security sensor handler: IAS Zone devices (Zigbee device id 0x0402), that is door and window
// contacts, water-leak sensors, smoke and gas detectors. Zone status, On/Off and private-cluster
// attributes become numbered properties; northbound reads and writes become Read and Write
// Attributes; the zone status-change notification is the one cluster command it digests.
// Stateless. Received values are copied only as far as their type, what arrived and the buffer
// allow.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "handlers/security_sensor.h"
#include "tool/byte_buffer.h"
#include "zlog.h"

// Maps sensor attributes to numbered properties through one static table and works in both
// directions. Reports and zone notifications come in through ias_report and ias_cluster_cmd, find
// a row by attribute, and leave as a list of property items. ias_read and ias_write each serve two
// stages told apart by u32RequestKind: 1 may send a command to the device, 2 turns its answer into
// items. Models share rows by family, so a lookup and the special cases after it depend on
// ZdevIas_u32Family. Whoever builds an item list sends it first and frees it afterwards.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIV 0xFCC0
#define IAS 0x0500

// Columns are row key, cluster, attribute, endpoint, property id and permission. The key is a
// family as returned by ZdevIas_u32Family, so model 1012 uses the 440 rows. One attribute can
// serve two properties: 0x013F of 440 is both 0x0011 and 0x0012, and ias_write picks the
// addressing by property id. R, W and P are tested separately by ias_read, ias_write and
// ias_report.
static const ZDEV_tsDevAttributeDescribe s_asIasDescribe[] = {
    {3, 0x0000, 0xFF02, 1, 0x4001, R | P},
    {3, 0x0006, 0x0000, 1, 0x0001, P},
    {53, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {53, 0x0006, 0x0000, 1, 0x0001, P},
    {15, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {15, IAS, 0x0002, 1, 0x0002, R | P},
    {15, IAS, 0xFFF1, 1, 0x0004, R | W | P},
    {15, IAS, 0xFFF0, 1, 0x0006, R | W | P},
    {18, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {18, IAS, 0x0002, 1, 0x0002, R | P},
    {18, IAS, 0xFFF1, 1, 0x0004, R | W | P},
    {18, IAS, 0xFFF0, 1, 0x0006, R | W | P},
    {55, 0x0000, 0xFF01, 1, 0x4001, P},
    {55, IAS, 0x0002, 1, 0x0002, P},
    {351, PRIV, 0x00F7, 1, 0x4001, P},
    {351, 0x0006, 0x0000, 1, 0x0001, P},
    {350, PRIV, 0x00F7, 1, 0x4001, P},
    {350, IAS, 0x0002, 1, 0x0002, P},
    {1045, PRIV, 0x00F7, 1, 0x4001, P},
    {1045, IAS, 0x0002, 1, 0x0009, R | P},
    {1045, IAS, 0x0000, 1, 0x000A, R | P},
    {1045, IAS, 0x0001, 1, 0x000B, R | P},
    {1045, IAS, 0x0010, 1, 0x000C, R | P},
    {1045, IAS, 0x0011, 1, 0x000D, R | P},
    {1045, IAS, 0xFFFD, 1, 0x000E, R | P},
    {1045, 0x0000, 0x0000, 1, 0x0001, R | P},
    {1045, 0x0000, 0x0001, 1, 0x0002, R | P},
    {1045, 0x0000, 0x0003, 1, 0x0003, R | P},
    {1045, 0x0000, 0x0004, 1, 0x0004, R | P},
    {1045, 0x0000, 0x0005, 1, 0x0005, R | P},
    {1045, 0x0000, 0x0006, 1, 0x0006, R | P},
    {1045, 0x0000, 0x0007, 1, 0x0007, R | P},
    {1045, 0x0000, 0x4000, 1, 0x0008, R | P},
    {1045, 0x0000, 0xFFFD, 1, 0x0009, R | P},
    {1045, 0x0003, 0x0000, 1, 0x0001, R | W | P},
    {439, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {439, IAS, 0x0002, 1, 0x0002, R | P},
    {439, PRIV, 0x0126, 1, 0x000F, R | W | P},
    {439, PRIV, 0x0127, 1, 0x0010, R | W | P},
    {441, PRIV, 0x013E, 1, 0x0015, W | P},
    {441, PRIV, 0x013E, 1, 0x0016, W | P},
    {441, PRIV, 0x013D, 1, 0x0017, P},
    {441, PRIV, 0x013B, 1, 0x0003, P},
    {441, PRIV, 0x0126, 1, 0x000F, W | P},
    {441, PRIV, 0x0127, 1, 0x0010, W | P},
    {441, PRIV, 0x013C, 1, 0x001D, W | P},
    {441, PRIV, 0x0141, 1, 0x0019, R | W},
    {441, PRIV, 0x014B, 1, 0x0018, R | W | P},
    {441, PRIV, 0x014C, 1, 0x0021, P},
    {441, PRIV, 0x013A, 1, 0x0002, R | P},
    {440, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {440, PRIV, 0x013A, 1, 0x0002, R | P},
    {440, PRIV, 0x0126, 1, 0x000F, R | W | P},
    {440, PRIV, 0x0127, 1, 0x0010, R | W | P},
    {440, PRIV, 0x0139, 1, 0x001B, P},
    {440, PRIV, 0x013B, 1, 0x0003, P},
    {440, PRIV, 0x0128, 1, 0x001A, P},
    {440, PRIV, 0x010C, 1, 0x001C, R | W | P},
    {440, PRIV, 0x013C, 1, 0x001D, W | P},
    {440, PRIV, 0x013F, 1, 0x0011, W | P},
    {440, PRIV, 0x013F, 1, 0x0012, W | P},
    {440, PRIV, 0x013D, 1, 0x0017, P},
    {440, PRIV, 0x0141, 1, 0x0019, R | W},
    {440, PRIV, 0x014A, 1, 0x0014, P},
    {440, PRIV, 0x014B, 1, 0x0018, R | W | P},
    {440, PRIV, 0x014C, 1, 0x0021, P},
    {442, PRIV, 0x00F7, 1, 0x4001, P},
    {442, 0x0006, 0x0000, 1, 0x0001, P},
    {442, PRIV, 0x010C, 1, 0x001C, R | W | P},
    {442, PRIV, 0x0140, 1, 0x0020, P},
    {450, PRIV, 0x00F7, 1, 0x4001, P},
    {450, IAS, 0x0002, 1, 0x0001, P},
};

#define ROWS ((int)(sizeof s_asIasDescribe / sizeof s_asIasDescribe[0]))

// The result serves as row key and as selector for the special cases in the callbacks. An unknown
// model yields 0xFFFFFFFF, which no row uses as its key, so its lookups find nothing. A new model
// that shares existing rows needs a case here; one that gets rows of its own needs a case too if
// family tests are to apply to it.
uint32_t ZdevIas_u32Family(uint32_t u32ModelKey)
{
    switch (u32ModelKey) {
    case 29: case 53:
        return 53;
    case 34: case 55:
        return 55;
    case 350: case 451: case 1011:
        return 350;
    case 351: case 1015:
        return 351;
    case 440: case 1012: case 1016:
        return 440;
    case 1045: case 1046:
        return 1045;
    case 3: case 15: case 18: case 439: case 441: case 442: case 450:
        return u32ModelKey;
    default:
        return 0xFFFFFFFFu;
    }
}

// Either comparison is enough: model 1046 matches rows of 1045 through its family, while model 15
// matches its own rows directly.
bool ZdevIas_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || ZdevIas_u32Family(u32ModelKey) == u32RowKey;
}

int ZdevIas_iDescribeCount(void) { return ROWS; }

// Property 0x0005 is looked up as 0x0006.
static uint16_t sensor_property_alias(uint32_t, uint16_t u16PropertyId)
{
    return u16PropertyId == 0x0005 ? 0x0006 : u16PropertyId;
}

// Built once, on first use. All lookups in this handler pass this table, so they share the same
// family matching and the same alias for property 0x0005.
static const ZDEV_tsDescribeTable *sensor_table(void)
{
    static const ZDEV_tsDescribeTable t = {s_asIasDescribe, (size_t)ROWS, ZdevIas_bModelKeyMatch, sensor_property_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevIas_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                    uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(sensor_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevIas_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(sensor_table(), u32ModelKey, u16PropertyId);
}

static int ias_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        ZDEV_vDevAttributeDescHandle(a, psDev->psDevObject);
    }
    return 0;
}

// Appends one item and moves the caller's tail to the new item's psNext, so items keep the order
// in which they were added. If the item cannot be created the list stays as it was, which is why
// callers test head before sending. The caller owns the list.
static void sensor_item_add(ZAPI_tsPropertyItem ***pppsTail, uint8_t type, uint8_t ep, uint16_t cl, uint16_t at,
                     uint16_t pid, const void *raw)
{
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, type, ep, cl, at, pid, raw) != 0) return;
    **pppsTail = item;
    *pppsTail = &item->psNext;
}

static int ias_cluster_cmd(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, uint8_t u8CommandId, uint8_t u8SrcEndPoint,
                           const void *pvPayload)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pvPayload == nullptr) return -1;
    ZLOG_INFO("[IAS] DEVICE CLUSTER CMD RECV! CLUSTER:%04x CMD:%02x", u16Cluster, u8CommandId);
    // Other clusters and commands are accepted with 0 and ignored; only command 0 of the IAS
    // cluster is known to carry the sIasZone member read below.
    if (u16Cluster != IAS || u8CommandId != 0) return 0;
    const ZCL_tuClusterPayload *pu = (const ZCL_tuClusterPayload *)pvPayload;
    uint16_t zs = pu->sIasZone.u16ZoneStatus;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row = ZdevIas_psDescribeFindByAttribute(o->u32ModelKey, IAS, 0x0002, u8SrcEndPoint);
    ZLOG_INFO("16ZoneStatus :0x%04x", zs);
    ZAPI_tsPropertyItem *item = nullptr;
    uint32_t v;
    if (row != nullptr) {
        // Family 450 and model 451 get just bit 0, the rest the whole status word: 0x0021 is
        // passed on as 1 for the former and as 33 for the latter. Model 451 is tested by its own
        // number because its family, 350, also covers models that get the whole word.
        bool bit0 = ZdevIas_u32Family(o->u32ModelKey) == 450 || o->u32ModelKey == 451;
        v = bit0 ? (zs & 1u) : zs;
        if (ZAPI_iPropertyItemCreatByValue(&item, 0x21, row->u8EndPoint, row->u16Cluster, 0, row->u16DevPropertyId,
                                           &v) != 0) {
            return 0;
        }
    } else {
        // Without a row there is no property id, so the item goes out under property 0 with the
        // sender's endpoint and only the two lowest status bits: 0x0025 becomes 1.
        v = zs & 3u;
        ZLOG_INFO("16ZoneStatus :%d", (int)v);
        if (ZAPI_iPropertyItemCreatByValue(&item, 0x21, u8SrcEndPoint, IAS, 0, 0, &v) != 0) return 0;
    }
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// Lists the properties that ias_report passes on as type 0x20 whatever type the device used. An id
// left out keeps the received type unless another branch there handles it.
static bool is_byte_property(uint16_t pid)
{
    switch (pid) {
    case 0x0003: case 0x000F: case 0x0014: case 0x0017: case 0x0018: case 0x001A: case 0x001B: case 0x001C:
    case 0x001D: case 0x0021:
        return true;
    default:
        return false;
    }
}

static int ias_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                      uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr || psInfo == nullptr) return -1;
    ZLOG_DEBUG("[IAS] ATTRIBUTE REPORT");  // every report: not a line each at the default level
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevIas_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    // A row alone is not enough: property 0x0019 of 440 and 441 has R and W but no P, so reports
    // of it stop here.
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_DEBUG("[IAS] ATTRIBUTE NOT FOND OR REPORT PERMISSION DENIED");  // a contact reports more than it is read for
        return -1;
    }
    uint8_t buf[ZDEV_VALUE_BUF];
    // The changes below are made in this local copy, so the received bytes stay as they came.
    if (ZDEV_iValueCopy(psInfo->u8DataType, pu8Value, buf, sizeof buf) < 0) return -1;
    uint8_t type = psInfo->u8DataType;
    uint16_t pid = row->u16DevPropertyId;
    uint32_t fam = ZdevIas_u32Family(o->u32ModelKey);
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // Family 350 keeps only bit 0 of the first byte, so 0x21 becomes 1.
    if (pid == 0x0002 && fam == 350) {
        buf[0] &= 1;
    } else if (pid == 0x0002 && (fam == 439 || fam == 440 || fam == 441)) {
        // One status word is split into several properties. For 0x0045, bit 6 gives 0x001E = 1,
        // bit 2 gives 0x001F = 1, bit 3 gives 0x8038 = 0, and bit 0 leaves 1 as the value of
        // 0x0002 itself. The split-off items carry zero for endpoint, cluster and attribute.
        uint16_t v = ZBUF_u16Le(buf);
        uint8_t b = (v >> 6) & 1;
        sensor_item_add(&tail, 0x20, 0, 0, 0, 0x001E, &b);
        // Tests the model and not the family, so the whole 440 family gets 0x001E but neither of
        // these two.
        if (o->u32ModelKey == 439 || o->u32ModelKey == 441) {
            b = (v >> 2) & 1;
            sensor_item_add(&tail, 0x20, 0, 0, 0, 0x001F, &b);
            b = (v >> 3) & 1;
            sensor_item_add(&tail, 0x20, 0, 0, 0, 0x8038, &b);
        }
        buf[0] = v & 1;
    } else if (is_byte_property(pid)) {
        type = 0x20;
    } else if (pid == 0x0010) {
        type = 0x10;
    } else if (pid == 0x0011 || pid == 0x0015) {
        // These values arrive most significant byte first: 00 00 01 2C is read as 300 and stored
        // back in the host's own byte order. Clearing eight bytes first leaves no remains of the
        // received value behind the four that count.
        uint32_t be = ZBUF_u32Be(buf);
        memset(buf, 0, 8);
        memcpy(buf, &be, 4);
        type = 0x23;
    }
    // The property of the row itself comes last, after any items split off above, and unlike them
    // it carries the row's endpoint, cluster and attribute.
    sensor_item_add(&tail, type, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid,
             ZCL_bIsStringType(type) ? (const void *)buf : buf);
    if (head != nullptr) ZAPI_iReport(o, head, 0);
    ZAPI_vPropertyItemFree(head);
    return 0;
}

// A request only starts a read and returns; the value comes back in a later call of kind 2. Both
// stages need a row with R, and properties outside the short list below are accepted with 0 but
// send nothing to the device.
static int ias_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                    const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[IAS] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(sensor_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) {
        ZLOG_WARN("[IAS] ATTRIBUTE NOT FOND OR READ PERMISSION DENIED");
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    if (psReq->u32RequestKind == 1) {
        if (pid == 0x0001 || pid == 0x0018 || pid == 0x0019 || pid == 0x001C) {
            ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, 0);
            // The zero after the endpoint takes the place where ias_write passes the manufacturer
            // code, so these reads go out without the device's own code.
            ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                            0, &req);
        }
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // One eight-byte answer yields three properties. The bytes are joined least significant first
    // and printed in decimal under 0x0006, byte 0 becomes 0x0003 and byte 6 becomes 0x0007. With
    // 2C 01 and six zero bytes the text is "300", 0x0003 is 44 and 0x0007 is 0. The longest 64-bit
    // number has 20 digits, so text has room to spare.
    if (pid == 0x0006) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= (uint64_t)buf[i] << (8 * i);
        char text[24];
        snprintf(text, sizeof text, "%" PRIu64, v);
        uint8_t b0 = buf[0], b6 = buf[6];
        sensor_item_add(&tail, 0x42, row->u8EndPoint, row->u16Cluster, row->u16Attribute, 0x0006, text);
        sensor_item_add(&tail, 0x20, row->u8EndPoint, row->u16Cluster, row->u16Attribute, 0x0003, &b0);
        sensor_item_add(&tail, 0x20, row->u8EndPoint, row->u16Cluster, row->u16Attribute, 0x0007, &b6);
        // Each item gets the packet id of the request, so that all three can be matched to the
        // read that caused them.
        for (ZAPI_tsPropertyItem *p = head; p != nullptr; p = p->psNext) p->u32PacketId = psReq->u32PacketId;
        if (head != nullptr) ZAPI_iReport(o, head, 0);
        ZAPI_vPropertyItemFree(head);
        return 0;
    }
    uint8_t type = psInfo->u8DataType;
    if (pid == 0x0018 || pid == 0x001C) {
        type = 0x20;
    } else if (pid == 0x0019) {
        // Only the first byte counts. Clearing the next seven makes it a valid two-byte value for
        // type 0x21: 05 followed by anything is answered as 5.
        memset(buf + 1, 0, 7);
        type = 0x21;
    }
    ZDEV_vReadAnswer(o, row, type, psInfo->u16AttributeId, buf, psReq->u32PacketId);
    return 0;
}

// Lays v out least significant byte first, as ZCL sends numbers, and len says how many of the four
// bytes go out: 300 with len 2 is sent as 2C 01. The len has to suit the type: callers pair 0x23
// with 4, 0x21 with 2, and 0x20 or 0x10 with 1.
static void write_value(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, ZCL_tsAddress a,
                        uint8_t type, uint32_t v, size_t len, const ZCL_tsRequestInfo *req)
{
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    ZclGeneralCmd_iWriteAttributeCmd(a, row->u16Cluster, row->u16Attribute, row->u8EndPoint, o->u16ManufacturerCode,
                                     type, b, len, req);
}

// A request is sent to the device in the width its property needs. The device's answer, kind 2, is
// then acknowledged northbound. Both stages need a row with W.
static int ias_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                     uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[IAS] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(sensor_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & W)) {
        ZLOG_WARN("[IAS] ATTRIBUTE FUNCTION NOT REGISTER OR WRITE PERMISSION DENIED!");
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    if (psReq->u32RequestKind == 1) {
        uint32_t u = ZSDEV_u32Uint(ZDEV_dRequestNumber(u8Class, psReq->pvData));
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, pid);
        ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
        switch (pid) {
        case 0x0004: case 0x0011: case 0x0015:
            write_value(o, row, a, 0x23, u, 4, &req);
            break;
        // These share their attribute with 0x0011 and 0x0015 but go out as a broadcast. The
        // address keeps the upper 48 bits of the device's MAC and clears the rest:
        // 0x1122334455667788 becomes 0x1122334455660000. The copy in a is changed, not the device
        // object.
        case 0x0012: case 0x0016:
            a.u32Mode = ZCL_ADDR_MODE_BROADCAST;
            a.u64Value = o->u64MacAddr & ~0xFFFFull;
            write_value(o, row, a, 0x23, u, 4, &req);
            break;
        case 0x000F: case 0x0018: case 0x001C: case 0x001D:
            write_value(o, row, a, 0x20, u & 0xFF, 1, &req);
            break;
        case 0x0010:
            write_value(o, row, a, 0x10, u & 0xFF, 1, &req);
            break;
        case 0x0019:
            write_value(o, row, a, 0x21, u & 0xFFFF, 2, &req);
            break;
        // Writing this property sends no value: it makes the device read the attribute.
        case 0x0006:
            ZclGeneralCmd_iReadAttributeCmd(a, row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                            o->u16ManufacturerCode, &req);
            break;
        default:
            break;
        }
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // An answer for 0x0004 also sets property 0x0008 to 1, in the same list, so both travel
    // together in the acknowledgement and in the report.
    if (pid == 0x0004) {
        sensor_item_add(&tail, 0x23, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, pid, buf);
        uint8_t one = 1;
        sensor_item_add(&tail, 0x20, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, 0x0008, &one);
    } else {
        sensor_item_add(&tail, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, pid, buf);
    }
    for (ZAPI_tsPropertyItem *p = head; p != nullptr; p = p->psNext) p->u32PacketId = psReq->u32PacketId;
    if (head != nullptr) {
        ZSDEV_tsAckDescriptor ack;
        // Zeroing the descriptor first gives every field other than the row a defined value.
        memset(&ack, 0, sizeof ack);
        ack.sRow = *row;
        ZSDEV_iSubDevReportAck(o, head, 0, &ack);
        // The acknowledgement answers the writer; for these properties the same list is also
        // reported as a state change. Of the models with 0x001C, only family 442 gets this second
        // step. The list must stay alive until both calls are done, hence the free at the end.
        if (pid == 0x0004 || pid == 0x0019 || (pid == 0x001C && ZdevIas_u32Family(o->u32ModelKey) == 442)) {
            ZAPI_iReport(o, head, 0);
        }
    }
    ZAPI_vPropertyItemFree(head);
    return 0;
}

// Unlike a handler without rows, this one supplies both the table and its count, and they must
// describe the same array; ROWS takes the count from the array's size, so added rows are counted
// by themselves.
const ZDEV_tsDevHandler ZdevIas_sDevHandler = {
    s_asIasDescribe, ias_init, ZdevIas_iDescribeCount, ias_write, ias_read, ias_report, ZdevIas_bModelKeyMatch,
    ias_cluster_cmd,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIV
#undef IAS
#undef ROWS
