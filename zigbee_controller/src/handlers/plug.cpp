// The plug handler: mains plugs and in-wall outlets (Zigbee device id 0x0051). Attribute reports
// become property reports; northbound reads and writes become Read Attributes, Write Attributes,
// On/Off commands or private transport frames; the device's answers become read answers and write
// acknowledgements. Stateless: everything comes from the describe table, the device object and the
// request record. Received values are copied at most as far as their type, and the value buffer the
// stack hands over, allow.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "zlog.h"

// Permission bits of a table row: plug_read refuses a row without R, plug_write one without W and
// plug_report one without P.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIVATE 0xFCC0
#define VALUE_BUF 264  // the stack's received-value buffer: a string's length byte and 255 bytes fit
// Frame type and operation codes passed with each transport payload; plug_read sends the read code
// and plug_write_request the write code.
#define TRANSPORT_TYPE 0x80
#define TRANSPORT_OP_READ 2
#define TRANSPORT_OP_WRITE 1

// Each row gives the family key, cluster, attribute, endpoint, property and permissions. The same
// property can sit in different places: 0x000B is attribute 0x0206 for family 90 but 0x020B for
// 369, where 0x0206 is property 0x0010. Where two rows of a family share cluster and attribute,
// such as 0x000C/0x0055 on endpoints 21 and 31, only the endpoint tells them apart.
static const ZDEV_tsDevAttributeDescribe s_asPlugDescribe[] = {
    // first-generation plugs
    {11, 0x0006, 0x0000, 1, 0x0001, R | W},
    {11, 0x000C, 0x0055, 2, 0x0005, R | W | P},
    {11, 0x0B04, 0xFF01, 1, 0x0008, R | W},
    {11, 0x0B04, 0xFF10, 1, 0x000A, R | P},
    {11, 0x000C, 0x0041, 2, 0x000B, R | W},
    {11, 0x0000, 0xFF01, 1, 0x4001, R | W | P},
    {11, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    // regional plugs
    {106, 0x0006, 0x0000, 1, 0x0001, R | W},
    {106, 0x000C, 0x0055, 2, 0x0005, R | W | P},
    {106, 0x0B04, 0xFF01, 1, 0x0008, R | W},
    {106, 0x0B04, 0xFF10, 1, 0x000A, R | P},
    {106, 0x0B04, 0x0803, 1, 0x000B, R | W},
    {106, 0x0000, 0xFF01, 1, 0x4001, R | W | P},
    {106, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    // in-wall outlets
    {17, 0x0006, 0x0000, 1, 0x0001, R | W},
    {17, 0x000C, 0x0055, 2, 0x0005, R | P},
    {17, 0x000C, 0x0041, 2, 0x000B, R | W | P},
    {17, 0x0000, 0xFF22, 1, 0x000C, R | W | P},
    {17, 0x0000, 0xFF01, 1, 0x4001, R | W | P},
    {17, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    // plugs with the private cluster
    {90, PRIVATE, 0x00F7, 1, 0x4001, P},
    {90, 0x0006, 0x0000, 1, 0x0001, R | W},
    {90, 0x000C, 0x0055, 21, 0x0005, R | P},
    {90, 0x000C, 0x0055, 31, 0x0002, R | P},
    {90, PRIVATE, 0x0201, 1, 0x0006, R | W | P},
    {90, PRIVATE, 0x0203, 1, 0x0009, R | W | P},
    {90, PRIVATE, 0x0207, 1, 0x000A, R | P},
    {90, PRIVATE, 0x0208, 1, 0x000D, R | P},
    {90, PRIVATE, 0x0202, 1, 0x0007, R | W | P},
    {90, PRIVATE, 0x0206, 1, 0x000B, R | W | P},
    // plugs with the private cluster and extended settings
    {369, PRIVATE, 0x00F7, 1, 0x4001, P},
    {369, 0x0006, 0x0000, 1, 0x0001, R | W},
    {369, 0x000C, 0x0055, 21, 0x0005, R | P},
    {369, 0x000C, 0x0055, 31, 0x0002, R | P},
    {369, PRIVATE, 0x0201, 1, 0x0006, R | W | P},
    {369, PRIVATE, 0x0203, 1, 0x0009, R | W | P},
    {369, PRIVATE, 0x0207, 1, 0x000A, R | P},
    {369, PRIVATE, 0x0208, 1, 0x000D, R | P},
    {369, PRIVATE, 0x0202, 1, 0x0007, R | W | P},
    {369, PRIVATE, 0x0200, 1, 0x000C, R | W | P},
    {369, PRIVATE, 0x020B, 1, 0x000B, R | W | P},
    {369, 0x0006, 0x0000, 2, 0x0016, R | W},
    {369, PRIVATE, 0x0204, 1, 0x000E, R | W | P},
    {369, PRIVATE, 0x0205, 1, 0x000F, R | W | P},
    {369, PRIVATE, 0x0206, 1, 0x0010, R | W | P},
    {369, PRIVATE, 0x020C, 1, 0x0011, R | W | P},
    {369, PRIVATE, 0x020D, 1, 0x0012, R | W | P},
    {369, PRIVATE, 0x020E, 1, 0x0013, R | W | P},
    {369, PRIVATE, 0x0226, 1, 0x0014, R | W | P},
    {369, PRIVATE, 0x000C, 1, 0x0015, R | W | P},
};

// Computed from the table, so added rows reach the lookups and the handler record without another
// edit.
#define ROWS ((int)(sizeof s_asPlugDescribe / sizeof s_asPlugDescribe[0]))

// Maps a model key to the key its rows are filed under, so 65 uses the rows of 17 and 89 those of
// 106. A new model that behaves like a known one needs a case here or a like key, not a copy of
// the rows.
static uint32_t family_of(uint32_t key)
{
    switch (key) {
    case 11: case 50:
        return 11;
    case 17: case 41: case 65:
        return 17;
    case 89: case 106:
        return 106;
    case 90:
        return 90;
    case 369:
        return 369;
    default: {
        // An unknown key is retried as the model it is declared to be like, which may itself lead
        // to another, so those links must not form a loop. A key that is like itself has no
        // family, and 0xFFFFFFFF matches no row of the table.
        uint32_t like = ZDEV_u32ModelLikeKey(key);
        return like != key ? family_of(like) : 0xFFFFFFFFu;
    }
    }
}

// True for the families whose table has a 0x4002 row, the row that stands for the private
// transport frames.
static bool transport_family(uint32_t key)
{
    uint32_t f = family_of(key);
    return f == 11 || f == 17 || f == 106;
}

bool ZdevPlug_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    // The direct comparison comes first and spares the family lookup. Otherwise a row of 17 also
    // serves models 41 and 65.
    return u32RowKey == u32ModelKey || family_of(u32ModelKey) == u32RowKey;
}

static int plug_describe_count(void) { return ROWS; }

// Properties 0x0006, 0x0007 and 0x0009 of the transport families travel inside their transport row.
static uint16_t plug_property_alias(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    // Families 90 and 369 have real rows for these properties and keep their ids. For the others
    // the result loses which property was meant, so the read and write paths keep the original id
    // and pass it to sub_type_of.
    if (transport_family(u32ModelKey) &&
        (u16PropertyId == 0x0006 || u16PropertyId == 0x0007 || u16PropertyId == 0x0009)) {
        return 0x4002;
    }
    return u16PropertyId;
}

static const ZDEV_tsDescribeTable *plug_table(void)
{
    // Built once and shared by the lookups; it ties the rows to this handler's own match and alias
    // functions.
    static const ZDEV_tsDescribeTable t = {s_asPlugDescribe, (size_t)ROWS, ZdevPlug_bModelKeyMatch, plug_property_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevPlug_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(plug_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevPlug_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(plug_table(), u32ModelKey, u16PropertyId);
}

static int plug_device_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    // No plug row asks for a read, write or bind at initialisation (flags 0x80, 0x100, 0x200).
    ZLOG_INFO("[PLUG] PLUG DEVICE INIT");
    return 0;
}

// Copies a received value into buf (VALUE_BUF bytes, zeroed): as many bytes as its type holds,
// never more than the stack's value buffer. A string becomes its NUL-terminated text. False when
// the type has no length.
static bool copy_value(uint8_t u8Type, const uint8_t *pu8Value, uint8_t *pu8Buf)
{
    // The zeros terminate a copied string and fill the bytes above a short number, so later code
    // can read the buffer without knowing the length.
    memset(pu8Buf, 0, VALUE_BUF);
    uint8_t n = ZCL_u8GetDataTypeLength(u8Type, pu8Value, VALUE_BUF - 1);
    // Also protects the string branch, where n - 1 would wrap round for a length of zero.
    if (n == 0) return false;
    if (ZCL_bIsStringType(u8Type)) {
        // For a string n includes the length byte: 03 followed by "abc" gives n = 4, and three
        // characters are copied. As n fits in one byte, the text always leaves room for its
        // terminator.
        memcpy(pu8Buf, pu8Value + 1, (size_t)n - 1);  // the length byte dropped: text for the north
    } else {
        // Numbers take at most eight bytes here; the tail of a longer type is not copied.
        memcpy(pu8Buf, pu8Value, n > 8 ? 8 : n);
    }
    return true;
}

// The device-to-property value mappings.
static void map_from_device(uint16_t u16Pid, uint32_t u32Family, uint8_t *pu8Buf)
{
    // The attribute holds the opposite of the property. This applies to rows with an attribute of
    // their own; the transport families carry 0x0009 in a payload that is neither inverted on
    // sending nor on receiving.
    if (u16Pid == 0x0009) {
        pu8Buf[0] = pu8Buf[0] == 0 ? 1 : 0;
    } else if (u16Pid == 0x000C) {
        // Family 17 uses 0xFE for 1 and anything else for 0, while the other families use 1 for 0
        // and anything else for 1.
        pu8Buf[0] = u32Family == 17 ? (pu8Buf[0] == 0xFE ? 1 : 0) : (pu8Buf[0] == 1 ? 0 : 1);
    }
}

static int plug_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                       uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) return -1;
    ZLOG_INFO("[PLUG] ATTRIBUTE REPORT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevPlug_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    // Rows of the On/Off cluster have no P, so a report of that attribute ends here with -1 and is
    // not sent north as a property.
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[PLUG] ATTRIBUTE NOT FOND OR REPORT PERMISSION DENIED");
        return -1;
    }
    uint8_t buf[VALUE_BUF];
    // From here on the attribute is known, so a value that cannot be copied is dropped with 0 and
    // not refused with -1.
    if (!copy_value(psInfo->u8DataType, pu8Value, buf)) return 0;
    if (row->u16DevPropertyId == 0x0015) {
        // an exception record of the device: logged, not reported as a property
        ZLOG_WARN("[PLUG] exception event of 0x%llx: 0x%02x", (unsigned long long)o->u64MacAddr, buf[0]);
        return 0;
    }
    map_from_device(row->u16DevPropertyId, family_of(o->u32ModelKey), buf);
    ZAPI_tsPropertyItem *item = nullptr;
    // The item takes its address from the row but its type from the report, because the device's
    // type decides how the bytes in buf are read.
    if (ZAPI_iPropertyItemCreat(&item, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, row->u16Attribute,
                                row->u16DevPropertyId, buf) != 0) {
        return 0;
    }
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// Number of the property inside a transport payload, 0 when it has none.
// ZdevPlug_iVelkTransportPayloadHandle holds the reverse mapping, so both must agree.
static uint8_t sub_type_of(uint16_t u16Pid)
{
    return u16Pid == 0x0006 ? 1 : u16Pid == 0x0007 ? 2 : u16Pid == 0x0009 ? 3 : 0;
}

// A read or write answer of the device as a property item of the row.
static ZAPI_tsPropertyItem *answer_item(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row,
                                        const ZCL_tsAttributeDataInfo *psInfo, const uint8_t *pu8Value,
                                        uint32_t u32PacketId, uint8_t *pu8Buf)
{
    uint8_t type = psInfo ? psInfo->u8DataType : 0;
    // A value without a usable length still produces an item, from a zeroed buffer, so the request
    // with this packet id is answered.
    if (!copy_value(type, pu8Value, pu8Buf)) memset(pu8Buf, 0, VALUE_BUF);
    map_from_device(row->u16DevPropertyId, family_of(o->u32ModelKey), pu8Buf);
    return ZDEV_psAnswerItem(row, type, psInfo ? psInfo->u16AttributeId : 0, pu8Buf, u32PacketId);
}

// Serves both directions: kind 1 sends the question to the device, kind 2 passes its answer north.
// Either way the row must allow reading.
static int plug_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                     const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[PLUG] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(plug_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) {
        ZLOG_WARN("[PLUG] ATTRIBUTE NOT FOND OR READ PERMISSION DENIED");
        return -1;
    }
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        // The row was found through the alias, so the original id selects the sub type. A read of
        // 0x4002 itself has none, and nothing is sent although 0 is returned.
        if (row->u16DevPropertyId == 0x4002) {
            uint8_t sub = sub_type_of(u16Pid);
            if (sub != 0) {
                ZSDEV_iVelkTransportPayloadSend(ZDEV_sIeeeAddress(o), TRANSPORT_TYPE, TRANSPORT_OP_READ, 1, &sub,
                                                o->u16ManufacturerCode, &req);
            }
            return 0;
        }
        // These attributes are read with manufacturer code 0 because they lie in standard
        // clusters. Property 0x000B counts only for the transport families; in 90 and 369 it is in
        // the private cluster and needs the device's code.
        bool standard = row->u16DevPropertyId == 0x0001 || (row->u16DevPropertyId == 0x000B && transport_family(o->u32ModelKey));
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                        standard ? 0 : o->u16ManufacturerCode, &req);
    } else if (psReq->u32RequestKind == 2 && psReq->pvData != nullptr) {
        // Lives in this frame and is filled by answer_item; the item is used and freed before the
        // function returns.
        uint8_t buf[VALUE_BUF];
        ZAPI_tsPropertyItem *item = answer_item(o, row, psInfo, (const uint8_t *)psReq->pvData, psReq->u32PacketId, buf);
        if (item != nullptr) {
            ZAPI_iReadResponse(o, item);
            ZAPI_vPropertyItemFree(item);
        }
    }
    return 0;
}

