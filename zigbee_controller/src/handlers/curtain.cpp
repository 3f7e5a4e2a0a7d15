// The curtain handler: curtain motors, roller-blind motors and a window opener (Zigbee device id
// 0x0203). Position is an Analog Output value, motor commands a Multistate Output value, settings
// private attributes of Basic or of the private cluster. Three encodings of its own: the motor
// state renumbering, the battery percentage the device counts in halves, and a packed 64-bit
// parameter pair. Stateless; received values are copied only as far as their type, what arrived
// and the buffer allow.
#include "handlers/curtain.h"

#include <string.h>

#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"

// Translates between the curtain devices' Zigbee attributes and numbered properties, driven by one
// table of rows. The read, write and report callbacks gathered in ZdevCurtain_sDevHandler find the
// row for the model key, check its permission bit, and only then convert. A report travels north
// in one call; reads and writes take two, with request kind 1 sending a command to the device and
// kind 2 carrying its answer north. Values are converted in local buffers, and the items created
// here are freed before the callback returns.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIV 0xFCC0
#define HEX_TEXT_MAX 64     // bytes shown as hex text
// 254 digits become 127 bytes, which with the length byte fit the 256-byte write buffer.
#define HEX_WRITE_DIGITS 254  // digits a private-text write may carry

// Each row gives model key, cluster, attribute, endpoint, property and permissions. One property
// can sit at different addresses: 6 is 0xFF27 of cluster 0 for key 72 but 0x0402 of the private
// cluster for key 444. Key 72 also matches the 444 rows, so it has two rows for property 6. A new
// row that is to be read or written also needs its property in curtain_read or write_to_device.
static const ZDEV_tsDevAttributeDescribe s_asCurtainDescribe[] = {
    {13, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {13, 0x0000, 0x0401, 1, 3, R | W | P},
    {13, 0x0000, 0x0404, 1, 4, R | P},
    {13, 0x000D, 0x0055, 1, 2, R | W},
    {13, 0x0013, 0x0055, 1, 1, W | P},
    {13, 0x000D, 0xF001, 1, 11, W},
    {13, 0x000D, 0xFF03, 1, 12, R | W | P},
    {72, 0x0000, 0x0007, 1, 5, R | P},
    {72, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {72, 0x0000, 0xFF27, 1, 6, R | W | P},
    {72, 0x0000, 0xFF28, 1, 7, R | W | P},
    {72, 0x0000, 0xFF29, 1, 8, R | W | P},
    {72, 0x0000, 0xFF2A, 1, 9, R | P},
    {72, 0x0001, 0x0021, 1, 0x8001, R | P},
    {72, 0x000D, 0x0055, 1, 2, R | W},
    {72, 0x0013, 0x0055, 1, 1, W},
    {72, 0x000D, 0xFF03, 1, 12, R | W | P},
    {444, PRIV, 0x00F7, 1, 0x4001, P},
    {444, PRIV, 0x0402, 1, 6, R | W | P},
    {444, PRIV, 0x0400, 1, 7, R | W | P},
    {444, PRIV, 0x0401, 1, 8, R | W | P},
    {444, PRIV, 0x0403, 1, 9, R | P},
    {444, 0x000D, 0x0055, 1, 2, R | W},
    {444, 0x0013, 0x0055, 1, 1, W | P},
    {444, PRIV, 0x0409, 1, 14, R | P},
    {444, PRIV, 0x0408, 1, 13, R | W | P},
    {444, PRIV, 0x0407, 1, 15, R | W | P},
    {444, 0x000D, 0xFF03, 1, 12, R | W | P},
    {445, PRIV, 0x00F7, 1, 0x4001, P},
    {445, 0x0013, 0x0055, 1, 1, W | P},
    {445, PRIV, 0x040E, 1, 16, W | P},
    {445, PRIV, 0x040F, 1, 17, W | P},
    {445, PRIV, 0x0410, 1, 18, P},
    {445, PRIV, 0x0411, 1, 19, R | W | P},
    {445, PRIV, 0x0412, 1, 20, R | W | P},
};

#define ROWS ((int)(sizeof s_asCurtainDescribe / sizeof s_asCurtainDescribe[0]))

// Works one way only: a row of 444 serves a device of 72, but a row of 72 does not serve a device
// of 444.
static bool in_group(uint32_t row, uint32_t key)
{
    switch (row) {
    case 13:
        return key == 13 || key == 45 || key == 71 || key == 216;
    case 444:
        return key == 72 || key == 444;
    default:
        return false;
    }
}

// The row's key comes first; swapping the arguments changes the answer, since (13, 45) matches and
// (45, 13) does not.
bool ZdevCurtain_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || in_group(u32RowKey, u32ModelKey);
}

int ZdevCurtain_iDescribeCount(void) { return ROWS; }

// The static table lives for the whole program, so the pointer stays valid. It carries the match
// function, through which lookups can follow the model groups.
static const ZDEV_tsDescribeTable *curtain_table(void)
{
    static const ZDEV_tsDescribeTable t = {s_asCurtainDescribe, (size_t)ROWS, ZdevCurtain_bModelKeyMatch, nullptr};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevCurtain_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                        uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(curtain_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevCurtain_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(curtain_table(), u32ModelKey, u16PropertyId);
}

// Writes exactly 12 bytes to o: two tagged fields, the first holding bits 48 to 63 of v after two
// zero bytes, the second bits 0 to 31, both high byte first. Bits 32 to 47 are dropped.
// 0x42C8000000000005 becomes 01 39 00 00 42 C8 02 23 00 00 00 05.
void ZdevCurtain_vPackParams(uint64_t v, uint8_t *o)
{
    const uint8_t b[12] = {1, 0x39, 0, 0, (uint8_t)(v >> 56), (uint8_t)(v >> 48), 2, 0x23,
                           (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    memcpy(o, b, sizeof b);
}

// Reads by fixed position and does not look at the tags. Bits 32 to 47 come back as zero, so
// 0x42C8123400000005 packed and unpacked gives 0x42C8000000000005. Null or short content gives 0.
uint64_t ZdevCurtain_u64UnpackParams(const uint8_t *c, uint8_t u8Len)
{
    if (c == nullptr || u8Len < 12) return 0;
    return (uint64_t)ZBUF_u16Be(c + 4) << 48 | ZBUF_u32Be(c + 8);
}

static int curtain_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        ZDEV_vDevAttributeDescHandle(a, psDev->psDevObject);
    }
    return 0;
}

// The value of a row's property as the north sees it. buf holds the copied value (length byte
// first for strings); text receives hex text where the property is shown so. The data type of the
// item, or 0 to keep the attribute's.
static uint8_t to_north(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint8_t *buf, char *text,
                        bool bReport)
{
    uint16_t pid = row->u16DevPropertyId;
    // Device states 0, 1, 2 and 4 become 2, 1, 0 and 3; the rest, 3 included, become 4. This
    // applies only to reports from models that the rows of 13 serve; read answers keep the
    // device's own number.
    if (pid == 4 && bReport && ZdevCurtain_bModelKeyMatch(13, o->u32ModelKey)) {
        uint16_t d = ZBUF_u16Le(buf);
        uint16_t m = d == 0 ? 2 : d == 1 ? 1 : d == 2 ? 0 : d == 4 ? 3 : 4;
        buf[0] = (uint8_t)m;
        buf[1] = 0;
    } else if (pid == 3) {
        // Capped because the callers' text buffers hold 64 bytes as 128 digits plus the
        // terminator.
        uint8_t n = buf[0] < HEX_TEXT_MAX ? buf[0] : HEX_TEXT_MAX;
        ZDEV_vHexText(buf + 1, n, text);
    } else if (pid == 12) {
        // The value must be taken out before buf is cleared, since it is unpacked from that same
        // buffer. It then goes back low byte first, and the returned type 0x27 makes make_item use
        // buf instead of the text.
        uint64_t v = ZdevCurtain_u64UnpackParams(buf + 1, buf[0]);
        memset(buf, 0, 8);
        for (int i = 0; i < 8; i++) buf[i] = (uint8_t)(v >> (8 * i));
        return 0x27;
    } else if (pid == 0x8001 && row->u16Cluster == 0x0001 && row->u16Attribute == 0x0021) {
        // Integer division drops a remaining half: 200 gives 100 and 199 gives 99.
        buf[0] = (uint8_t)(buf[0] / 2);
    }
    return 0;
}

// Returns null when creation fails; otherwise the caller owns the item and must free it. attr is
// separate from the row because a write answer passes the attribute id from its psInfo.
static ZAPI_tsPropertyItem *make_item(uint8_t type, const ZDEV_tsDevAttributeDescribe *row, uint16_t attr,
                                      const uint8_t *buf, const char *text)
{
    ZAPI_tsPropertyItem *item = nullptr;
    const void *raw = ZCL_bIsStringType(type) ? (const void *)text : (const void *)buf;
    if (ZAPI_iPropertyItemCreat(&item, type, row->u8EndPoint, row->u16Cluster, attr, row->u16DevPropertyId, raw) != 0) {
        return nullptr;
    }
    return item;
}

static int curtain_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                          uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) return -1;
    ZLOG_INFO("[CURTAIN] ATTRIBUTE REPORT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevCurtain_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    // The rows of property 2 lack P, so a reported position ends here with -1.
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[CURTAIN] ATTRIBUTE NOT FOND OR REPORT PERMISSION DENIED");
        return -1;
    }
    uint8_t buf[ZDEV_VALUE_BUF];
    char text[2 * HEX_TEXT_MAX + 1] = "";
    if (ZDEV_iValueCopy(psInfo->u8DataType, pu8Value, buf, sizeof buf) < 0) return -1;
    uint8_t type = to_north(o, row, buf, text, true);
    if (type == 0) type = psInfo->u8DataType;
    // buf + 1 skips the length byte in front of string content.
    ZAPI_tsPropertyItem *item =
        make_item(type, row, row->u16Attribute, buf, row->u16DevPropertyId == 3 ? text : (const char *)buf + 1);
    if (item == nullptr) return 0;
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

static int curtain_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                        const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[CURTAIN] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(curtain_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) {
        ZLOG_WARN("[CURTAIN] ATTRIBUTE NOT FOND OR READ PERMISSION DENIED");
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    if (psReq->u32RequestKind == 1) {
        bool standard = pid == 2 || pid == 5;
        // Readable rows outside both lists, such as 12 or 19, return 0 without a command to the
        // device.
        bool maker = pid == 3 || pid == 4 || (pid >= 6 && pid <= 9) || pid == 13 || pid == 14 || pid == 15 || pid == 18;
        if (!standard && !maker) return 0;
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, 0);
        // Standard attributes go with manufacturer code 0, the maker's own with the device's code.
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                        standard ? 0 : o->u16ManufacturerCode, &req);
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    char text[2 * HEX_TEXT_MAX + 1] = "";
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    // Only the private text and the battery value are converted here. The returned type can be
    // ignored because neither of those branches changes it.
    if (pid == 3 || pid == 0x8001) to_north(o, row, buf, text, false);
    const char *shown = pid == 3 ? text : (const char *)buf + 1;
    uint8_t type = psInfo->u8DataType;
    ZDEV_vReadAnswer(o, row, type, psInfo->u16AttributeId,
                     ZCL_bIsStringType(type) ? (const void *)shown : (const void *)buf, psReq->u32PacketId);
    return 0;
}