static int32_t saturate_i32(double d)
{
    // Only NaN differs from itself. The range is tested before the cast because converting a
    // double that does not fit an int32_t is undefined.
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (int32_t)d;
}

static void plug_write_attr(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint16_t u16Manu,
                       uint8_t u8Type, const uint8_t *pu8Value, size_t len, const ZCL_tsRequestInfo *psReq)
{
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, u16Manu, u8Type,
                                     pu8Value, len, psReq);
}

// 0 switches off, 1 on, 2 toggles.
static void on_off_write(ZCL_tsAddress a, uint8_t u8EndPoint, uint32_t u, const ZCL_tsRequestInfo *psReq)
{
    // Only the low byte is looked at, and a value above 2 sends no command.
    switch ((uint8_t)u) {
    case 0:
        ZclOnOff_vSendOffCmd(a, u8EndPoint, psReq);
        break;
    case 1:
        ZclOnOff_vSendOnCmd(a, u8EndPoint, psReq);
        break;
    case 2:
        ZclOnOff_vSendToggleCmd(a, u8EndPoint, psReq);
        break;
    default:
        break;
    }
}

// A property without a form of its own: a number in the attribute's own type and length, a text as
// a character string.
static void typed_write(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint8_t u8Class,
                        const void *pvData, double d, const ZCL_tsRequestInfo *psReq)
{
    uint16_t manu = o->u16ManufacturerCode;
    uint8_t b[8] = {0};
    // The attribute's declared type decides how a number is encoded, so without a definition
    // nothing can be written.
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(row->u16Cluster, row->u16Attribute);
    if (info == nullptr) return;
    if (u8Class == ZAPI_VALUE_DOUBLE) {
        long long n = (long long)d;
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_INFO, "[%s]: write number: %lld", "write_request", n);
        uint8_t len = ZCL_u8GetDataTypeLength(info->u8DataType, nullptr, 0);
        // Refuses types without a fixed length and those that would not fit the eight bytes of b.
        if (len == 0 || len > 8) return;
        // Low byte first, as ZCL sends numbers: 300 in a two-byte type becomes 2C 01. The shift is
        // done on the unsigned form, so negative numbers keep their two's complement bytes.
        for (uint8_t i = 0; i < len; i++) b[i] = (uint8_t)((unsigned long long)n >> (8 * i));
        plug_write_attr(o, row, manu, info->u8DataType, b, len, psReq);
    } else if (u8Class == ZAPI_VALUE_TEXT && pvData != nullptr) {
        // For a text, pvData points to the pointer and not to the characters, hence the extra
        // level.
        const char *text = *(const char *const *)pvData;
        if (text == nullptr) return;
        size_t n = strlen(text);
        // The length travels in one byte, so longer texts are cut to 255 characters, which
        // together with that byte fill s exactly. "abc" is sent as 03 61 62 63, four bytes without
        // a terminator.
        if (n > 255) n = 255;
        uint8_t s[256];
        s[0] = (uint8_t)n;
        memcpy(s + 1, text, n);
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_INFO, "[%s]: write string: %s len:%u", "write_request", text,
                      (unsigned)n);
        plug_write_attr(o, row, manu, 0x42, s, n + 1, psReq);
    }
}