// A write request: the value in the form of the row's property, to the device.
static int write_to_device(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint8_t u8Class,
                           const ZSDEV_tsDevAttributeRequest *psReq)
{
    uint16_t pid = row->u16DevPropertyId;
    double d = ZDEV_dRequestNumber(u8Class, psReq->pvData);
    const char *t = ZDEV_pcRequestText(u8Class, psReq->pvData);
    uint32_t u = ZSDEV_u32Uint(d);
    ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, pid);
    uint8_t b[256];
    memset(b, 0, sizeof b);
    uint8_t type = 0;
    size_t len = 0;
    uint16_t manu = o->u16ManufacturerCode;
    switch (pid) {
    case 1:
        type = 0x21, len = 2, manu = 0;
        b[0] = (uint8_t)u, b[1] = (uint8_t)(u >> 8);
        break;
    case 2: {
        float f = (float)d;
        type = 0x39, len = 4, manu = 0;
        memcpy(b, &f, 4);
        break;
    }
    case 3: {
        if (t == nullptr) t = "";
        // Refused before anything is converted or sent, rather than cut, so no shortened text
        // reaches the device.
        if (strlen(t) > HEX_WRITE_DIGITS) {
            ZLOG_PRINT_AS("curtain_write", ZLOG_LEVEL_WARN, "[CURTAIN] private text of %u digits, at most %d: refused",
                          (unsigned)strlen(t), HEX_WRITE_DIGITS);
            return -1;
        }
        int n = UTLT_iHexStringToArray(t, b + 1, HEX_WRITE_DIGITS);
        // The length byte precedes the content and len counts both: A1B2 gives 02 A1 B2 with len
        // 3.
        b[0] = (uint8_t)n;
        type = 0x42, len = (size_t)n + 1;
        break;
    }
    case 6:
    case 7:
    case 8:
        type = 0x10, len = 1;
        b[0] = (uint8_t)u;
        break;
    case 11:
        type = 0x28, len = 1, manu = 0;
        // NaN is sorted out first because it fails both comparisons and its cast is undefined.
        // Other values are clamped, then cut toward zero: 200 gives 127, and -3.7 gives -3, sent
        // as 0xFD.
        b[0] = (uint8_t)(int8_t)(d != d ? 0 : d >= 127 ? 127 : d <= -128 ? -128 : (int)d);
        break;
    case 12:
        // 12 is the length of the content; len also counts this byte and is 13.
        b[0] = 12;
        ZdevCurtain_vPackParams(UTLT_u64HexStringToU64(t), b + 1);
        type = 0x41, len = 13, manu = 0;
        break;
    case 13:
    case 15:
    case 16:
    case 17:
    case 19:
    case 20:
        type = 0x20, len = 1;
        b[0] = (uint8_t)u;
        break;
    // Returns 0 without sending anything. A new row with W therefore needs its own case above.
    default:
        return 0;
    }
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu,
                                     type, b, len, &req);
    return 0;
}