// Chooses the encoding by the row's property, not by the requested id; the two differ only where
// the alias led to the 0x4002 row. The number is prepared once as a double and once as an unsigned
// integer, and each branch uses the form its type needs.
static void plug_write_request(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint16_t u16Pid,
                          uint8_t u8Class, const void *pvData, const ZCL_tsRequestInfo *psReq)
{
    uint16_t pid = row->u16DevPropertyId;
    uint16_t manu = o->u16ManufacturerCode;
    uint32_t family = family_of(o->u32ModelKey);
    double d = ZDEV_dRequestNumber(u8Class, pvData);
    uint32_t u = ZSDEV_u32Uint(d);
    ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
    uint8_t b[8] = {0};
    if (pid == 0x0001 || pid == 0x0016) {
        on_off_write(a, row->u8EndPoint, u, psReq);
    } else if (pid == 0x4002) {
        uint8_t sub = sub_type_of(u16Pid);
        if (sub != 0) {
            // Sub type, data type and value, the same three bytes the payload handler expects
            // back. Setting 0x0007 to 1 sends 02 10 01, where 0x10 is the ZCL boolean type.
            uint8_t payload[3] = {sub, 0x10, (uint8_t)u};
            ZSDEV_iVelkTransportPayloadSend(a, TRANSPORT_TYPE, TRANSPORT_OP_WRITE, sizeof payload, payload, manu,
                                            psReq);
        }
    } else if (pid == 0x0006 || pid == 0x0007) {
        b[0] = (uint8_t)u;
        plug_write_attr(o, row, manu, 0x10, b, 1, psReq);
    } else if (pid == 0x0009) {
        // Inverted on the way out, and map_from_device inverts it again in reports and answers.
        b[0] = (uint8_t)u == 0 ? 1 : 0;
        plug_write_attr(o, row, manu, 0x10, b, 1, psReq);
    } else if (pid == 0x0008) {
        // Sent as a ZCL double (0x3A), so the request's number goes out with its fraction.
        memcpy(b, &d, sizeof d);
        plug_write_attr(o, row, manu, 0x3A, b, 8, psReq);
    } else if (pid == 0x000B) {
        // Cuts the fraction, so 2300.7 becomes 2300; going through saturate_i32 keeps the
        // conversion defined for NaN and huge numbers.
        int16_t v = (int16_t)(uint16_t)(saturate_i32(d) & 0xFFFF);
        if (family == 106) {
            // Family 106 takes a signed 16-bit number (0x29), low byte first: 2300 is 0x08FC and
            // goes out as FC 08. The other families get the same whole number as a single float.
            b[0] = (uint8_t)v, b[1] = (uint8_t)((uint16_t)v >> 8);
            plug_write_attr(o, row, 0, 0x29, b, 2, psReq);
        } else {
            float f = (float)v;
            memcpy(b, &f, 4);
            // Families 11 and 17 keep this attribute in standard cluster 0x000C, so no
            // manufacturer code goes with it; the remaining ones use the private cluster and need
            // it.
            plug_write_attr(o, row, (family == 11 || family == 17) ? 0 : manu, 0x39, b, 4, psReq);
        }
    } else if (pid == 0x000C) {
        uint8_t in = (uint8_t)u;
        // The reverse of map_from_device. Family 17 sends 0xFE for 1 and 0x12 for any other value;
        // the rest send 0 for 1 and 1 for any other value.
        b[0] = family == 17 ? (in == 1 ? 0xFE : 0x12) : (in == 1 ? 0x00 : 0x01);
        plug_write_attr(o, row, manu, 0x20, b, 1, psReq);
    } else if (pid == 0x000E || pid == 0x0010) {
        float f = (float)d;
        memcpy(b, &f, 4);
        plug_write_attr(o, row, manu, 0x39, b, 4, psReq);
    } else if (pid == 0x000F || pid == 0x0011 || pid == 0x0012 || pid == 0x0014) {
        b[0] = (uint8_t)u;
        plug_write_attr(o, row, manu, 0x20, b, 1, psReq);
    } else if (pid == 0x0013) {
        b[0] = (uint8_t)u, b[1] = (uint8_t)(u >> 8);
        plug_write_attr(o, row, manu, 0x21, b, 2, psReq);
    } else {
        // Of the writable rows, 0x0005, 0x4001 and 0x0015 end up here. A new writable row does
        // too, and is then encoded from its attribute definition.
        typed_write(o, row, u8Class, pvData, d, psReq);
    }
}

static int plug_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                      uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    // Unlike plug_read, both directions need pvData: the value to write for a request, the
    // device's value for an answer.
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[PLUG] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // An answer names an attribute but not a property. The tag is believed only when its row has
    // the same cluster and attribute; otherwise the id stays 0 and the row is looked up from the
    // cluster, attribute and endpoint.
    if (psReq->u32RequestKind == 2 && u16Pid == 0 && psReq->u16Tag != 0) {
        // the property that was written, kept with the command
        const ZDEV_tsDevAttributeDescribe *tagged = ZdevPlug_psDescribeFindByProperty(o->u32ModelKey, psReq->u16Tag);
        if (tagged != nullptr && psInfo != nullptr && tagged->u16Attribute == psInfo->u16AttributeId &&
            tagged->u16Cluster == u16Cluster) {
            u16Pid = psReq->u16Tag;
        }
    }
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(plug_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    // Applies to answers as well, so an answer for an attribute that is not writable is refused
    // with -1.
    if (row == nullptr || !(row->u16Permission & W)) {
        ZLOG_WARN("[PLUG] ATTRIBUTE NOT FOND OR WRITE PERMISSION DENIED");
        return -1;
    }
    const ZCL_tsAttributeDataInfo *desc = ZCL_psAttributeDataInfoFind(row->u16Cluster, row->u16Attribute);
    if (desc != nullptr) {
        ZLOG_INFO("[%s]: shortid:0x%04x write cluster:0x%04x attr:0x%04x attrtype:0x%x attrsize:%d", __func__,
                  o->u16ShortId, row->u16Cluster, row->u16Attribute, desc->u8DataType, desc->u8Size);
    }
    if (psReq->u32RequestKind == 1) {
        // Carries the requested id and not the row's, so a property sent through the transport row
        // keeps its own identity.
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        plug_write_request(o, row, u16Pid, u8Class, psReq->pvData, &req);
    } else if (psReq->u32RequestKind == 2) {
        uint8_t buf[VALUE_BUF];
        ZAPI_tsPropertyItem *item = answer_item(o, row, psInfo, (const uint8_t *)psReq->pvData, psReq->u32PacketId, buf);
        if (item != nullptr) {
            ZSDEV_tsAckDescriptor ack;
            memset(&ack, 0, sizeof ack);
            // The row is copied into the descriptor, which was cleared first so that its other
            // fields are zero.
            ack.sRow = *row;
            ZSDEV_iSubDevReportAck(o, item, 0, &ack);
            // These two are reported as property values in addition to the acknowledgement. The
            // same item serves both calls, so it may be freed only after them.
            if (row->u16DevPropertyId == 0x000B || row->u16DevPropertyId == 0x000C) ZAPI_iReport(o, item, 0);
            ZAPI_vPropertyItemFree(item);
        }
    }
    return 0;
}