// The device's write answer: the written value north, as an acknowledgement (and as a report for the
// private text and the parameters).
static int write_answer_north(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row,
                              const ZCL_tsAttributeDataInfo *psInfo, const ZSDEV_tsDevAttributeRequest *psReq)
{
    uint16_t pid = row->u16DevPropertyId;
    uint8_t buf[ZDEV_VALUE_BUF];
    char text[2 * HEX_TEXT_MAX + 1] = "";
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    uint8_t type = psInfo->u8DataType;
    if (pid == 3) {
        to_north(o, row, buf, text, false);
    } else if (pid == 12) {
        // Only here is the returned type kept, because the packed bytes become a 64-bit number;
        // the private text keeps the type that arrived.
        type = to_north(o, row, buf, text, false);
    }
    ZAPI_tsPropertyItem *item =
        make_item(type, row, psInfo->u16AttributeId, buf, pid == 3 ? text : (const char *)buf + 1);
    if (item == nullptr) return 0;
    // Set before the acknowledgement so that the item goes out with the request's packet id.
    item->u32PacketId = psReq->u32PacketId;
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d u16RealPropertyId:%d u16RealPropertyId:%d \n", "curtain_write", __LINE__, pid,
               pid);
    ZSDEV_tsAckDescriptor ack;
    memset(&ack, 0, sizeof ack);
    ack.sRow = *row;
    ZSDEV_iSubDevReportAck(o, item, 0, &ack);
    if (pid == 3 || pid == 12) ZAPI_iReport(o, item, 0);
    // The item serves both the acknowledgement and the report, so it is freed only after them.
    ZAPI_vPropertyItemFree(item);
    return 0;
}

static int curtain_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                         uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    // Unlike a read, a write needs pvData for the request too, because it holds the value to send.
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[CURTAIN] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(curtain_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & W)) {
        ZLOG_WARN("[CURTAIN] ATTRIBUTE FUNCTION NOT REGISTER OR WRITE PERMISSION DENIED!");
        return -1;
    }
    if (psReq->u32RequestKind == 1) return write_to_device(o, row, u8Class, psReq);
    if (psReq->u32RequestKind != 2 || psInfo == nullptr) return 0;
    return write_answer_north(o, row, psInfo, psReq);
}

// The initializers are positional, so their order must follow the fields of ZDEV_tsDevHandler.
const ZDEV_tsDevHandler ZdevCurtain_sDevHandler = {
    s_asCurtainDescribe, curtain_init, ZdevCurtain_iDescribeCount, curtain_write, curtain_read, curtain_report,
    ZdevCurtain_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIV
#undef HEX_TEXT_MAX
#undef HEX_WRITE_DIGITS
#undef ROWS