// Takes the frames that answer the transport reads and writes sent above. The values have no table
// row, so the property comes from the sub type alone.
int ZdevPlug_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psMsg == nullptr) return -1;
    ZLOG_INFO("[PLUG] VELK TRANSPORT PAYLOAD HANDLE");
    if (psMsg->u8DataLen < 3 || psMsg->pu8Data == nullptr) {
        ZLOG_WARN("[PLUG] transport payload of %u bytes, 3 needed: dropped", psMsg->u8DataLen);
        return 0;
    }
    uint8_t sub = psMsg->pu8Data[0];
    uint16_t pid = sub == 1 ? 0x0006 : sub == 2 ? 0x0007 : sub == 3 ? 0x0009 : 0;
    // An unknown sub type is ignored without a log line and still returns 0.
    if (pid == 0) return 0;
    // The payload holds one value byte: only a one-byte type is taken as the device gives it.
    uint8_t type = psMsg->pu8Data[1];
    uint8_t value[8] = {psMsg->pu8Data[2], 0, 0, 0, 0, 0, 0, 0};
    // A two-byte type such as 0x21 would claim a byte the payload does not have, so it is dropped;
    // a boolean (0x10) passes. Strings are tested first because their length would be taken from
    // the value byte.
    if (ZCL_bIsStringType(type) || ZCL_u8GetDataTypeLength(type, value, 1) != 1) {
        ZLOG_WARN("[PLUG] transport value of type 0x%02x in one byte: dropped", type);
        return 0;
    }
    ZAPI_tsPropertyItem *item = nullptr;
    // Endpoint, cluster and attribute are 0 because the value came in a transport payload and not
    // from an attribute.
    if (ZAPI_iPropertyItemCreat(&item, type, 0, 0, 0, pid, value) != 0) return 0;
    // Set before either send, so the acknowledgement and the report carry the packet id of the
    // frame.
    item->u32PacketId = psMsg->u32PacketID;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // Only a write answer is acknowledged, while the report below goes out for every accepted
    // payload, including answers to reads.
    if (psMsg->u8OperatorType == ZSDEV_TRANSPORT_OP_WRITE_ANSWER) ZSDEV_iSubDevReportAck(o, item, 0, nullptr);
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// The entries are matched by position, with write ahead of read, so they must follow the order of
// ZDEV_tsDevHandler. The transport payload handler is not among them and has to be called by name.
const ZDEV_tsDevHandler ZdevPlug_sDevHandler = {
    s_asPlugDescribe, plug_device_init, plug_describe_count, plug_write, plug_read, plug_report,
    ZdevPlug_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIVATE
#undef VALUE_BUF
#undef TRANSPORT_TYPE
#undef TRANSPORT_OP_READ
#undef TRANSPORT_OP_WRITE
#undef ROWS
